// Hole punching over a relayed connection (DCUtR, "/libp2p/dcutr"). The
// peer that accepted the relayed connection starts: it sends its addresses
// (CONNECT), the other side answers with its own, and the starter sends SYNC
// and waits half the measured round trip. Then both dial each other at once,
// each from its listening port, so both routers see an outgoing connection
// before the other's packets arrive and the two attempts meet (a TCP
// simultaneous open, or one side's dial reaching the other's listener). The
// side that answered takes the dialer's part of the handshakes.
//
// That meeting needs routers that keep the port of the listener for every
// destination. A router that picks a new public port for every connection
// (symmetric NAT) is met by chance instead, when the other side's router
// keeps its ports: the translated side opens many connections to the other
// side's public address at once, each through a new router port, while the
// other side dials as many random ports of the translated side's public
// address from its listening port. Where a dial meets a port the translated
// router opened towards it, both routers let it through and the two
// connections meet in a simultaneous open. With 256 connections and 1024
// dials per attempt over the 64512 ports a router hands out, one attempt
// meets with about 98 % and two with over 99.9 %. Two translating routers
// cannot be met this way.
#include <algorithm>
#include <random>
#include <set>

#include "p2p/node_impl.h"
#include "p2p/relay.h"

namespace tavik::p2p {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPunchAttempts = 3;
constexpr SteadyDuration kPunchDialTimeout = 5s;  // one attempt
constexpr SteadyDuration kPunchDialLife = 15s;    // the dials themselves
constexpr SteadyDuration kPunchMessageTimeout = 10s;
constexpr size_t kMaxPunchAddrs = 16;
// The punch past a translating router (above).
constexpr size_t kFanOutConns = 256;
constexpr size_t kProbesPerAttempt = 1024;
constexpr uint16_t kFirstRouterPort = 1024;

bool loopbackIP(const Component& c) {
  if (c.proto == Proto::kIP4) return c.value[0] == 127;
  if (c.proto == Proto::kIP6)
    return std::all_of(c.value.begin(), c.value.end() - 1, [](uint8_t b) { return b == 0; }) &&
           c.value[15] == 1;
  return false;
}

bool unusableIP(const Component& c) {
  const Bytes& ip = c.value;
  if (c.proto == Proto::kIP4) return (ip[0] == 169 && ip[1] == 254) || ip == Bytes{0, 0, 0, 0};
  if (c.proto == Proto::kIP6)
    return (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) ||
           std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0; });
  return false;
}

// The addresses of `addrs` a hole punch dials or offers: direct TCP and
// QUIC ones of usable IPs (loopback only when `loopback`).
std::vector<Multiaddr> punchable(const std::vector<Multiaddr>& addrs, bool loopback) {
  std::vector<Multiaddr> out;
  for (const auto& a : addrs) {
    if (a.IsRelayed() || !(detail::IsTcpAddr(a) || detail::IsQuicAddr(a))) continue;
    auto cs = a.Components();
    if (cs[0].proto != Proto::kIP4 && cs[0].proto != Proto::kIP6) continue;
    if (unusableIP(cs[0]) || (!loopback && loopbackIP(cs[0]))) continue;
    Multiaddr bare = a.SplitP2P().first;
    if (std::find(out.begin(), out.end(), bare) == out.end()) out.push_back(bare);
    if (out.size() >= kMaxPunchAddrs) break;
  }
  return out;
}

uint16_t tcpPort(const std::vector<Component>& cs) {
  return cs.size() >= 2 && cs[1].proto == Proto::kTCP
             ? static_cast<uint16_t>((cs[1].value[0] << 8) | cs[1].value[1])
             : 0;
}

// A public IPv4 address: not private, shared (carrier NAT), loopback or
// link-local.
bool publicIP4(const Component& c) {
  if (c.proto != Proto::kIP4) return false;
  const Bytes& ip = c.value;
  return !(ip[0] == 10 || ip[0] == 127 || ip[0] == 0 || (ip[0] == 172 && (ip[1] & 0xf0) == 16) ||
           (ip[0] == 192 && ip[1] == 168) || (ip[0] == 100 && (ip[1] & 0xc0) == 64) ||
           (ip[0] == 169 && ip[1] == 254));
}

