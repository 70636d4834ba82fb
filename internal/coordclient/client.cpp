// Client construction, request signing and Do.
#include <algorithm>
#include <cctype>

#include <sodium.h>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/format.h"
#include "coordclient/coordclient.h"
#include "coordclient/transport.h"

namespace tavik::coordclient {

// Marks a failed exchange. An answer with status 300 or above is reported through MakeAPIError
// instead.
const Error ErrUnreachable = Error::Sentinel("coordinator not reachable");

Error MakeAPIError(int status, std::string code, std::string message) {
  auto d = std::make_shared<APIError>();
  d->status = status;
  d->code = std::move(code);
  d->message = std::move(message);
  // Reads the fields from d, because code and message have already been moved into it.
  std::string text = fmt::format("coordinator: {} {}: {}", d->status, d->code, d->message);
  return Error::WithDetail(std::move(text), std::move(d));
}

// Builds the exact bytes that are signed: scheme tag, upper-case method, target, timestamp, nonce
// and the hex SHA-256 of the body, one per line with no final newline. Changing a single byte of
// this layout changes the signature, so whoever verifies it must build the same text.
std::string Canonical(std::string_view method, std::string_view target, std::string_view timestamp,
                      std::string_view nonce, std::span<const uint8_t> body) {
  Sha256Digest d = Sha256(body);
  std::string out;
  // The 70 covers 64 hex digits and five newlines.
  out.reserve(kSchemeTag.size() + method.size() + target.size() + timestamp.size() + nonce.size() + 70);
  out.append(kSchemeTag).push_back('\n');
  for (char c : method) out.push_back(char(std::toupper(static_cast<unsigned char>(c))));
  out.push_back('\n');
  out.append(target).push_back('\n');
  out.append(timestamp).push_back('\n');
  out.append(nonce).push_back('\n');
  out.append(HexEncode(d));
  return out;
}

Headers Sign(std::span<const uint8_t, identity::kPrivateKeySize> privateKey, std::string_view method,
             std::string_view target, std::string_view nonce, std::span<const uint8_t> body, Time now) {
  // libsodium's Ed25519 (the same signatures as any RFC 8032 implementation):
  // about twice as fast as OpenSSL's per call and free of its global locks,
  // which matters with many requests signed at once.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
  // The same string is signed and sent as a header, so it may be moved away only after Canonical
  // has used it.
  std::string ts = std::to_string(UnixMillis(now));
  std::string canonical = Canonical(method, target, ts, nonce, body);
  uint8_t sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const uint8_t*>(canonical.data()), canonical.size(),
                       privateKey.data());
  // The private key is the seed followed by the public key, so the part after the seed is what
  // gets published.
  return Headers{
      {std::string(kHeaderPublicKey), HexEncode(privateKey.subspan(identity::kSeedSize))},
      {std::string(kHeaderTimestamp), std::move(ts)},
      {std::string(kHeaderNonce), std::string(nonce)},
      {std::string(kHeaderSignature), Base64Encode(sig, Base64Alphabet::kUrl, false)},
  };
}

// 18 bytes make exactly 24 base64 characters, so no padding would arise anyway.
std::string randomNonce() { return Base64Encode(RandomBytes(18), Base64Alphabet::kUrl, false); }

bool isLocalHTTP(std::string_view url) {
  auto u = ParseURL(url);
  if (!u || u->scheme != "http") return false;
  // Whole host names are compared, so a longer name that merely begins with "localhost" does not
  // count as local.
  return u->host == "localhost" || u->host == "127.0.0.1" || u->host == "::1";
}

// Escapes one path segment. A slash is escaped too and cannot start a new segment: "a/b c" becomes
// "a%2Fb%20c".
std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                c == '+' || c == ',' || c == ':' || c == ';' || c == '=' || c == '@';
    if (keep) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<std::shared_ptr<Client>> Client::New(std::string_view url, const identity::Identity& id,
                                            Options opts) {
  auto refuse = [&] {
    return Fail(Errorf("coordinator url must be https (or http on localhost): {}", Quote(url)));
  };
  std::string_view trimmed = url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // libcurl's parser takes "https:///x" as host "x": an empty authority is refused first.
  size_t sep = trimmed.find("://");
  if (sep == std::string_view::npos || sep + 3 >= trimmed.size() || trimmed[sep + 3] == '/' ||
      trimmed[sep + 3] == '?' || trimmed[sep + 3] == '#')
    return refuse();
  auto u = ParseURL(trimmed);
  if (!u || u->host.empty()) return refuse();
  // Plain http is accepted only for the local hosts, and other schemes are refused.
  if (u->scheme != "https" && !isLocalHTTP(trimmed)) return refuse();

  std::shared_ptr<Client> c(new Client());
  // The normalised form may end in a slash again, so slashes are stripped once more; Do appends
  // its path directly to this base.
  c->baseURL_ = u->normalised;
  while (!c->baseURL_.empty() && c->baseURL_.back() == '/') c->baseURL_.pop_back();
  c->id_ = id;
  // Defaults are filled in before opts is stored, so Do can use the clock and the nonce function
  // without checking them.
  if (!opts.clock) opts.clock = SystemClock::Shared();
  if (!opts.nonce) opts.nonce = randomNonce;
  // Must come before opts is moved into the client on the next line.
  c->http_ = std::make_shared<Transport>(opts.timeout, opts.caFile, u->scheme == "http");
  c->opts_ = std::move(opts);
  return c;
}

