/*
 * Defines sentinel errors for the transports and carries a caller's identity in the request
 * context. Each With function stores its value under a struct type of its own, and the matching
 * readers look it up by that type.
 */
#include "transport/transport.h"

namespace tavik::transport {

const Error ErrUnknownPeer = Error::Sentinel("unknown peer");
const Error ErrUnexpectedKey = Error::Sentinel("peer presented an unexpected key");
const Error ErrListenFirst = Error::Sentinel("transport: Listen must be called before Serve");

namespace {
// Context value types private to this module, so no one else can set them.
struct PeerIDValue {
  std::string id;
};
struct UnpairedValue {
  identity::PublicKey key;
};
}  // namespace

std::string PeerID(const Context& ctx) {
  const auto* v = ctx.Value<PeerIDValue>();
  // A missing value and a stored empty ID both read as "", so callers can't tell the two apart.
  return v ? v->id : std::string();
}
std::string PeerID(const http::Request& r) { return PeerID(r.Ctx()); }

std::optional<identity::PublicKey> UnpairedPeer(const Context& ctx) {
  const auto* v = ctx.Value<UnpairedValue>();
  if (!v) return std::nullopt;
  return v->key;
}
std::optional<identity::PublicKey> UnpairedPeer(const http::Request& r) { return UnpairedPeer(r.Ctx()); }

Context WithPeerID(const Context& ctx, std::string id) { return WithValue(ctx, PeerIDValue{std::move(id)}); }
Context WithUnpairedPeer(const Context& ctx, const identity::PublicKey& key) {
  return WithValue(ctx, UnpairedValue{key});
}

}  // namespace tavik::transport