// Whether a peer's offered addresses show a router that translates its
// ports: a public IPv4 address, and none of them with the port of one of
// the peer's own (private) addresses.
bool translatedPeer(const std::vector<Multiaddr>& addrs) {
  std::set<uint16_t> own, pub;
  for (const auto& a : addrs) {
    auto cs = a.Components();
    if (cs.empty() || cs[0].proto != Proto::kIP4 || !tcpPort(cs)) continue;
    (publicIP4(cs[0]) ? pub : own).insert(tcpPort(cs));
  }
  if (pub.empty() || own.empty()) return false;
  return std::none_of(pub.begin(), pub.end(), [&](uint16_t p) { return own.count(p) > 0; });
}

bool viaLoopback(const ConnInfo& c) {
  auto cs = c.remoteAddr.Components();
  return !cs.empty() && loopbackIP(cs[0]);
}

Status writeMsg(Stream& s, const detail::HolePunchMessage& m) {
  return s.Write(detail::Delimited(detail::EncodeHolePunch(m)));
}

Result<detail::HolePunchMessage> readMsg(Stream& s, detail::HolePunchType want) {
  detail::StreamIO io(s);
  TAVIK_ASSIGN(Bytes b, detail::ReadDelimited(io, detail::kMaxRelayMessage));
  TAVIK_ASSIGN(auto m, detail::DecodeHolePunch(b));
  if (m.type != static_cast<uint32_t>(want)) return Fail("hole punch: unexpected message");
  return m;
}

}  // namespace

bool Node::Impl::hasDirect(const PeerID& peer) const { return bestSession(peer, false) != nullptr; }

bool Node::Impl::portsTranslated() const {
  const uint16_t port = dialPort(false);
  if (port == 0 || !mappedAddrs().empty()) return false;
  std::lock_guard lock(mu);
  bool seen = false;
  for (const auto& [a, t] : observed) {
    auto cs = a.Components();
    if (cs.size() != 2 || !publicIP4(cs[0]) || !tcpPort(cs)) continue;
    if (tcpPort(cs) == port) return false;
    seen = true;
  }
  return seen;
}

void Node::Impl::punchTranslated(const PeerID& peer, const std::vector<Multiaddr>& theirs, int attempt,
                                 TranslatedPunch& state) {
  const bool mine = portsTranslated();
  const bool peerTranslated = translatedPeer(theirs);
  if (mine && peerTranslated) return;  // two translating routers: no meeting point
  // The peer's public address (with `mine`, its router keeps its ports).
  std::optional<Multiaddr> pub;
  for (const auto& a : theirs) {
    auto cs = a.Components();
    if (cs.size() == 2 && publicIP4(cs[0]) && tcpPort(cs)) {
      pub = a;
      break;
    }
  }
  if (!pub) return;
  std::vector<Multiaddr> targets;
  uint16_t localPort = 0;
  if (mine) {
    targets.assign(kFanOutConns, *pub);
  } else {
    // The peer's router translates (or the plain punch failed once).
    if (!peerTranslated && attempt < 2) return;
    localPort = dialPort(false);
    if (localPort == 0) return;
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<uint32_t> pick(kFirstRouterPort, 65535);
    std::set<uint16_t> ports;
    while (ports.size() < kProbesPerAttempt) ports.insert(static_cast<uint16_t>(pick(rng)));
    const Component ip = pub->Components()[0];
    for (uint16_t p : ports) {
      targets.push_back(Multiaddr::FromComponents(
          {ip, {Proto::kTCP, Bytes{static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)}}}));
    }
  }
  // Each attempt anew (both sides take part in each): the previous
  // attempt's sockets go.
  auto [ctx, cancel] = WithTimeout(life, kPunchDialLife);
  if (state.stopPrevious) state.stopPrevious();
  state.stopPrevious = cancel;
  auto self = shared_from_this();
  const bool fanOut = mine;
  (void)tasks.Go([self, peer, ctx, cancel, targets = std::move(targets), localPort, fanOut] {
    ScopedCancel release(cancel);
    auto conn = detail::DialTcpRace(ctx, targets, localPort, fanOut);
    if (!conn) {
      self->log.Debug("hole punch past a translating router",
                      {{"peer", peer.String()}, {"err", conn.error()}});
      return;
    }
    // Both sides dialed (simultaneous opens; several ports may meet): the
    // side that dialed the random ports picks its first connection and takes
    // the dialer's part, the other side takes the connection it speaks on.
    auto s = self->upgrade(ctx, std::move(*conn), !fanOut, peer, false);
    if (!s)
      self->log.Debug("hole punch past a translating router", {{"peer", peer.String()}, {"err", s.error()}});
  });
}

