// The node: listeners, the connection upgrade (multistream "/noise", Noise,
// multistream "/yamux/1.0.0", yamux), dialing, the connection list, the
// address book and stream routing.
#include <algorithm>

#include "base/format.h"
#include "p2p/node_impl.h"
#include "p2p/relay.h"

namespace tavik::p2p {

const Error ErrNoAddresses = Error::Sentinel("no addresses");
const Error ErrPeerIDMismatch = Error::Sentinel("peer id mismatch");
const Error ErrDialSelf = Error::Sentinel("dial to self attempted");
const Error ErrRelayRefused = Error::Sentinel("relay refused");
const Error ErrNoRelayTransport = Error::Sentinel("relay transport is off");

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr SteadyDuration kTempAddrTTL = 2min;
constexpr SteadyDuration kDialStagger = 250ms;
// Applied to direct and relayed addresses separately, so one peer can have up to 16 dials.
constexpr size_t kMaxParallelDials = 8;
// How long a direct dial goes on (the caller's context may end it earlier).
constexpr SteadyDuration kDirectDialLimit = 15s;
// A limited connection is closed this long after a direct one to its peer
// exists (the hole punch over it has ended by then).
constexpr SteadyDuration kLimitedGrace = 10s;
// How long observed addresses stay without being seen again.
constexpr auto kObservedTTL = std::chrono::minutes(30);

// A context value is looked up by its type, so this struct and ForceDirectValue are separate keys
// even though both hold just a reason.
struct AllowLimitedValue {
  std::string reason;
};
struct ForceDirectValue {
  std::string reason;
};

// Shuts a connection down when a context ends, until disarmed.
class ShutdownOnDone {
 public:
  // The callback shares State and not this object, so it can still run while the guard is being
  // destroyed.
  ShutdownOnDone(const Context& ctx, detail::RawConn* c) : st_(std::make_shared<State>()) {
    st_->c = c;
    reg_ = ctx.OnDone([st = st_] {
      std::lock_guard lock(st->mu);
      if (st->c) st->c->Shutdown();
    });
  }
  ~ShutdownOnDone() { Disarm(); }
  // Clearing the pointer under the lock means that a late callback either finished its Shutdown
  // before or finds null. After Disarm the connection may be freed.
  void Disarm() {
    reg_.Reset();
    std::lock_guard lock(st_->mu);
    st_->c = nullptr;
  }

 private:
  struct State {
    std::mutex mu;
    detail::RawConn* c = nullptr;
  };
  std::shared_ptr<State> st_;
  DoneRegistration reg_;
};

// The protocols a relayed (limited) connection carries: the node's own
// services, never application data.
bool allowedOnLimited(std::string_view p) {
  return p == kIdentifyProtocol || p == kIdentifyPushProtocol || p == kPingProtocol ||
         p == kHolePunchProtocol;
}

bool isUnspecified(const Component& c) {
  return (c.proto == Proto::kIP4 || c.proto == Proto::kIP6) &&
         std::all_of(c.value.begin(), c.value.end(), [](uint8_t b) { return b == 0; });
}

Error ctxError(const Context& ctx) { return ctx.Cause(); }

}  // namespace

Context WithAllowLimitedConn(const Context& ctx, std::string reason) {
  return WithValue(ctx, AllowLimitedValue{std::move(reason)});
}
Context WithForceDirectDial(const Context& ctx, std::string reason) {
  return WithValue(ctx, ForceDirectValue{std::move(reason)});
}
std::optional<std::string> AllowLimitedConn(const Context& ctx) {
  const auto* v = ctx.Value<AllowLimitedValue>();
  return v ? std::optional<std::string>(v->reason) : std::nullopt;
}
std::optional<std::string> ForceDirectDial(const Context& ctx) {
  const auto* v = ctx.Value<ForceDirectValue>();
  return v ? std::optional<std::string>(v->reason) : std::nullopt;
}

