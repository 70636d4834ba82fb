// The choice per peer between the LAN and the internet transport.
#include <thread>

#include "transport/transport.h"

namespace tavik::transport {
namespace {

using namespace std::chrono_literals;

// Upper bound for one probe; lanReachable lowers it when the caller's deadline is near.
constexpr auto kLanProbeTimeout = 1500ms;
constexpr auto kLanCacheFor = 60s;

}  // namespace

Multi::Multi(std::shared_ptr<transport::LAN> lan, std::shared_ptr<transport::P2P> p2p,
             std::shared_ptr<tavik::Clock> clock)
    : lan_(std::move(lan)), p2p_(std::move(p2p)), clock_(clock ? std::move(clock) : SystemClock::Shared()) {}

bool Multi::lanReachable(const Context& caller, const std::string& addr) {
  Time now = clock_->Now();
  {
    std::lock_guard lock(mu_);
    auto it = reachable_.find(addr);
    // Failures are cached like successes: an address that refused is not dialled again for 60 s
    // unless ForgetReachability clears the map.
    if (it != reachable_.end() && now - it->second.at < kLanCacheFor) return it->second.ok;
  }
  // Outside mu_: two callers may probe at once; the later result wins.
  std::chrono::steady_clock::duration limit = kLanProbeTimeout;
  if (auto deadline = caller.Deadline()) {
    // Half the time left at most, so the internet transport keeps the other half: 2 s left gives a
    // 1 s probe, 10 s left gives the full 1.5 s.
    limit = std::min(limit, (*deadline - Context::Clock::now()) / 2);
  }
  auto dialer = http::NewTcpDialer({.dialTimeout = limit});
  auto [ctx, cancel] = WithTimeout(caller, limit);
  ScopedCancel release(cancel);
  auto conn = dialer->Dial(ctx, addr);
  bool ok = conn.has_value();
  if (ok) (*conn)->Close();
  // Cancelled by the caller, the probe says nothing about the address.
  if (!ok && caller.Done() && !caller.Err().error().Is(ErrDeadlineExceeded)) return false;
  std::lock_guard lock(mu_);
  // The clock is read again here, so the 60 s run from the end of the probe and not from its
  // start.
  reachable_[addr] = {ok, clock_->Now()};
  return ok;
}

Result<PeerClient> Multi::Client(const Peer& peer) { return Client(Context::Background(), peer); }

Result<PeerClient> Multi::Client(const Context& ctx, const Peer& peer) {
  // Without p2p_ there is nothing to fall back on, so the probe is skipped and the LAN is used
  // directly.
  if (lan_ && !peer.address.empty() && (!p2p_ || lanReachable(ctx, peer.address))) return lan_->Client(peer);
  if (!p2p_) {
    if (!lan_) return Fail("no transport");
    return lan_->Client(peer);
  }
  return p2p_->Client(peer);
}

Status Multi::Serve(const Context& ctx, http::Handler handler) {
  std::vector<Transport*> ts;
  if (lan_) ts.push_back(lan_.get());
  if (p2p_) ts.push_back(p2p_.get());
  // Sized before the threads start: each one writes its own slot, so no lock is needed and nothing
  // reallocates.
  std::vector<Status> results(ts.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ts.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = ts[i]->Serve(ctx, handler); });
  }
  // The threads hold references to these locals, so all must be joined before the results are
  // read.
  for (auto& t : threads) t.join();
  for (auto& r : results) {
    if (!r) return r;
  }
  return Ok();
}

void Multi::ForgetReachability() {
  std::lock_guard lock(mu_);
  reachable_.clear();
}

P2P::Announcement Multi::Addrs() const {
  if (!p2p_) return {};
  return p2p_->Announce();
}

void Multi::AddPeerAddrs(const identity::PublicKey& key, const std::vector<std::string>& addrs) {
  if (p2p_) p2p_->AddPeerAddrs(key, addrs);
}

}  // namespace tavik::transport