std::vector<Multiaddr> Node::Impl::punchAddrs() const {
  // What peers observed first (the router's side of this node), then mapped
  // and announced addresses, then the node's own.
  std::vector<std::pair<Time, Multiaddr>> seen;
  {
    std::lock_guard lock(mu);
    for (const auto& [a, t] : observed) seen.emplace_back(t, a);
  }
  std::sort(seen.begin(), seen.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  std::vector<Multiaddr> all;
  for (auto& [t, a] : seen) {
    // A router that kept the TCP listening port (peers saw it) keeps the
    // UDP one as well: the QUIC listener's public address, for the UDP punch.
    auto cs = a.Components();
    if (cs.size() == 2 && tcpPort(cs) != 0 && tcpPort(cs) == dialPort(cs[0].proto == Proto::kIP6)) {
      for (const auto& q : quicListeners) {
        auto qs = q->Addr().Components();
        if (qs[0].proto != cs[0].proto) continue;
        all.push_back(Multiaddr::FromComponents({cs[0], qs[1], qs[2]}));
      }
    }
    all.push_back(std::move(a));
  }
  for (auto& a : mappedAddrs()) all.push_back(std::move(a));
  all.insert(all.end(), opts.announceAddrs.begin(), opts.announceAddrs.end());
  for (auto& a : addrs()) all.push_back(std::move(a));
  return all;
}

void Node::Impl::maybeHolePunch(const std::shared_ptr<detail::Session>& s) {
  if (!opts.holePunching) return;
  const PeerID peer = s->Info().remote;
  {
    std::lock_guard lock(mu);
    if (closed || punching.count(peer)) return;
    punching.insert(peer);
  }
  auto self = shared_from_this();
  if (!tasks.Go([self, s, peer] {
        self->holePunch(s);
        std::lock_guard lock(self->mu);
        self->punching.erase(peer);
      })) {
    std::lock_guard lock(mu);
    punching.erase(peer);
  }
}

bool Node::Impl::punchDial(const Context& ctx, const PeerID& peer, const std::vector<Multiaddr>& addrs,
                           SteadyDuration serverWait) {
  // The dials outlive this attempt (a later attempt joins them): a socket
  // closed and opened again on the same addresses would look to the routers
  // like a stranger's.
  auto [dctx, cancel] = WithTimeout(life, kPunchDialLife);
  auto pending = std::make_shared<std::atomic<size_t>>(addrs.size());
  auto self = shared_from_this();
  for (const auto& addr : addrs) {
    bool started = tasks.Go([self, pending, dctx, cancel, peer, addr, serverWait] {
      auto s = self->dialDirect(dctx, peer, addr, true, serverWait);
      if (s) {
        cancel();
      } else {
        self->log.Debug("hole punch dial", {{"addr", addr.String()}, {"err", s.error()}});
      }
      if (pending->fetch_sub(1) == 1) cancel();
    });
    if (!started && pending->fetch_sub(1) == 1) cancel();
  }
  // Done when a dial won, a connection came in through the listener, or
  // the attempt's time is up.
  auto until = Clock::now() + kPunchDialTimeout;
  while (!hasDirect(peer) && Clock::now() < until && pending->load() > 0) {
    if (ctx.WaitFor(50ms)) break;
  }
  if (hasDirect(peer)) cancel();
  return hasDirect(peer);
}

void Node::Impl::holePunch(std::shared_ptr<detail::Session> s) {
  const PeerID peer = s->Info().remote;
  const bool loopback = viaLoopback(s->Info());
  if (hasDirect(peer)) return;
  auto [ctx, cancel] = WithTimeout(life, 60s);
  ScopedCancel release(cancel);
  auto stream = openOn(ctx, s, {std::string(kHolePunchProtocol)});
  if (!stream) {
    log.Debug("hole punch: no stream", {{"peer", peer.String()}, {"err", stream.error()}});
    return;
  }
  auto started = Clock::now();
  TranslatedPunch translated;
  for (int attempt = 1; attempt <= kPunchAttempts && !hasDirect(peer) && !ctx.Done(); ++attempt) {
    auto own = punchable(punchAddrs(), loopback);
    if (own.empty()) {
      log.Debug("hole punch: no address to offer", {{"peer", peer.String()}});
      break;
    }
    (*stream)->SetDeadline(Clock::now() + kPunchMessageTimeout);
    auto t0 = Clock::now();
    if (!writeMsg(**stream, {static_cast<uint32_t>(detail::HolePunchType::kConnect), own})) break;
    auto answer = readMsg(**stream, detail::HolePunchType::kConnect);
    if (!answer) {
      log.Debug("hole punch: no answer", {{"peer", peer.String()}, {"err", answer.error()}});
      break;
    }
    auto rtt = Clock::now() - t0;
    if (!writeMsg(**stream, {static_cast<uint32_t>(detail::HolePunchType::kSync), {}})) break;
    auto theirs = punchable(answer->addrs, loopback);
    if (theirs.empty()) {
      log.Debug("hole punch: the peer offered no address", {{"peer", peer.String()}});
      break;
    }
    if (ctx.WaitFor(rtt / 2)) break;
    // The peer's first bytes come within about a round trip of the
    // connection (the direct path is no longer than the relayed one).
    auto serverWait = std::clamp<SteadyDuration>(2 * rtt + 100ms, 250ms, 2s);
    punchTranslated(peer, theirs, attempt, translated);
    // Over UDP this side only opens its router (datagrams towards the
    // peer's QUIC addresses) while the peer dials: one QUIC client.
    std::vector<Multiaddr> tcp, quic;
    for (auto& a : theirs) (detail::IsQuicAddr(a) ? quic : tcp).push_back(a);
    auto [sprayCtx, stopSpray] = WithTimeout(ctx, kPunchDialTimeout);
    ScopedCancel endSpray(stopSpray);
    if (!quic.empty()) {
      auto self = shared_from_this();
      (void)tasks.Go([self, sprayCtx, peer, quic] { self->sprayUdp(sprayCtx, peer, quic); });
    }
    bool direct = punchDial(ctx, peer, tcp, serverWait);
    while (!direct && !quic.empty() && !sprayCtx.Done()) {
      direct = hasDirect(peer);
      if (!direct) (void)sprayCtx.WaitFor(50ms);
    }
    if (direct || hasDirect(peer)) {
      log.Info(
          "hole punch succeeded",
          {{"peer", peer.String()},
           {"attempt", static_cast<int64_t>(attempt)},
           {"ms",
            static_cast<int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count())}});
      break;
    }
  }
  if (!hasDirect(peer)) log.Info("hole punch failed", {{"peer", peer.String()}});
  (*stream)->Close();
}

