// The signature check of every agent request: the four headers, a fresh
// timestamp, the Ed25519 signature over the canonical string (which binds
// method, target, timestamp, nonce and the body's hash) and a nonce used once.
#include <sodium.h>

#include "base/codec.h"
#include "coordclient/coordclient.h"
#include "coordserver/internal.h"
#include "identity/identity.h"

namespace tavik::coordserver {

namespace {

bool NonceChars(std::string_view n) {
  if (n.size() < 8 || n.size() > 128) return false;
  for (unsigned char c : n)
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  return true;
}

Error Unsigned(std::string message) { return Refuse(401, "bad_signature", std::move(message)); }

}  // namespace

Error Replayed() { return Refuse(401, "replayed_nonce", "nonce was already used"); }

Result<Caller> Service::Impl::Verify(http::Request& r, std::string& body, bool deferNonce) {
  using namespace coordclient;
  std::string keyHex = r.HeaderValue(kHeaderPublicKey), ts = r.HeaderValue(kHeaderTimestamp),
              nonce = r.HeaderValue(kHeaderNonce), sigText = r.HeaderValue(kHeaderSignature);
  if (keyHex.empty() || ts.empty() || nonce.empty() || sigText.empty())
    return Fail(Refuse(401, "missing_signature", "request is not signed"));
  auto key = HexDecode(keyHex);
  if (!key || key->size() != identity::kPublicKeySize) return Fail(Unsigned("malformed public key"));
  if (ts.size() > 15 || ts.find_first_not_of("0123456789") != std::string::npos)
    return Fail(Unsigned("malformed timestamp"));
  if (!NonceChars(nonce)) return Fail(Unsigned("malformed nonce"));
  auto sig = Base64Decode(sigText, Base64Alphabet::kUrl, false);
  if (!sig || sig->size() != identity::kSignatureSize) return Fail(Unsigned("malformed signature"));

  Time now = Now();
  Time at = FromUnixMillis(std::stoll(ts));
  auto window = std::chrono::duration_cast<Time::duration>(cfg.signatureWindow);
  if (at < now - window || at > now + window)
    return Fail(Refuse(401, "stale_timestamp", "timestamp is outside the accepted window"));

  auto all = r.ReadAll(kMaxBody);
  if (!all) {
    if (all.error().Is(http::ErrBodyTooLarge))
      return Fail(Refuse(413, "body_too_large", fmt::format("body larger than {} bytes", kMaxBody)));
    return Fail(Refuse(400, "bad_request", "read body: " + all.error().Message()));
  }
  body = std::move(*all);
  std::string canonical = Canonical(r.Method(), r.Target(), ts, nonce, AsBytes(body));
  // libsodium: twice as fast as OpenSSL per check and without its global
  // locks, so verification scales with the cores.
  if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const uint8_t*>(canonical.data()),
                                  canonical.size(), key->data()) != 0)
    return Fail(Unsigned("signature does not verify"));

  // Remembered until the timestamp leaves the window: a replay after that
  // fails the freshness check.
  std::string keyLower = HexEncode(*key);
  Caller caller{keyLower, identity::DeviceID(*key),
                coorddb::Nonce{keyLower, nonce, std::max(at, now) + window}};
  if (!deferNonce) {
    auto st = db->RememberNonce(r.Ctx(), caller.nonce);
    if (!st) return Fail(st.error() == coorddb::ErrNonceUsed ? Replayed() : st.error());
    caller.nonceRecorded = true;
  }
  return caller;
}

}  // namespace tavik::coordserver
