// The node's QUIC side: listening endpoints, and dials from the endpoint
// that listens on the address family (so peers and routers see the
// listening port) or else from one of its own.
#include <random>

#include "base/format.h"
#include "p2p/node_impl.h"

namespace tavik::p2p {

namespace {

bool isLoopback(const Component& ip) {
  if (ip.proto == Proto::kIP4) return ip.value[0] == 127;
  return std::all_of(ip.value.begin(), ip.value.end() - 1, [](uint8_t b) { return b == 0; }) &&
         ip.value[15] == 1;
}

bool isUnspecified(const Component& ip) {
  return std::all_of(ip.value.begin(), ip.value.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

detail::QuicEndpoint::Config Node::Impl::quicConfig(bool accept) {
  detail::QuicEndpoint::Config cfg;
  cfg.self = self;
  cfg.cert = tlsCert;
  cfg.limits = opts.limits;
  cfg.log = log;
  cfg.accept = accept;
  // Both callbacks go into an endpoint that this Impl holds. A strong pointer in them would close
  // an ownership cycle and keep the node alive.
  std::weak_ptr<Impl> weak = weak_from_this();
  cfg.mayAccept = [weak] {
    auto impl = weak.lock();
    if (!impl) return false;
    std::lock_guard lock(impl->mu);
    return !impl->closed && impl->connCountLocked() < impl->opts.limits.maxConnections;
  };
  cfg.onConn = [weak](std::shared_ptr<detail::Session> s) {
    auto impl = weak.lock();
    if (!impl) {
      s->Close(Error("node closed"));
      return;
    }
    auto r = impl->registerSession(std::move(s));
    if (!r) impl->log.Debug("inbound quic connection refused", {{"err", r.error()}});
  };
  return cfg;
}

Status Node::Impl::startQuic(const Multiaddr& addr) {
  // Listeners and dialers share one certificate; whichever comes first creates it.
  if (tlsCert.der.empty()) {
    TAVIK_ASSIGN(tlsCert, detail::MakeTlsCertificate(opts.key));
  }
  TAVIK_ASSIGN(auto ep, detail::QuicEndpoint::Open(addr, quicConfig(true)));
  quicListeners.push_back(std::move(ep));
  return Ok();
}

Result<std::shared_ptr<detail::QuicEndpoint>> Node::Impl::quicEndpointFor(const Multiaddr& addr) {
  auto target = addr.Components();
  const bool v6 = target[0].proto == Proto::kIP6;
  for (const auto& q : quicListeners) {
    auto cs = q->Addr().Components();
    if ((cs[0].proto == Proto::kIP6) != v6) continue;
    // A listener bound to one address can only reach what that address
    // reaches: loopback only loopback.
    if (isUnspecified(cs[0]) || (isLoopback(cs[0]) && isLoopback(target[0]))) return q;
  }
  // The lock spans the check and the open, so two first dials at once cannot each open a socket
  // for the same family.
  std::lock_guard lock(mu);
  if (closed) return Fail(ErrClosed);
  // Slot 0 is for IPv4, slot 1 for IPv6. Being a reference, it lets the assignment below fill the
  // array itself, so later dials reuse the endpoint.
  auto& slot = quicDialers[v6 ? 1 : 0];
  if (!slot) {
    if (tlsCert.der.empty()) {
      TAVIK_ASSIGN(tlsCert, detail::MakeTlsCertificate(opts.key));
    }
    TAVIK_ASSIGN(slot, detail::QuicEndpoint::Open(
                           *Multiaddr::Parse(v6 ? "/ip6/::/udp/0/quic-v1" : "/ip4/0.0.0.0/udp/0/quic-v1"),
                           quicConfig(false)));
  }
  return slot;
}

Result<std::shared_ptr<detail::Session>> Node::Impl::dialQuic(const Context& ctx, const PeerID& peer,
                                                              const Multiaddr& addr) {
  TAVIK_ASSIGN(auto ep, quicEndpointFor(addr));
  TAVIK_ASSIGN(auto s, ep->Dial(ctx, addr, peer));
  return registerSession(std::move(s));
}

void Node::Impl::sprayUdp(const Context& ctx, const PeerID& peer, const std::vector<Multiaddr>& addrs) {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> gap(10, 200);
  uint8_t junk[64];
  // Sends one packet to each address per round, until the context ends or a direct connection to
  // the peer exists.
  while (!ctx.Done() && !hasDirect(peer)) {
    for (const auto& a : addrs) {
      auto ep = quicEndpointFor(a);
      // An address for which no endpoint can be had is skipped; the others still get their packet.
      if (!ep) continue;
      for (auto& b : junk) b = static_cast<uint8_t>(rng());
      junk[0] &= 0x3f;  // a short header without the fixed bit: no QUIC packet to anyone
      (*ep)->SendRaw(junk, a);
    }
    // Each round draws a new gap of 10 to 200 ms, and the wait also ends the loop when it reports
    // the context done.
    if (ctx.WaitFor(std::chrono::milliseconds(gap(rng)))) break;
  }
}

}  // namespace tavik::p2p