Client::~Client() = default;

namespace {

// "Post", "Get": the operation name in transport errors.
std::string OpName(std::string_view method) {
  std::string op = AsciiLower(method);
  if (!op.empty()) op[0] = char(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

Error DecodeError(const Error& cause) { return Wrap(cause, "decode response"); }

}  // namespace

// Encodes the body, signs, sends and sorts the outcome into transport failure, decoded success or
// API error. A null in means no JSON body, and an empty out means the answer's body is ignored.
Status Client::Do(const Context& ctx, std::string_view method, std::string_view path, const Json* in,
                  const Decoder& out) const {
  Exchange ex;
  ex.method = std::string(method);
  for (char& c : ex.method) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (in) {
    try {
      // dump throws on strings that are not valid UTF-8, and that becomes an ordinary error here.
      ex.body = in->dump();
    } catch (const std::exception& e) {
      return Fail(Errorf("encode request: {}", e.what()));
    }
  }
  // A POST without input still sends an empty body; only GET and HEAD go without one.
  ex.sendBody = in != nullptr || (ex.method != "GET" && ex.method != "HEAD");
  ex.url = baseURL_ + std::string(path);
  auto u = ParseURL(ex.url);
  if (!u) return Fail(Wrap(u.error(), "build request"));
  // The target comes from the joined URL, so a path prefix in the base URL is signed as well.
  std::string target = u->path;
  if (!u->query.empty()) target += "?" + u->query;

  // Time and nonce are fetched anew for each call, so two identical requests do not share a nonce
  // unless the supplied function repeats one.
  ex.headers = Sign(id_.privateKey, ex.method, target, opts_.nonce(), AsBytes(ex.body), opts_.clock->Now());
  if (in) ex.headers.emplace_back("Content-Type", "application/json");

  auto ans = http_->Send(ctx, ex);
  if (!ans) {
    Error cause = Error::Wrapped(
        fmt::format("{} {}: {}", OpName(ex.method), Quote(ex.url), ans.error().cause), ans.error().cause);
    // "%w: %w": the text reads "coordinator not reachable: <cause>" and both
    // stay testable by identity.
    std::string text = ans.error().afterHeaders ? fmt::format("{}: read response: {}", ErrUnreachable, cause)
                                                : fmt::format("{}: {}", ErrUnreachable, cause);
    return Fail(Error::Wrapped(std::move(text), Join({ErrUnreachable, cause})));
  }
  // Redirects count as failures too, since anything from 300 up goes to the error path below.
  if (ans->status < 300) {
    if (!out) return Ok();
    Json j;
    try {
      j = Json::parse(ans->body);
    } catch (const std::exception& e) {
      return Fail(DecodeError(Error(e.what())));
    }
    // An answer that out rejects gets the same "decode response" prefix as one that is not JSON.
    if (auto st = out(j); !st) return Fail(DecodeError(st.error()));
    return Ok();
  }
  std::string code, message;
  // Parses without throwing, because an error answer need not be JSON. In that case code and
  // message stay empty and the status is still reported.
  Json j = Json::parse(ans->body, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    auto it = j.find("error");
    if (it != j.end() && it->is_object()) {
      auto c = it->find("code");
      // The type check is needed because get<std::string>() throws on any other JSON type.
      if (c != it->end() && c->is_string()) code = c->get<std::string>();
      auto m = it->find("message");
      if (m != it->end() && m->is_string()) message = m->get<std::string>();
    }
  }
  return Fail(MakeAPIError(ans->status, std::move(code), std::move(message)));
}

}  // namespace tavik::coordclient