namespace detail {

// Runs `fn` on a detached thread. The thread shares the counter state, so the state outlives the
// group if a thread runs longer. False means that `fn` did not run.
bool TaskGroup::Go(std::function<void()> fn) {
  {
    std::lock_guard lock(s_->mu);
    // Counted before the thread exists. Otherwise WaitFor could see zero while a thread is just
    // starting.
    ++s_->running;
  }
  try {
    std::thread([s = s_, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // drop what it holds before counting down
      std::lock_guard lock(s->mu);
      if (--s->running == 0) s->cv.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error&) {  // out of threads
    // No thread will count down here, so the increment is taken back.
    std::lock_guard lock(s_->mu);
    if (--s_->running == 0) s_->cv.notify_all();
    return false;
  }
}

// False means that threads were still running after `d`. They are not stopped.
bool TaskGroup::WaitFor(SteadyDuration d) {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, d, [&] { return s_->running == 0; });
}

Status RawConn::ReadFull(std::span<uint8_t> buf) {
  while (!buf.empty()) {
    TAVIK_ASSIGN(size_t n, ReadSome(buf));
    // An end of stream inside the requested range is an error, so Ok means that the whole buffer
    // is filled.
    if (n == 0) return Fail(ErrClosed);
    buf = buf.subspan(n);
  }
  return Ok();
}

// The general form joins the parts into one buffer and one write. A single part is passed on
// without the copy.
Status RawConn::WriteAllV(std::span<const std::span<const uint8_t>> parts) {
  if (parts.size() == 1) return WriteAll(parts[0]);
  Bytes all;
  for (auto p : parts) all.insert(all.end(), p.begin(), p.end());
  return WriteAll(all);
}

Status StreamIO::ReadFull(std::span<uint8_t> buf) {
  while (!buf.empty()) {
    TAVIK_ASSIGN(size_t n, s_.Read(buf));
    if (n == 0) return Fail(ErrClosed);
    buf = buf.subspan(n);
  }
  return Ok();
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Start and close

Result<std::shared_ptr<Node>> Node::Start(Options opts) {
  // The order matters below: TCP listeners, then QUIC, then the services, and the accept threads
  // last, so no connection is taken before the handlers are registered.
  if (opts.key.Empty()) return Fail("p2p node: no identity key");
  auto impl = std::make_shared<Impl>();
  TAVIK_ASSIGN(impl->self, PeerID::FromPublicKey(opts.key.Public()));
  impl->clock = opts.clock ? opts.clock : SystemClock::Shared();
  impl->log = opts.log;
  // Ending this context in Close stops the work that is bound to the node's life, such as inbound
  // handshakes.
  std::tie(impl->life, impl->endLife) = WithCancel(Context::Background());
  for (const Multiaddr& a : opts.listenAddrs) {
    auto cs = a.Components();
    bool quic =
        std::any_of(cs.begin(), cs.end(), [](const Component& c) { return c.proto == Proto::kQUICv1; });
    if (quic) continue;
    auto ln = detail::ListenTcp(a);
    if (!ln) {
      // One failed address fails the whole start, so the listeners opened so far are closed.
      for (auto& l : impl->listeners) l->Close();
      return Fail(ln.error());
    }
    impl->listeners.push_back(std::move(*ln));
  }
  // `opts` is moved from here on, so later code reads impl->opts.
  impl->opts = std::move(opts);
  for (const Multiaddr& a : impl->opts.listenAddrs) {
    auto cs = a.Components();
    bool quic =
        std::any_of(cs.begin(), cs.end(), [](const Component& c) { return c.proto == Proto::kQUICv1; });
    if (!quic) continue;
    if (auto st = impl->startQuic(a); !st) {
      for (auto& l : impl->listeners) l->Close();
      for (auto& q : impl->quicListeners) q->Close();
      return Fail(st.error());
    }
  }
  impl->registerServices();
  if (impl->opts.offerRelay) impl->startRelayServer();
  auto node = std::shared_ptr<Node>(new Node(impl));
  // The threads hold the Impl and not the Node. Dropping the last Node reference therefore still
  // runs the destructor, and with it Close.
  bool started = impl->tasks.Go([impl] { impl->housekeep(); });
  for (auto& ln : impl->listeners)
    started = started && impl->tasks.Go([impl, l = ln.get()] { impl->acceptLoop(l); });
  if (!started) {
    node->Close();
    return Fail("p2p node: could not start its threads");
  }
  if (impl->opts.relayTransport) impl->startRelayClient();
  if (impl->opts.portMapping) impl->startPortMapping();
  return node;
}

Node::~Node() { Close(); }

void Node::Close() {
  // Sessions are collected under the lock but closed after it is released, because their onClose
  // callback takes the same mutex in removeSession.
  std::vector<std::shared_ptr<detail::Session>> sessions;
  {
    std::lock_guard lock(impl_->mu);
    // A second call, such as the destructor's after an explicit Close, returns at once.
    if (impl_->closed) return;
    impl_->closed = true;
    for (auto& [peer, list] : impl_->conns) sessions.insert(sessions.end(), list.begin(), list.end());
    // The waiting threads test `closed` in their conditions, so they have to be woken once it is
    // set.
    for (auto& [peer, d] : impl_->dials) d->cv.notify_all();
    impl_->housekeepCv.notify_all();
    impl_->identifiedCv.notify_all();
    impl_->heldCv.notify_all();
  }
  impl_->endLife();
  impl_->stopPortMapping();
  for (auto& ln : impl_->listeners) ln->Close();
  for (auto& s : sessions) s->Close(Error("node closed"));
  std::shared_ptr<detail::QuicEndpoint> dialers[2];
  {
    std::lock_guard lock(impl_->mu);
    for (int i = 0; i < 2; ++i) dialers[i] = std::move(impl_->quicDialers[i]);
  }
  for (auto& q : impl_->quicListeners) q->Close();
  for (auto& q : dialers) {
    if (q) q->Close();
  }
  // The wait is bounded. A thread still running after 5 seconds keeps the Impl alive through its
  // own reference.
  if (!impl_->tasks.WaitFor(5s)) impl_->log.Warn("p2p node: threads still running after close");
}

const PeerID& Node::ID() const { return impl_->self; }
const PrivateKey& Node::Key() const { return impl_->opts.key; }

std::vector<Multiaddr> Node::ListenAddrs() const {
  std::vector<Multiaddr> out;
  for (const auto& ln : impl_->listeners) out.push_back(ln->Addr());
  for (const auto& q : impl_->quicListeners) out.push_back(q->Addr());
  return out;
}

std::vector<Multiaddr> Node::Addrs() const { return impl_->addrs(); }

// Gathers the announced, mapped, recently observed, relayed and bound addresses. The result is
// sorted, so its order says nothing about preference.
std::vector<Multiaddr> Node::Impl::addrs() const {
  std::vector<Multiaddr> out = opts.announceAddrs;
  for (auto& a : mappedAddrs()) out.push_back(std::move(a));
  {
    Time now = clock->Now();
    std::lock_guard lock(mu);
    for (const auto& [a, seen] : observed) {
      if (now - seen < kObservedTTL) out.push_back(a);
    }
  }
  for (auto& a : relayAddrs()) out.push_back(std::move(a));
  std::vector<Multiaddr> bound;
  for (const auto& ln : listeners) bound.push_back(ln->Addr());
  for (const auto& q : quicListeners) bound.push_back(q->Addr());
  for (const Multiaddr& a : bound) {
    auto cs = a.Components();
    if (cs.empty() || !isUnspecified(cs[0])) {
      out.push_back(a);
      continue;
    }
    bool v6 = cs[0].proto == Proto::kIP6;
    for (Bytes& ip : detail::InterfaceAddrs(v6)) {
      // Only the IP part is swapped, so port and transport carry over to each copy.
      cs[0].value = std::move(ip);
      out.push_back(Multiaddr::FromComponents(cs));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// ---------------------------------------------------------------------------
// Address book

void Node::AddAddrs(const PeerID& peer, const std::vector<Multiaddr>& addrs, SteadyDuration ttl) {
  impl_->addAddrs(peer, addrs, ttl);
}

std::vector<Multiaddr> Node::PeerAddrs(const PeerID& peer) const { return impl_->peerAddrs(peer); }

void Node::Impl::addAddrs(const PeerID& peer, const std::vector<Multiaddr>& addrs, SteadyDuration ttl) {
  Time until = clock->Now() + std::chrono::duration_cast<Time::duration>(ttl);
  std::lock_guard lock(mu);
  // This creates the peer's entry even if no address follows. The housekeeping pass removes
  // entries that are empty.
  auto& book = addrBook[peer];
  for (const auto& a : addrs) {
    if (a.Empty()) continue;
    auto [it, fresh] = book.emplace(a, until);
    // A known address keeps the later of the two expiry times: one with 10 minutes left is not cut
    // short by an add with a lifetime of 2.
    if (!fresh) it->second = std::max(it->second, until);
  }
}

std::vector<Multiaddr> Node::Impl::peerAddrs(const PeerID& peer) const {
  Time now = clock->Now();
  std::vector<Multiaddr> out;
  std::lock_guard lock(mu);
  auto it = addrBook.find(peer);
  if (it == addrBook.end()) return out;
  for (const auto& [a, until] : it->second) {
    // Expired addresses stay in the book until the next housekeeping pass, so they are filtered
    // here.
    if (until > now) out.push_back(a);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Connections

size_t Node::Impl::connCountLocked() const {
  // The caller must hold `mu`. Sessions that are closed but not yet removed still count.
  size_t n = 0;
  for (const auto& [p, list] : conns) n += list.size();
  return n;
}

void Node::Impl::acceptLoop(detail::TcpListener* ln) {
  for (;;) {
    auto c = ln->Accept();
    if (!c) {
      // An error after Close is the normal end of this thread, so it is logged only while the node
      // is open.
      std::lock_guard lock(mu);
      if (!closed) log.Warn("p2p accept", {{"err", c.error()}});
      return;
    }
    std::unique_ptr<detail::RawConn> conn = std::move(*c);
    {
      std::lock_guard lock(mu);
      if (closed) return;
      // Checked and counted under one lock, so several accept threads cannot together exceed the
      // handshake limit.
      if (pendingHandshakes >= opts.limits.maxPendingHandshakes ||
          connCountLocked() >= opts.limits.maxConnections) {
        conn->Shutdown();
        continue;
      }
      ++pendingHandshakes;
    }
    auto self = shared_from_this();
    // std::function needs a copyable callable, which a captured unique_ptr would prevent. The raw
    // pointer carries the ownership until the task wraps it again.
    auto* raw = conn.release();
    if (!tasks.Go([self, raw] { self->upgradeInbound(std::unique_ptr<detail::RawConn>(raw)); })) {
      {
        std::lock_guard lock(mu);
        // No task will run, so the count and the connection are both given back here.
        --pendingHandshakes;
      }
      delete raw;
    }
  }
}

Result<std::shared_ptr<detail::Session>> Node::Impl::upgrade(const Context& ctx,
                                                             std::unique_ptr<detail::RawConn> conn,
                                                             bool initiator,
                                                             const std::optional<PeerID>& expected,
                                                             bool inbound) {
  // The pointer stays usable after `conn` moves into the SecureConn, which then owns the
  // connection.
  detail::RawConn* raw = conn.get();
  TimePoint deadline = Clock::now() + opts.limits.handshakeTimeout;
  // The handshake limit also applies to callers without a deadline. An earlier one from the
  // context wins.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  raw->SetDeadline(deadline);
  // Declared before the guard, so the connection outlives it: a cancel that
  // shuts the socket down never meets a connection already freed.
  std::unique_ptr<detail::SecureConn> sc;
  ShutdownOnDone guard(ctx, raw);
  Status upgraded = [&]() -> Status {
    auto isNoise = [](const std::string& p) { return p == kNoiseProtocol; };
    auto isYamux = [](const std::string& p) { return p == kYamuxProtocol; };
    // The initiator proposes and the other side answers, in the plain negotiation and again inside
    // the encrypted channel. If both ends took the same part, both would wait or both would
    // propose.
    if (initiator) {
      TAVIK_TRY(detail::MultistreamSelect(*conn, {std::string(kNoiseProtocol)}));
    } else {
      TAVIK_TRY(detail::MultistreamNegotiate(*conn, isNoise));
    }
    sc = std::make_unique<detail::SecureConn>(std::move(conn));
    // `expected` names the peer being dialed. Inbound connections pass none, as their peer is
    // known only after the handshake.
    TAVIK_TRY(sc->Handshake(opts.key, initiator, expected));
    if (initiator) {
      TAVIK_TRY(detail::MultistreamSelect(*sc, {std::string(kYamuxProtocol)}));
    } else {
      TAVIK_TRY(detail::MultistreamNegotiate(*sc, isYamux));
    }
    return Ok();
  }();
  guard.Disarm();
  if (!upgraded) {
    // A cancel shuts the socket down and shows up as some read or write error, so the context's
    // own cause is reported instead.
    if (ctx.Done()) return Fail(ctxError(ctx));
    return Fail(upgraded.error());
  }
  // The handshake deadline must go, or the session's reads and writes would later fail by it.
  sc->Raw().SetDeadline(TimePoint::max());
  return addSession(std::move(sc), inbound, initiator);
}

void Node::Impl::upgradeInbound(std::unique_ptr<detail::RawConn> conn) {
  // Copied before the connection moves away, since the log line below needs it after a failure.
  Multiaddr from = conn->RemoteAddr();
  // The node's life: closing the node shuts a handshake in progress down.
  auto s = upgrade(life, std::move(conn), false, std::nullopt, true);
  {
    std::lock_guard lock(mu);
    // Pairs with the increment in acceptLoop, on success and failure alike.
    --pendingHandshakes;
  }
  if (!s) log.Debug("inbound connection refused", {{"addr", from.String()}, {"err", s.error()}});
}

uint16_t Node::Impl::dialPort(bool v6) const {
  for (const auto& ln : listeners) {
    auto cs = ln->Addr().Components();
    if (cs.size() < 2 || cs[1].proto != Proto::kTCP) continue;
    if ((cs[0].proto == Proto::kIP6) != v6) continue;
    // A listener on loopback only cannot carry connections elsewhere.
    const Bytes& ip = cs[0].value;
    bool loopback =
        v6 ? (std::all_of(ip.begin(), ip.end() - 1, [](uint8_t b) { return b == 0; }) && ip[15] == 1)
           : ip[0] == 127;
    if (loopback) continue;
    return static_cast<uint16_t>((cs[1].value[0] << 8) | cs[1].value[1]);
  }
  return 0;
}

Result<std::shared_ptr<detail::Session>> Node::Impl::dialAddr(const Context& ctx, const PeerID& peer,
                                                              const Multiaddr& addr) {
  // Tested first, because a relayed address begins with the relay's own transport address.
  if (addr.IsRelayed()) return dialRelayed(ctx, peer, addr);
  if (detail::IsQuicAddr(addr)) return dialQuic(ctx, peer, addr);
  return dialDirect(ctx, peer, addr, false, SteadyDuration::zero());
}

Result<std::shared_ptr<detail::Session>> Node::Impl::dialDirect(const Context& ctx, const PeerID& peer,
                                                                const Multiaddr& addr, bool holePunch,
                                                                SteadyDuration serverWait) {
  if (detail::IsQuicAddr(addr)) return dialQuic(ctx, peer, addr);
  auto cs = addr.Components();
  // A DNS name counts as IPv4 here, since its family is not known before the lookup.
  bool v6 = !cs.empty() && cs[0].proto == Proto::kIP6;
  // A hole punch has to leave from the listening port, so it forbids the fallback to an ephemeral
  // one.
  detail::DialOptions dopts{.localPort = dialPort(v6), .mustReuse = holePunch};
  // Without a shared port each dial gets its own socket, so there is nothing to coordinate.
  if (dopts.localPort == 0) return dialDirectOnce(ctx, peer, addr, dopts, serverWait);
  // One dial per address from the listening port at a time (one socket is
  // all the router tracks); later callers wait for its outcome.
  std::shared_ptr<InFlightDial> f;
  bool mine = false;
  {
    std::lock_guard lock(mu);
    // The first caller finds an empty slot and becomes the one that dials. Others get the same
    // InFlightDial and wait on it.
    auto& slot = inFlight[addr];
    if (!slot) {
      slot = std::make_shared<InFlightDial>();
      mine = true;
    }
    f = slot;
  }
  if (!mine) {
    // Taking the mutex before the notify means that a waiter is either already asleep or has yet
    // to test its condition, so the wake-up is not lost.
    auto reg = ctx.OnDone([impl = shared_from_this(), f] {
      std::lock_guard lock(impl->mu);
      f->cv.notify_all();
    });
    std::unique_lock lock(mu);
    f->cv.wait(lock, [&] { return f->done || ctx.Done() || closed; });
    if (!f->done) return Fail(closed ? ErrClosed : ctxError(ctx));
    if (!f->result) return Fail(f->result.error());
    // The dial is shared by address, not by peer, so another caller may have wanted a different
    // peer there.
    if ((*f->result)->Info().remote != peer) return Fail(ErrPeerIDMismatch);
    return *f->result;
  }
  // Runs without the lock, as connecting and the handshake can take seconds and registerSession
  // takes `mu` itself.
  auto r = dialDirectOnce(ctx, peer, addr, dopts, serverWait);
  std::lock_guard lock(mu);
  f->done = true;
  f->result = r;
  // Later callers start a new dial, while those already waiting hold `f` themselves.
  inFlight.erase(addr);
  f->cv.notify_all();
  return r;
}

Result<std::shared_ptr<detail::Session>> Node::Impl::dialDirectOnce(const Context& ctx, const PeerID& peer,
                                                                    const Multiaddr& addr,
                                                                    const detail::DialOptions& dopts,
                                                                    SteadyDuration serverWait) {
  TAVIK_ASSIGN(auto conn, detail::DialTcp(ctx, addr, dopts));
  bool initiator = true;
  if (serverWait.count() > 0) {
    // A simultaneous open: the peer takes the dialer's part and speaks
    // first. Silence means this dial reached the peer's listener instead
    // (then this side takes the dialer's part itself).
    TimePoint until = Clock::now() + serverWait;
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    // Bytes within the wait make this side the responder, and silence makes it the initiator.
    // WaitReadable leaves the bytes in the socket for the negotiation.
    initiator = !conn->WaitReadable(until);
    if (ctx.Done()) return Fail(ctxError(ctx));
  }
  // `inbound` is false even when this side answers the handshake, because it did open the
  // connection.
  return upgrade(ctx, std::move(conn), initiator, peer, false);
}

Result<std::shared_ptr<detail::Session>> Node::Impl::addSession(std::unique_ptr<detail::SecureConn> sc,
                                                                bool inbound, bool initiator) {
  // Filled in before `sc` is moved into the session below.
  ConnInfo info{sc->RemotePeer(), sc->Raw().LocalAddr(), sc->Raw().RemoteAddr(), sc->Raw().Limited(),
                inbound};
  // The side that ran the dialer's part of the handshakes is the yamux
  // client (after a simultaneous open both sides dialed).
  return registerSession(
      std::make_shared<detail::YamuxSession>(std::move(sc), initiator, info, self, opts.limits, log));
}

Result<std::shared_ptr<detail::Session>> Node::Impl::registerSession(std::shared_ptr<detail::Session> s) {
  const ConnInfo& info = s->Info();
  const bool inbound = info.inbound;
  bool refused;
  {
    std::lock_guard lock(mu);
    // Testing `closed` and adding the session under one lock leaves no gap with Node::Close:
    // either Close finds the session in the list or it is refused here.
    refused = closed;
    if (!refused) conns[info.remote].push_back(s);
  }
  if (refused) {
    s->Close(Error("node closed"));
    return Fail(ErrClosed);
  }
  // The node owns the session and the session owns these callbacks. A strong reference back would
  // be a cycle that keeps both alive.
  std::weak_ptr<Impl> weak = shared_from_this();
  // Serves as an identity for removeSession and is not dereferenced there.
  detail::Session* key = s.get();
  // The session is listed before it starts, so one that closes immediately is found and removed.
  s->Start({
      .onStream =
          [weak](detail::StreamStatePtr st) {
            // fetch_add returns the count before the increment: with a limit of 100 the callers
            // that see 0 to 99 go on, and the one that sees 100 is refused.
            auto self = weak.lock();
            // Past the node's limit of stream handlers (or out of threads) the stream is refused.
            if (!self || self->handlers_running.fetch_add(1) >= self->opts.limits.maxStreamHandlers ||
                !self->tasks.Go([self, st] {
                  self->handleInbound(st);
                  self->handlers_running.fetch_sub(1);
                })) {
              // The increment took place whenever the node still existed, so a refusal takes it
              // back before the stream is reset.
              if (self) self->handlers_running.fetch_sub(1);
              st->session->Reset(*st);
            }
          },
      .onClose =
          [weak, key](const Error&) {
            if (auto self = weak.lock()) self->removeSession(key);
          },
      .spawn =
          [weak](std::function<void()> fn) {
            auto self = weak.lock();
            return self && self->tasks.Go(std::move(fn));
          },
  });
  auto self = shared_from_this();
  (void)tasks.Go([self, s] { self->identifyPeer(s); });
  // Only the side that accepted a relayed connection starts the hole punch from here.
  if (info.limited && inbound) maybeHolePunch(s);
  log.Debug("p2p connection",
            {{"peer", info.remote.String()}, {"addr", info.remoteAddr.String()}, {"inbound", inbound}});
  return s;
}

void Node::Impl::removeSession(detail::Session* s) {
  std::lock_guard lock(mu);
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    auto& list = it->second;
    auto pos = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == s; });
    if (pos == list.end()) continue;
    list.erase(pos);
    // Peers without sessions leave the map. The function returns right after, so the erased
    // iterator is not used again.
    if (list.empty()) conns.erase(it);
    return;
  }
}

// Prefers the oldest open direct connection. A limited one is returned only if the caller allows
// it and no direct one is open, and null means that nothing fits.
std::shared_ptr<detail::Session> Node::Impl::bestSession(const PeerID& peer, bool allowLimited) const {
  std::lock_guard lock(mu);
  auto it = conns.find(peer);
  if (it == conns.end()) return nullptr;
  std::shared_ptr<detail::Session> limited;
  for (const auto& s : it->second) {
    if (s->Closed()) continue;
    if (!s->Info().limited) return s;
    if (!limited) limited = s;
  }
  return allowLimited ? limited : nullptr;
}

std::vector<ConnInfo> Node::Conns(const PeerID& peer) const {
  std::vector<ConnInfo> out;
  std::lock_guard lock(impl_->mu);
  auto it = impl_->conns.find(peer);
  if (it == impl_->conns.end()) return out;
  for (const auto& s : it->second) {
    if (!s->Closed()) out.push_back(s->Info());
  }
  return out;
}

std::vector<ConnInfo> Node::AllConns() const {
  std::vector<ConnInfo> out;
  std::lock_guard lock(impl_->mu);
  for (const auto& [peer, list] : impl_->conns) {
    for (const auto& s : list) {
      if (!s->Closed()) out.push_back(s->Info());
    }
  }
  return out;
}

void Node::ClosePeer(const PeerID& peer) {
  std::vector<std::shared_ptr<detail::Session>> list;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->conns.find(peer);
    if (it != impl_->conns.end()) list = it->second;
  }
  // Works on a copy with the lock released, since the close callback changes the list being
  // walked.
  for (auto& s : list) s->Close(Error("connection closed by this node"));
}

// ---------------------------------------------------------------------------
// Dialing

Status Node::Impl::dialPeer(const Context& ctx, const PeerID& peer, bool directOnly) {
  // Direct addresses first, relayed routes after them: a relay is the last
  // resort and its dial starts only when the direct ones had their head start.
  std::vector<Multiaddr> tcp, relayed;
  // Addresses that cannot be dialed leave an error here, so the final message explains each of
  // them and not just the failed dials.
  std::vector<Error> errs;
  for (const Multiaddr& a : peerAddrs(peer)) {
    Multiaddr addr = a;
    auto [rest, id] = a.SplitP2P();
    // Without the peer suffix, entries with and without it become equal and are dialed once.
    if (id && *id == peer) addr = rest;
    if (addr.IsRelayed()) {
      if (directOnly) continue;
      if (!opts.relayTransport) {
        errs.push_back(Error::Wrapped(fmt::format("dial {}: {}", a.String(), ErrNoRelayTransport.Message()),
                                      ErrNoRelayTransport));
      } else if (!detail::RelayOfCircuit(addr)) {
        errs.push_back(Errorf("dial {}: not a relayed route this node can dial", a.String()));
      } else if (std::find(relayed.begin(), relayed.end(), addr) == relayed.end()) {
        relayed.push_back(addr);
      }
      continue;
    }
    if (id && *id != peer) {
      errs.push_back(Errorf("dial {}: address of another peer", a.String()));
      continue;
    }
    if (detail::IsTcpAddr(addr) || detail::IsQuicAddr(addr)) {
      if (std::find(tcp.begin(), tcp.end(), addr) == tcp.end()) tcp.push_back(addr);
      continue;
    }
    errs.push_back(Errorf("dial {}: no transport for this address", a.String()));
  }
  if (tcp.size() > kMaxParallelDials) tcp.resize(kMaxParallelDials);
  // TCP before QUIC: where both reach the peer the TCP connection wins the
  // race (it carries bulk data faster here); QUIC dials follow a stagger later.
  std::stable_partition(tcp.begin(), tcp.end(), [](const Multiaddr& m) { return detail::IsTcpAddr(m); });
  if (relayed.size() > kMaxParallelDials) relayed.resize(kMaxParallelDials);
  tcp.insert(tcp.end(), relayed.begin(), relayed.end());
  // If there are just unusable addresses the code goes on: no dial is pending, the wait ends at
  // once and their errors are returned.
  if (tcp.empty() && errs.empty()) return Fail(ErrNoAddresses);

  // Parallel dials, each started kDialStagger after the one before. A direct
  // connection ends the race and calls the other dials off. A relayed one
  // ends the wait, but direct dials under way go on (within the caller's
  // context, up to kDirectDialLimit): each keeps the router's mapping of its
  // path open, and its socket is where the peer's hole punch lands. A new
  // socket on the same addresses would confuse the router, which tracks
  // the first one.
  struct Race {
    std::mutex mu;
    std::condition_variable cv;
    size_t pending = 0;
    bool won = false, wonDirect = false;
    std::vector<Error> errs;
  };
  // Shared with the dial threads, which may go on after this function has returned.
  auto race = std::make_shared<Race>();
  auto [dctx, cancel] = WithTimeout(ctx, kDirectDialLimit);
  // Set to the full number before the first thread starts, so an early failure cannot make the
  // count look finished.
  race->pending = tcp.size();
  auto self = shared_from_this();
  for (size_t i = 0; i < tcp.size(); ++i) {
    // The start delay grows with the position: after three direct addresses a relayed one starts
    // at 3 * 250 = 750 ms, if no dial has won by then.
    bool started =
        tasks.Go([self, race, dctx, cancel, peer, addr = tcp[i], delay = kDialStagger * static_cast<int>(i)] {
          Error err("dial called off");
          bool tried = false;
          const bool relayed = addr.IsRelayed();
          if (delay.count() == 0 || !dctx.WaitFor(delay)) {
            bool skip;
            {
              std::lock_guard lock(race->mu);
              // A direct win makes any other dial pointless. A relayed win only stops further
              // relayed ones.
              skip = race->wonDirect || (relayed && race->won);
            }
            if (!skip) {
              tried = true;
              auto s = self->dialAddr(dctx, peer, addr);
              std::lock_guard lock(race->mu);
              if (s) {
                // Two dials can succeed before the cancel reaches the slower one, so the later one
                // is closed here.
                if (race->wonDirect || (relayed && race->won)) {
                  (*s)->Close(Error("duplicate connection"));
                } else {
                  race->won = true;
                  if (!relayed) {
                    race->wonDirect = true;
                    // Ends the shared context, which wakes dials still in their delay and stops
                    // those under way.
                    cancel();
                  }
                }
              } else {
                err = s.error();
              }
            }
          }
          std::lock_guard lock(race->mu);
          // Dials that were skipped or lost to a winner are not failures worth reporting.
          if (tried && !race->won)
            race->errs.push_back(Error::Wrapped(fmt::format("dial {}: {}", addr.String(), err), err));
          // The last dial ends the context, so its timer does not run on to the limit.
          if (--race->pending == 0) cancel();
          race->cv.notify_all();
        });
    if (!started) {
      std::lock_guard lock(race->mu);
      race->errs.push_back(Errorf("dial {}: out of threads", tcp[i].String()));
      // A dial that never started must be counted down too, or the wait below would not end by
      // itself.
      if (--race->pending == 0) cancel();
    }
  }
  {
    auto reg = ctx.OnDone([race] {
      std::lock_guard lock(race->mu);
      race->cv.notify_all();
    });
    // A direct connection may also come in meanwhile (the peer's dial or
    // hole punch reached the listener): then this dial is done too.
    std::unique_lock lock(race->mu);
    while (!race->won && race->pending > 0 && !ctx.Done()) {
      // The short wait is also the interval for looking at connections that came in from outside,
      // which do not signal this condition.
      race->cv.wait_for(lock, 50ms);
      // bestSession takes the node's mutex. Dial threads can report their results while `race->mu`
      // is free.
      lock.unlock();
      bool direct = bestSession(peer, false) != nullptr;
      lock.lock();
      if (direct) {
        // A direct-only caller has what it needs, so the rest is called off. Otherwise the
        // remaining dials run on as described above.
        if (directOnly) cancel();
        return Ok();
      }
    }
    if (race->won) return Ok();
  }
  if (ctx.Done()) {
    cancel();
    return Fail(ctxError(ctx));
  }
  std::lock_guard lock(race->mu);
  errs.insert(errs.end(), race->errs.begin(), race->errs.end());
  // A single error is returned as it is. Several are joined and stay wrapped.
  if (errs.size() == 1) return Fail(errs.front());
  return Fail(Error::Wrapped("all dials failed:\n" + Join(errs).Message(), Join(errs)));
}

Status Node::Connect(const Context& ctx, const AddrInfo& peer) { return impl_->connect(ctx, peer); }

Status Node::Impl::connect(const Context& ctx, const AddrInfo& peer) {
  if (peer.id == self) return Fail(ErrDialSelf);
  TAVIK_TRY(ctx.Err());
  if (!peer.addrs.empty()) addAddrs(peer.id, peer.addrs, kTempAddrTTL);
  // A forced direct dial overrides the permission for limited connections, so an existing relayed
  // one does not satisfy it.
  const bool force = ForceDirectDial(ctx).has_value();
  const bool allowLimited = !force && AllowLimitedConn(ctx).has_value();
  if (bestSession(peer.id, allowLimited)) return Ok();

  std::shared_ptr<DialState> d;
  bool leader = false;
  {
    std::lock_guard lock(mu);
    if (closed) return Fail(ErrClosed);
    // The key includes `force`, so a caller that needs a direct connection does not join a dial
    // that may settle for a relay.
    auto& slot = dials[{peer.id, force}];
    if (!slot) {
      slot = std::make_shared<DialState>();
      leader = true;
    }
    d = slot;
  }
  if (leader) {
    // Done without the lock, because dialPeer and the sessions it creates take `mu` themselves.
    Status st = dialPeer(ctx, peer.id, force);
    std::lock_guard lock(mu);
    d->done = true;
    d->result = st;
    d->cv.notify_all();
    dials.erase({peer.id, force});
    return st;
  }
  // Another caller dials this peer: wait for its outcome.
  auto reg = ctx.OnDone([impl = shared_from_this(), d] {
    std::lock_guard lock(impl->mu);
    d->cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    d->cv.wait(lock, [&] { return d->done || ctx.Done() || closed; });
  }
  // The session list decides, not the dial's result: the shared dial may have brought a relayed
  // connection that this caller does not accept, which leads to the "no direct connection" error
  // below.
  if (bestSession(peer.id, allowLimited)) return Ok();
  if (ctx.Done()) return Fail(ctxError(ctx));
  std::lock_guard lock(mu);
  if (d->done && !d->result) return Fail(d->result.error());
  if (d->done) return Fail(Errorf("no direct connection to {}", peer.id.String()));
  return Fail(ErrClosed);
}

// ---------------------------------------------------------------------------
// Streams

void Node::SetStreamHandler(const std::string& protocol, StreamHandler h, bool allowLimited) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[protocol] = std::move(h);
  if (allowLimited) {
    impl_->limitedHandlers.insert(protocol);
  } else {
    // Registering again without the permission withdraws one given earlier.
    impl_->limitedHandlers.erase(protocol);
  }
}

void Node::RemoveStreamHandler(const std::string& protocol) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers.erase(protocol);
  impl_->limitedHandlers.erase(protocol);
}

void Node::Impl::handleInbound(const detail::StreamStatePtr& st) {
  auto stream = std::make_unique<Stream>(st);
  // Covers the negotiation only, so a peer that opens a stream and stays silent does not hold a
  // handler slot for long.
  stream->SetDeadline(Clock::now() + opts.limits.negotiateTimeout);
  detail::StreamIO io(*stream);
  const bool limited = st->session->Info().limited;
  // The lock is held only inside the check, not while waiting for the peer. A limited connection
  // refuses a protocol unless it is a node service or was registered for limited use.
  auto proto = detail::MultistreamNegotiate(io, [&](const std::string& p) {
    std::lock_guard lock(mu);
    if (limited && !allowedOnLimited(p) && !limitedHandlers.count(p)) return false;
    return handlers.count(p) > 0;
  });
  if (!proto) {
    stream->Reset();
    return;
  }
  StreamHandler h;
  {
    std::lock_guard lock(mu);
    // Looked up again, since the handler may have been removed after the negotiation accepted it.
    // The copy is called without the lock, so a handler can register or remove handlers itself.
    if (auto it = handlers.find(*proto); it != handlers.end()) h = it->second;
  }
  if (!h) {
    stream->Reset();
    return;
  }
  stream->SetDeadline(TimePoint::max());
  stream->SetProtocol(*proto);
  h(std::move(stream));
}

Result<std::unique_ptr<Stream>> Node::NewStream(const Context& ctx, const PeerID& peer,
                                                const std::vector<std::string>& protocols) {
  TAVIK_TRY(ctx.Err());
  const bool allowLimited = AllowLimitedConn(ctx).has_value();
  auto s = impl_->bestSession(peer, allowLimited);
  if (!s) {
    // No addresses are passed, so the dial relies on what the address book holds for this peer.
    TAVIK_TRY(impl_->connect(ctx, AddrInfo{peer, {}}));
    s = impl_->bestSession(peer, allowLimited);
    // The connect can succeed and still leave nothing usable, such as a relayed connection the
    // caller did not allow or one that closed again.
    if (!s) return Fail(Errorf("no connection to {}", peer.String()));
  }
  return impl_->openOn(ctx, s, protocols);
}

Result<std::unique_ptr<Stream>> Node::Impl::openOn(const Context& ctx,
                                                   const std::shared_ptr<detail::Session>& s,
                                                   const std::vector<std::string>& protocols) {
  TAVIK_ASSIGN(auto st, s->Open());
  auto stream = std::make_unique<Stream>(st);
  TimePoint deadline = Clock::now() + opts.limits.negotiateTimeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  stream->SetDeadline(deadline);
  // Resetting the stream makes a blocked negotiation return when the context ends. The callback
  // holds the stream state, so it stays valid.
  auto reg = ctx.OnDone([st] { st->session->Reset(*st); });
  detail::StreamIO io(*stream);
  auto proto = detail::MultistreamSelect(io, protocols);
  // Dropped before success is returned, so that a context ending later does not reset a stream
  // already handed out.
  reg.Reset();
  if (!proto) {
    stream->Reset();
    if (ctx.Done()) return Fail(ctxError(ctx));
    return Fail(Wrap(proto.error(), "open stream"));
  }
  stream->SetDeadline(TimePoint::max());
  stream->SetProtocol(*proto);
  return stream;
}

// ---------------------------------------------------------------------------
// Housekeeping

void Node::Impl::housekeep() {
  // When each peer's direct connection was first seen beside a limited one.
  std::map<PeerID, TimePoint> directSince;
  // The lock is held through the bookkeeping and released for the calls into sessions.
  std::unique_lock lock(mu);
  while (!closed) {
    // Returns after 2 seconds or on any wake-up. An early pass does no harm, as the decisions
    // below compare times and do not count passes.
    housekeepCv.wait_for(lock, 2s);
    if (closed) return;
    auto t = Clock::now();
    std::vector<std::shared_ptr<detail::Session>> sessions, superseded;
    // Rebuilt in each pass, so a peer that lost its direct or its limited connection drops out and
    // its grace period starts anew.
    std::map<PeerID, TimePoint> nextDirectSince;
    for (auto& [peer, list] : conns) {
      sessions.insert(sessions.end(), list.begin(), list.end());
      bool direct = false, limited = false;
      // Sets `limited` or `direct` according to the kind of session, and a closed session sets
      // neither.
      for (const auto& s : list) (s->Info().limited ? limited : direct) |= !s->Closed();
      if (!direct || !limited) continue;
      auto since = directSince.count(peer) ? directSince[peer] : t;
      nextDirectSince[peer] = since;
      // With a first sighting at 0 s and a pass about every 2 s, the limited connections are
      // closed on the first pass at or after 10 s.
      if (t - since < kLimitedGrace) continue;
      for (const auto& s : list) {
        if (s->Info().limited) superseded.push_back(s);
      }
    }
    directSince = std::move(nextDirectSince);
    Time now = clock->Now();
    for (auto it = addrBook.begin(); it != addrBook.end();) {
      std::erase_if(it->second, [&](const auto& e) { return e.second <= now; });
      it = it->second.empty() ? addrBook.erase(it) : std::next(it);
    }
    std::erase_if(observed, [&](const auto& e) { return now - e.second >= kObservedTTL; });
    // Closing a session leads to removeSession, which takes `mu`, so it must be free here.
    lock.unlock();
    for (auto& s : sessions) s->Housekeep(t);
    for (auto& s : superseded) s->Close(Error("a direct connection replaced the relayed one"));
    // Emptied before the lock is taken again, so a session whose last reference ends here is
    // destroyed without `mu` held.
    sessions.clear();
    superseded.clear();
    lock.lock();
  }
}

}  // namespace tavik::p2p
