// Request accessors, query decoding and the body helpers.
#include <cstring>

#include "http/http.h"
#include "http/internal.h"

namespace tavik::http {

namespace {
// Decodes request targets and queries, and streams or collects request bodies. RequestBuilder
// fills the private fields: SetLine splits the target into host, path and query, and the other
// setters add headers, body and connection details. Query lookups decode the stored raw query on
// demand, while the path is decoded once in SetLine. ForTest runs the same builder over an
// in-memory body, so handlers see a request shaped like a served one.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Returns nullopt on a cut-off or non-hex escape. "%41" gives hi 4 and lo 1, so 4 * 16 + 1 = 65,
// the letter A.
std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(char(hi * 16 + lo));
      // Skips the two hex digits; the loop's own step passes the percent sign.
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of its key or
    // value.
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    // The first "=" splits: "k=a=b" gives the value "a=b", and a bare "k" gives an empty one.
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    auto dk = Unescape(k, true);
    auto dv = Unescape(v, true);
    if (!dk || !dv) continue;  // malformed pairs are skipped, as Go's Query does
    out.emplace_back(std::move(*dk), std::move(*dv));
  }
  return out;
}

// Parses the whole query on each call. An empty result can mean absent or present but empty;
// HasQuery tells them apart.
std::string Request::Query(std::string_view key) const {
  for (auto& [k, v] : ParseQuery(rawQuery_))
    if (k == key) return v;
  return {};
}

bool Request::HasQuery(std::string_view key) const {
  for (auto& kv : ParseQuery(rawQuery_))
    if (kv.first == key) return true;
  return false;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_)
    if (k == name) return v;
  return {};
}

// Replaces the value of an existing name, so a name occurs at most once in the list.
void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : pathValues_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  pathValues_.emplace_back(std::string(name), std::move(value));
}

Result<size_t> Request::Read(std::span<uint8_t> buf) {
  // An empty buffer also yields 0, which looks like the end of the body, so callers should pass
  // room for at least one byte.
  if (!body_ || buf.empty()) return size_t{0};
  return body_->Read(buf);
}

Result<std::string> ReadAllFrom(const std::function<Result<size_t>(std::span<uint8_t>)>& read, size_t limit) {
  std::string out;
  uint8_t chunk[16 * 1024];
  for (;;) {
    // Read one byte past the limit to tell "exactly limit" from "more".
    size_t room = limit - out.size() + 1;
    // With a limit of 10 and 8 bytes stored, room is 3: two more bytes fit, and a third proves the
    // body too long.
    size_t want = room < sizeof chunk ? room : sizeof chunk;
    TAVIK_ASSIGN(size_t n, read(std::span<uint8_t>(chunk, want)));
    if (n == 0) return out;
    // Checked before appending, so `out` stays within the limit and the subtraction for `room`
    // cannot go below zero.
    if (out.size() + n > limit) {
      return Fail(Error::Wrapped(fmt::format("http: body larger than the limit of {} bytes", limit),
                                 ErrBodyTooLarge));
    }
    out.append(reinterpret_cast<const char*>(chunk), n);
  }
}

Result<std::string> Request::ReadAll(size_t limit) {
  return ReadAllFrom([this](std::span<uint8_t> b) { return Read(b); }, limit);
}

namespace {
struct StringBody : Request::BodySource {
  std::string data;
  size_t pos = 0;
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // At the end of the data n is 0, which readers take as the end of the body.
    size_t n = std::min(buf.size(), data.size() - pos);
    std::memcpy(buf.data(), data.data() + pos, n);
    pos += n;
    return n;
  }
};
}  // namespace

std::unique_ptr<Request> Request::ForTest(std::string method, std::string target, Header header,
                                          std::string body) {
  auto r = std::make_unique<Request>();
  RequestBuilder b(*r);
  b.SetLine(std::move(method), std::move(target));
  if (!body.empty() && !header.Has("Content-Length"))
    header.Set("Content-Length", std::to_string(body.size()));
  // Read before the header is moved into the request on the next line.
  std::string host = header.Get("Host");
  b.SetHeader(std::move(header));
  b.SetHost(host.empty() ? "example.com" : host);
  b.SetRemoteAddr("192.0.2.1:1234");
  auto sb = std::make_unique<StringBody>();
  // Must come before the move below, which may leave `body` empty.
  b.SetContentLength(body.size());
  sb->data = std::move(body);
  b.SetOwnedBody(std::move(sb));
  return r;
}

// --- RequestBuilder

void RequestBuilder::SetLine(std::string method, std::string target) {
  r_.method_ = std::move(method);
  r_.target_ = std::move(target);
  // A view into the stored target, so it is taken after the move and target_ must not change while
  // it is in use.
  std::string_view t = r_.target_;
  // An absolute target ("http://host/path") carries the authority.
  if (size_t p = t.find("://"); p != std::string_view::npos && t.front() != '/') {
    std::string_view rest = t.substr(p + 3);
    size_t slash = rest.find_first_of("/?");
    r_.host_ = std::string(rest.substr(0, slash));
    t = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  size_t q = t.find('?');
  r_.rawPath_ = std::string(t.substr(0, q));
  r_.rawQuery_ = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  if (size_t h = r_.rawQuery_.find('#'); h != std::string::npos) r_.rawQuery_.resize(h);
  // A "+" stays a plus in paths. If decoding fails, path_ keeps the raw text and PathValid reports
  // the problem.
  auto dec = Unescape(r_.rawPath_, false);
  r_.path_ = dec ? std::move(*dec) : r_.rawPath_;
}

// Accepts a path that decodes and starts with "/", or the lone "*".
bool RequestBuilder::PathValid() const {
  return Unescape(r_.rawPath_, false).has_value() && !r_.rawPath_.empty() &&
         (r_.rawPath_.front() == '/' || r_.rawPath_ == "*");
}

// proto_ is a view; string literals live for the whole program, so it cannot dangle.
void RequestBuilder::SetProto(bool http10) { r_.proto_ = http10 ? "HTTP/1.0" : "HTTP/1.1"; }
void RequestBuilder::SetHeader(Header h) { r_.header_ = std::move(h); }
void RequestBuilder::SetHost(std::string host) {
  // Keeps an authority that SetLine took from an absolute target, which thus wins over the Host
  // header.
  if (r_.host_.empty()) r_.host_ = std::move(host);
}
void RequestBuilder::SetRemoteAddr(std::string a) { r_.remoteAddr_ = std::move(a); }
void RequestBuilder::SetTls(std::shared_ptr<const TlsInfo> t) { r_.tls_ = std::move(t); }
void RequestBuilder::SetContentLength(std::optional<uint64_t> n) { r_.contentLength_ = n; }
// Not owned: the source must outlive any read through this request.
void RequestBuilder::SetBody(Request::BodySource* b) { r_.body_ = b; }
void RequestBuilder::SetOwnedBody(std::unique_ptr<Request::BodySource> b) {
  // The raw pointer is taken before the move empties `b`.
  r_.body_ = b.get();
  r_.ownedBody_ = std::move(b);
}
void RequestBuilder::SetCtx(Context ctx) { r_.ctx_ = std::move(ctx); }

}  // namespace tavik::http
