// Hole punching over a relayed connection (DCUtR, "/libp2p/dcutr"). The
// peer that accepted the relayed connection starts: it sends its addresses
// (CONNECT), the other side answers with its own, and the starter sends SYNC
// and waits half the measured round trip. Then both dial each other at once,
// each from its listening port, so both routers see an outgoing connection
// before the other's packets arrive and the two attempts meet (a TCP
// simultaneous open, or one side's dial reaching the other's listener). The
// side that answered takes the dialer's part of the handshakes.
#include <algorithm>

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

// The addresses of `addrs` a hole punch dials or offers: direct TCP ones of
// usable IPs (loopback only when `loopback`).
std::vector<Multiaddr> punchable(const std::vector<Multiaddr>& addrs, bool loopback) {
  std::vector<Multiaddr> out;
  for (const auto& a : addrs) {
    if (a.IsRelayed() || !detail::IsTcpAddr(a)) continue;
    auto cs = a.Components();
    if (cs[0].proto != Proto::kIP4 && cs[0].proto != Proto::kIP6) continue;
    if (unusableIP(cs[0]) || (!loopback && loopbackIP(cs[0]))) continue;
    Multiaddr bare = cs.size() > 2 ? a.SplitP2P().first : a;
    if (std::find(out.begin(), out.end(), bare) == out.end()) out.push_back(bare);
    if (out.size() >= kMaxPunchAddrs) break;
  }
  return out;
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
  for (auto& [t, a] : seen) all.push_back(std::move(a));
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
    if (punchDial(ctx, peer, theirs, serverWait)) {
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
    if (punchDial(life, peer, theirs, SteadyDuration::zero())) {
      log.Info("hole punch succeeded", {{"peer", peer.String()}, {"attempt", static_cast<int64_t>(attempt)}});
      break;
    }
  }
  s->Close();
}

}  // namespace tavik::p2p
