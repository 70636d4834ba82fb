// Errors, status texts, headers, the plain-text error answer and the recorder.
#include "http/http.h"

#include <algorithm>

#include "base/format.h"

namespace tavik::http {

// Callers tell these apart by identity, through Error::Is, not by comparing texts. A const at
// namespace scope is local to its source file unless an extern declaration comes first, so a new
// one needs that in a header to be usable elsewhere.
const Error ErrServerClosed = Error::Sentinel("http: Server closed");
const Error ErrTimeout = Error::Sentinel("i/o timeout");
const Error ErrClosed = Error::Sentinel("use of closed network connection");
const Error ErrBodyTooLarge = Error::Sentinel("http: body too large");
const Error ErrContentLength = Error::Sentinel("http: wrote more than the declared Content-Length");
const Error ErrHeaderTooLarge = Error::Sentinel("http: header too large");
const Error ErrMalformed = Error::Sentinel("http: malformed message");

// A code not listed, such as 299, gives an empty text, so callers must cope with having no reason
// phrase. The views point at literals and stay valid for the whole run.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    default:
      return "";
  }
}

namespace {
// Only A to Z are folded, whatever the locale: "ETag" equals "etag", while '[' and '{', which are
// also 32 apart, stay different. The length check lets one index serve both names.
bool NameEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

// A missing field and one with an empty value both give ""; Has tells them apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_)
    if (NameEq(k, name)) return v;
  return {};
}

// A value holding a comma-separated list comes back as one string, not split.
std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_)
    if (NameEq(k, name)) out.push_back(v);
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return NameEq(e.first, name); });
}

// The first match keeps its place and its spelling: with A: 1, B: 2, a: 3, setting "a" to 9 leaves
// A: 9, B: 2.
void Header::Set(std::string_view name, std::string_view value) {
  auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return NameEq(e.first, name); });
  if (it == entries_.end()) {
    entries_.emplace_back(std::string(name), std::string(value));
    return;
  }
  // The new string is built before the old one is dropped, so value may be a view into this very
  // entry.
  it->second = std::string(value);
  // The search starts behind the entry just written, which would otherwise match and be removed
  // too. The other fields keep their order.
  entries_.erase(std::remove_if(it + 1, entries_.end(), [&](const auto& e) { return NameEq(e.first, name); }),
                 entries_.end());
}

void Header::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

// Without a match the range to erase is empty and nothing changes.
void Header::Del(std::string_view name) {
  entries_.erase(
      std::remove_if(entries_.begin(), entries_.end(), [&](const auto& e) { return NameEq(e.first, name); }),
      entries_.end());
}

void WriteError(ResponseWriter& w, int code, std::string_view msg) {
  auto& h = w.Headers();
  // A length the handler set for its intended body would not fit the error text. The header
  // changes must come before WriteHeader, which fixes the head; fields not named here stay as the
  // handler left them.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  // Keeps browsers from treating the message as HTML by guessing at its content.
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(msg);
  body.push_back('\n');
  w.Write(body).IgnoreError();  // a client that went away gets no answer
}

void NotFound(Request&, ResponseWriter& w) { WriteError(w, 404, "404 page not found"); }

// The first status wins and later calls are ignored, 0 meaning none yet. The headers are copied at
// that moment, so changes made afterwards don't reach sent_.
void ResponseRecorder::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_ = header_;
}

tavik::Status ResponseRecorder::Write(std::span<const uint8_t> data) {
  // Writing without a status implies 200, even when data is empty, so a WriteHeader after it has
  // no effect.
  if (status_ == 0) WriteHeader(200);
  body_.append(reinterpret_cast<const char*>(data.data()), data.size());
  return Ok();
}

// The logger is captured by copy because the returned function can outlive the reference passed
// in.
std::function<void(const std::string&)> ErrorLogTo(const Logger& log, Level level) {
  return [log, level](const std::string& msg) { log.Log(level, "http server", {{"err", msg}}); };
}

}  // namespace tavik::http
