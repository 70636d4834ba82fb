// The discovery service: the announcing loop, the receive loop and the table
// of peers heard.
#include <algorithm>
#include <thread>

#include "base/hostport.h"
#include "discovery/discovery.h"

namespace tavik::discovery {

// ownID_ is read from the member id_ because the parameter id has already been moved from. Without
// a clock in the options, the shared system clock is used.
Service::Service(identity::Identity id, std::string name, int port, Logger log, ServiceOptions opts)
    : id_(std::move(id)),
      ownID_(id_.ID()),
      name_(std::move(name)),
      port_(port),
      log_(std::move(log)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : SystemClock::Shared()) {}

Service::~Service() = default;

// The socket is opened and bound before the lock is taken, so a second call fails with "already
// listening" only after its own bind succeeded, and its new socket is dropped.
Result<UdpAddr> Service::Listen(const Context&, std::string_view addr) {
  auto fail = [&](const Error& cause) { return Fail(Wrap(cause, fmt::format("discovery listen {}", addr))); };
  auto local = ResolveUdpAddr(addr);
  if (!local) return fail(local.error());
  auto sock = UdpSocket::Listen(*local, /*broadcast=*/true);
  if (!sock) return fail(sock.error());
  UdpAddr bound = (*sock)->LocalAddr();
  std::lock_guard lock(mu_);
  if (conn_) return fail(Error("already listening"));
  conn_ = std::move(*sock);
  return bound;
}

void Service::Run(const Context& ctx) {
  std::shared_ptr<UdpSocket> sock;
  {
    std::lock_guard lock(mu_);
    sock = conn_;
  }
  if (!sock) return;
  // Ending the context wakes the receive loop, which then stops.
  auto closer = ctx.OnDone([sock] { sock->Close(); });
  std::thread receiver([this, ctx, sock] { receiveLoop(ctx, sock); });
  // The body runs before the first wait, so a start is announced at once, even with an interval of
  // an hour.
  do {
    Announce();
  } while (!ctx.WaitFor(opts_.interval));
  // The receiver uses this object, so it must have ended before Run returns.
  receiver.join();
  std::lock_guard lock(mu_);
  if (conn_ == sock) conn_.reset();
}

// Runs on both Run's thread and the receiving thread. The socket pointer is copied under mu_ and
// the sending happens outside it, so a slow send doesn't hold up Peers.
void Service::Announce() {
  std::shared_ptr<UdpSocket> sock;
  {
    std::lock_guard lock(mu_);
    sock = conn_;
  }
  if (!sock) return;
  auto datagram = Build(id_, name_, port_, clock_->Now());
  if (!datagram) return;
  std::vector<UdpAddr> targets = opts_.targets;
  // The interfaces are listed anew for each announcement, so a changed network is picked up. The
  // destination port is port_, the same number the datagram announces.
  if (targets.empty()) targets = BroadcastTargets(static_cast<uint16_t>(port_), ListInterfaceAddrs());
  for (const UdpAddr& to : targets) {
    if (auto st = sock->SendTo(*datagram, to); !st)
      log_.Debug("discovery: send failed", {{"to", to.String()}, {"err", st.error()}});
  }
}

void Service::receiveLoop(const Context& ctx, std::shared_ptr<UdpSocket> sock) {
  // The extra byte makes a datagram over the limit arrive longer than kMaxDatagram, instead of cut
  // to a length that looks valid.
  std::array<uint8_t, kMaxDatagram + 1> buf;
  while (true) {
    UdpAddr from;
    auto n = sock->ReceiveFrom(buf, &from);
    if (!n) {
      if (ctx.Done() || n.error().Is(ErrSocketClosed)) return;
      // A persistent socket error must not turn into a busy loop.
      if (ctx.WaitFor(std::chrono::milliseconds(50))) return;
      continue;
    }
    Time now = clock_->Now();
    auto a = Parse(std::span<const uint8_t>(buf.data(), *n), now);
    // Broadcasts come back to their sender, so this device's own ID must be dropped or it would
    // list itself.
    if (!a || a->id == ownID_) continue;
    Peer p{.id = a->id,
           .name = a->name,
           .publicKey = a->publicKey,
           .address = JoinHostPort(from.IPString(), std::to_string(a->port)),
           .lastSeen = now};
    bool known;
    {
      std::lock_guard lock(mu_);
      // Looked up before the insertion, under the same lock. A peer that Peers has removed counts
      // as new again and gets a reply.
      known = peers_.contains(p.id);
      peers_[p.id] = p;
    }
    // A device that just started learns of this one without waiting a whole interval.
    if (!known) Announce();
    // Called on the receiving thread without mu_ held, so the callback may call Peers, but no
    // datagram is read until it returns.
    if (onPeer) onPeer(p);
  }
}

std::vector<Peer> Service::Peers() {
  Time cutoff = clock_->Now() - kPeerExpiry;
  std::vector<Peer> out;
  {
    std::lock_guard lock(mu_);
    // Expired peers are removed only here. The comparison is strict: a peer last seen exactly
    // kPeerExpiry ago stays.
    std::erase_if(peers_, [&](const auto& kv) { return kv.second.lastSeen < cutoff; });
    out.reserve(peers_.size());
    for (const auto& [_, p] : peers_) out.push_back(p);
  }
  std::sort(out.begin(), out.end(), [](const Peer& a, const Peer& b) { return a.name < b.name; });
  return out;
}

}  // namespace tavik::discovery
