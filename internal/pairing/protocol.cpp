// The pair-request route: the receiving handler and the sender.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/hostport.h"
#include "pairing/pairing.h"
#include "transport/transport.h"

namespace tavik::pairing {

const Error ErrTooManyRequests = Error::Sentinel("too many pending requests");
const Error ErrNoReceiver = Error::Sentinel("pair requests are not accepted on this device");

namespace {

using nlohmann::json;

// Reads at most `limit` bytes of a body (the rest stays unread).
template <class Body>
Result<std::string> readUpTo(Body& body, size_t limit) {
  std::string out(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    auto n = body.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + got, limit - got));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

// Decodes one JSON object; absent or null members keep their zero values, a
// member of the wrong type fails.
Result<Request> decodeRequest(std::string_view text) {
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return Fail(Error("not a JSON object"));
  Request req;
  if (auto it = j.find("name"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(Error("name is not a string"));
    req.name = it->get<std::string>();
  }
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail(Error("port is not an integer"));
    // Out-of-range ports are refused by the caller; clamp so they stay out of range.
    if (it->is_number_unsigned()) {
      req.port = static_cast<int>(std::min<uint64_t>(it->get<uint64_t>(), 65536));
    } else {
      req.port = static_cast<int>(std::clamp<int64_t>(it->get<int64_t>(), -1, 65536));
    }
  }
  return req;
}

// Decodes the answer body: {"status": ...}.
Result<std::string> decodeStatus(std::string_view text) {
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return Fail(Error("not a JSON object"));
  auto it = j.find("status");
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Error("status is not a string"));
  return it->get<std::string>();
}

void writeJSONStatus(http::ResponseWriter& w, int code, std::string_view status) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(code);
  // A client that went away gets no answer; there is no one else to tell.
  w.Write(json{{"status", status}}.dump() + "\n").IgnoreError();
}

}  // namespace

bool IsRequest(const http::Request& r) { return r.Method() == "POST" && r.Path() == kPath; }

void Handler::ServeHTTP(http::Request& r, http::ResponseWriter& w) const {
  if (!IsRequest(r)) return http::NotFound(r, w);
  if (!transport::PeerID(r).empty()) return writeJSONStatus(w, 200, kStatusAlreadyPaired);
  auto key = transport::UnpairedPeer(r);
  if (!key) return http::WriteError(w, 401, "unauthenticated");

  auto body = readUpTo(r, kMaxBody);
  if (!body) return http::WriteError(w, 400, "invalid body");
  auto req = decodeRequest(*body);
  if (!req) return http::WriteError(w, 400, "invalid body");
  const std::string_view name = TrimSpace(req->name);
  const size_t nameChars = CodePoints(name);
  if (nameChars == 0 || nameChars > kMaxNameChars || req->port < 1 || req->port > 65535)
    return http::WriteError(w, 400, "invalid request");

  auto remote = SplitHostPort(r.RemoteAddr());
  if (!remote || remote->host.empty()) return http::WriteError(w, 400, "invalid remote address");
  Incoming in{.publicKey = *key,
              .name = std::string(name),
              .address = JoinHostPort(remote->host, std::to_string(req->port))};

  Status st = onRequest ? onRequest(r.Ctx(), in) : Status(Fail(ErrNoReceiver));
  if (!st) {
    if (st.error().Is(ErrTooManyRequests)) return http::WriteError(w, 429, "too many requests");
    return http::WriteError(w, 500, "could not store request");
  }
  writeJSONStatus(w, 202, kStatusPending);
}

Result<std::string> Send(const Context& ctx, http::Client& client, std::string_view baseURL,
                         std::string_view name, int port) {
  std::string body;
  try {
    body = json{{"name", name}, {"port", port}}.dump();
  } catch (const std::exception& e) {
    return Fail(Wrap(Error(e.what()), "encode request"));
  }
  std::string url = std::string(baseURL) + std::string(kPath);
  // What the client could never send is a request that can't be built, not
  // an unreachable buddy.
  size_t scheme = url.find("://");
  if (scheme == std::string::npos ||
      (AsciiLower(url.substr(0, scheme)) != "http" && AsciiLower(url.substr(0, scheme)) != "https") ||
      url.find_first_of("/?#", scheme + 3) == scheme + 3)
    return Fail(Wrap(Errorf("invalid URL {}", Quote(url)), "build request"));

  http::ClientRequest creq;
  creq.method = "POST";
  creq.url = std::move(url);
  creq.header.Set("Content-Type", "application/json");
  creq.body = std::move(body);
  auto resp = client.Do(ctx, std::move(creq));
  if (!resp) return Fail(Wrap(resp.error(), "buddy not reachable"));
  // The response closes its body when it goes, on every return below.
  if (resp->status != 200 && resp->status != 202) return Fail(Errorf("buddy answered {}", resp->status));
  auto text = readUpTo(*resp, kMaxBody);
  if (!text) return Fail(Wrap(text.error(), "decode response"));
  auto status = decodeStatus(*text);
  if (!status) return Fail(Wrap(status.error(), "decode response"));
  return status;
}

}  // namespace tavik::pairing