void Node::Impl::handleHolePunch(std::unique_ptr<Stream> s) {
  const PeerID peer = s->RemotePeer();
  // Only a relayed connection needs a punch.
  if (!s->Conn().limited) {
    s->Reset();
    return;
  }
  const bool loopback = viaLoopback(s->Conn());
  TranslatedPunch translated;
  for (int attempt = 1; attempt <= kPunchAttempts && !life.Done(); ++attempt) {
    s->SetDeadline(Clock::now() +
                   (attempt == 1 ? kPunchMessageTimeout : kPunchMessageTimeout + kPunchDialTimeout));
    auto connect = readMsg(*s, detail::HolePunchType::kConnect);
    if (!connect) break;  // the other side is done (or gone)
    auto theirs = punchable(connect->addrs, loopback);
    if (!writeMsg(
            *s, {static_cast<uint32_t>(detail::HolePunchType::kConnect), punchable(punchAddrs(), loopback)}))
      break;
    if (!readMsg(*s, detail::HolePunchType::kSync)) break;
    if (theirs.empty()) continue;
    punchTranslated(peer, theirs, attempt, translated);
    if (punchDial(life, peer, theirs, SteadyDuration::zero())) {
      log.Info("hole punch succeeded", {{"peer", peer.String()}, {"attempt", static_cast<int64_t>(attempt)}});
      break;
    }
  }
  s->Close();
}

}  // namespace tavik::p2p
