// The reactor: one thread per server that accepts connections, does their TLS
// handshakes and reads their request heads without blocking, keeps their
// time-outs, closes the longest waiting ones when the connection bound is
// reached, and hands connections with a complete head to the workers.
#include "http/server_impl.h"

namespace tavik::http {

namespace {
constexpr uint64_t kListenerBit = uint64_t(1) << 63;
constexpr size_t kReadPerTurn = 256 * 1024;  // bytes read from one connection before the others' turn
constexpr size_t kAcceptPerTurn = 64;
constexpr auto kPauseOnFull = std::chrono::milliseconds(50);

constexpr uint32_t kWaitRead = Poller::kReadable | Poller::kPeerClosed | Poller::kOneShot;

uint32_t InterestFor(IoWait w) {
  return w == IoWait::kWrite ? Poller::kWritable | Poller::kOneShot : kWaitRead;
}

std::string_view View(const beast::flat_buffer& b) {
  auto d = b.data();
  return {static_cast<const char*>(d.data()), d.size()};
}
}  // namespace

Reactor::Reactor(Server::Impl& srv, std::unique_ptr<Poller> poller)
    : srv_(srv), poller_(std::move(poller)), scratch_(16 * 1024) {}

Reactor::~Reactor() { Stop(); }

void Reactor::Start() {
  thread_ = std::thread([this] { Run(); });
}

void Reactor::Stop() {
  stop_ = true;
  poller_->Wake();
  if (thread_.joinable()) thread_.join();
}

void Reactor::AddListener(std::shared_ptr<ListenerState> l) {
  {
    std::lock_guard g(cmdMu_);
    newListeners_.push_back(std::move(l));
  }
  poller_->Wake();
}

void Reactor::AddConn(std::shared_ptr<Conn> c) {
  {
    std::lock_guard g(cmdMu_);
    newConns_.push_back(std::move(c));
  }
  poller_->Wake();
}

void Reactor::Return(std::shared_ptr<Conn> c, After a) {
  {
    std::lock_guard g(cmdMu_);
    returned_.emplace_back(std::move(c), a);
  }
  poller_->Wake();
}

void Reactor::Watch(std::shared_ptr<Conn> c) {
  // On the poller from the caller's thread, so that it is off it again when
  // Unwatch returns; the reactor learns the key on its turn (a hang-up before
  // that goes unseen).
  c->wait = Conn::Wait::kWorker;
  if (!poller_->Add(c->stream->PollHandle(), c->id, Poller::kPeerClosed | Poller::kEdge)) return;
  {
    std::lock_guard g(cmdMu_);
    watches_.emplace_back(std::move(c), true);
  }
  poller_->Wake();
}

void Reactor::Unwatch(const std::shared_ptr<Conn>& c) {
  // Off the poller before the stream closes its descriptor.
  poller_->Remove(c->stream->PollHandle());
  {
    std::lock_guard g(cmdMu_);
    watches_.emplace_back(c, false);
  }
  poller_->Wake();
}

void Reactor::Run() {
  std::vector<Poller::Event> events;
  while (!stop_.load()) {
    poller_->Wait(events, Timeout(std::chrono::steady_clock::now()));
    // Connections handed back first: they are candidates for making room.
    RunCommands();
    for (const auto& ev : events) {
      if (ev.key == Poller::kWakeKey) continue;
      if (ev.key & kListenerBit) {
        auto it = listeners_.find(ev.key);
        if (it != listeners_.end()) {
          auto l = it->second;
          OnListener(*l, ev);
        }
        continue;
      }
      auto it = conns_.find(ev.key);
      if (it == conns_.end()) continue;
      auto c = it->second;  // held while it is handled
      OnConn(*c);
    }
    RunCommands();
    auto now = std::chrono::steady_clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      Conn& c = *deadlines_.begin()->second;
      if (c.wait == Conn::Wait::kHandshake && !srv_.shuttingDown.load())
        srv_.log(fmt::format("http: TLS handshake error from {}: {}", c.stream->RemoteAddr(),
                             ErrTimeout.Message()));
      CloseConn(c);
    }
    if (srv_.shuttingDown.load()) Sweep(now);
    for (auto& [key, l] : listeners_) {
      if (l->paused && (roomFreed_ || l->resumeAt <= now)) {
        l->paused = false;
        // A listener the poller refuses stays quiet: Shutdown or Close ends it.
        poller_->Modify(l->ln.Fd(), key, Poller::kReadable).IgnoreError();
      }
    }
    roomFreed_ = false;
    srv_.JoinFinished();
    srv_.RetryWorkers();
  }
  // The server is going away: nothing is left but what it closes.
  std::vector<std::shared_ptr<Conn>> left;
  for (auto& [id, c] : conns_) left.push_back(c);
  for (auto& c : left) CloseConn(*c);
  for (auto& [key, l] : listeners_) CloseListener(*l, Fail(ErrServerClosed));
  listeners_.clear();
}

int Reactor::Timeout(TimePoint now) const {
  TimePoint next = TimePoint::max();
  if (!deadlines_.empty()) next = deadlines_.begin()->first;
  for (const auto& [key, l] : listeners_)
    if (l->paused) next = std::min(next, l->resumeAt);
  // Shutdown sweeps and worker retries run on a short beat.
  if (srv_.shuttingDown.load()) next = std::min(next, now + std::chrono::milliseconds(100));
  {
    std::lock_guard l(srv_.workMu);
    if (!srv_.ready.empty() && srv_.workers == 0) next = std::min(next, now + std::chrono::milliseconds(50));
  }
  if (next == TimePoint::max()) return -1;
  if (next <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return ms > 60000 ? 60000 : int(ms);
}

void Reactor::RunCommands() {
  std::vector<std::shared_ptr<ListenerState>> listeners;
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<std::pair<std::shared_ptr<Conn>, bool>> watches;
  std::vector<std::pair<std::shared_ptr<Conn>, After>> returned;
  {
    std::lock_guard g(cmdMu_);
    listeners.swap(newListeners_);
    conns.swap(newConns_);
    watches.swap(watches_);
    returned.swap(returned_);
  }
  for (auto& l : listeners) {
    l->key = kListenerBit | ++nextListener_;
    listeners_[l->key] = l;
    if (auto s = poller_->Add(l->ln.Fd(), l->key, Poller::kReadable); !s) {
      CloseListener(*l, Fail(Wrap(s.error(), fmt::format("accept tcp {}", l->ln.Addr()))));
      listeners_.erase(l->key);
    }
  }
  for (auto& c : conns) {
    c->wait = Conn::Wait::kHead;
    if (!Begin(c, fresh_, srv_.headTimeout)) continue;
    if (c->io->HasBuffered()) ReadHead(*c);
  }
  for (auto& [c, add] : watches) {
    if (add) {
      conns_[c->id] = c;
    } else {
      conns_.erase(c->id);
    }
  }
  for (auto& [c, a] : returned) {
    if (srv_.closed.load() || c->phase.load() == kClosed || a == After::kClose) {
      CloseConn(*c);
    } else if (a == After::kLinger) {
      StartLinger(*c);
    } else {
      Keep(*c);
    }
  }
}

// --- accepting

void Reactor::OnListener(ListenerState& l, const Poller::Event& ev) {
  if (l.done || l.paused) return;
  if (ev.peerClosed) return CloseListener(l, Fail(Errorf("accept tcp {}: listener closed", l.ln.Addr())));
  for (size_t i = 0; i < kAcceptPerTurn; ++i) {
    bool full = !HasRoom();
    if (full && fresh_.empty() && idle_.empty() && lingering_.empty()) return Pause(l, kPauseOnFull);
    auto fd = AcceptOn(l.ln.Fd());
    // Out of descriptors: one waiting connection less, then again.
    if (!fd && fd.error().Is(ErrNoDescriptors) && EvictOne()) fd = AcceptOn(l.ln.Fd());
    if (!fd) {
      srv_.log(fmt::format("http: Accept error: {}; retrying in {}ms", fd.error(),
                           std::chrono::duration_cast<std::chrono::milliseconds>(l.backoff).count()));
      Pause(l, l.backoff);
      l.backoff = std::min<Duration>(l.backoff * 2, std::chrono::seconds(1));
      return;
    }
    if (*fd < 0) return;  // none waiting
    l.backoff = std::chrono::milliseconds(5);
    // At the bound: the new one takes the place of one that waits.
    if (full) MakeRoom();
    NewConn(l, *fd);
  }
}

bool Reactor::HasRoom() const {
  size_t max = srv_.opts.maxConnections;
  return (max == 0 || srv_.open.load() < max) && !ConnectionBudget::Full();
}

bool Reactor::MakeRoom() {
  while (!HasRoom())
    if (!EvictOne()) return false;
  return true;
}

bool Reactor::EvictOne() {
  // The one that waited longest without sending a request: closing ones
  // first, then those that never completed one, then idle kept ones.
  for (auto* q : {&lingering_, &fresh_, &idle_}) {
    if (q->empty()) continue;
    CloseConn(*q->front());
    return true;
  }
  return false;
}

void Reactor::Pause(ListenerState& l, Duration d) {
  l.paused = true;
  l.resumeAt = std::chrono::steady_clock::now() + d;
  poller_->Modify(l.ln.Fd(), l.key, 0).IgnoreError();  // at worst it wakes the reactor early
}

void Reactor::NewConn(ListenerState& l, int fd) {
  auto c = std::make_shared<Conn>(srv_.headLimit);
  c->countsDescriptor = true;
  c->ctx = l.ctx;
  if (srv_.opts.tls) {
    auto tls = NewTlsStream(fd, srv_.opts.tls.get(), "");
    if (!tls) {
      srv_.log(fmt::format("http: TLS handshake error: {}", tls.error()));
      return;
    }
    c->io = tls->get();
    c->stream = std::move(*tls);
    c->wait = Conn::Wait::kHandshake;
  } else {
    auto s = std::make_unique<SocketStream>(fd);
    c->io = s.get();
    c->stream = std::move(s);
    c->wait = Conn::Wait::kHead;
    if (srv_.opts.connContext) c->ctx = srv_.opts.connContext(c->ctx, *c->stream);
  }
  if (!srv_.Register(c)) return;  // closed meanwhile; the stream closes its descriptor
  Begin(c, fresh_, c->wait == Conn::Wait::kHandshake ? srv_.handshakeTimeout : srv_.headTimeout);
}

bool Reactor::Begin(const std::shared_ptr<Conn>& c, std::list<Conn*>& q, Duration wait) {
  conns_[c->id] = c;
  Enqueue(*c, q);
  SetDeadline(*c, DeadlineAfter(wait));
  if (auto s = poller_->Add(c->io->Fd(), c->id, kWaitRead); !s) {
    srv_.log(fmt::format("http: watch connection from {}: {}", c->stream->RemoteAddr(), s.error()));
    CloseConn(*c);
    return false;
  }
  return true;
}

// --- waiting connections

void Reactor::OnConn(Conn& c) {
  switch (c.wait) {
    case Conn::Wait::kWorker:
      c.HungUp();
      return;
    case Conn::Wait::kHandshake:
      Handshake(c);
      return;
    case Conn::Wait::kHead:
      ReadHead(c);
      return;
    case Conn::Wait::kLinger:
      Discard(c);
      return;
  }
}

void Reactor::Handshake(Conn& c) {
  auto step = c.io->HandshakeStep();
  if (!step) {
    if (!srv_.shuttingDown.load())
      srv_.log(fmt::format("http: TLS handshake error from {}: {}", c.stream->RemoteAddr(), step.error()));
    CloseConn(c);
    return;
  }
  if (*step != IoWait::kNone) {
    Arm(c, InterestFor(*step));
    return;
  }
  // The hooks are the server owner's code: a throw ends this connection only.
  try {
    if (srv_.opts.verifyPeer) {
      auto v = srv_.opts.verifyPeer(static_cast<TlsStream&>(*c.stream).PeerCertificate());
      if (!v) {
        srv_.log(fmt::format("http: TLS handshake error from {}: {}", c.stream->RemoteAddr(), v.error()));
        CloseConn(c);
        return;
      }
      if (*v) c.ctx = (*v)(c.ctx);
    }
    if (srv_.opts.connContext) c.ctx = srv_.opts.connContext(c.ctx, *c.stream);
  } catch (const std::exception& e) {
    srv_.log(fmt::format("http: connection hook for {} failed: {}", c.stream->RemoteAddr(), e.what()));
    CloseConn(c);
    return;
  }
  c.wait = Conn::Wait::kHead;
  SetDeadline(c, DeadlineAfter(srv_.headTimeout));
  ReadHead(c);
}

void Reactor::ReadHead(Conn& c) {
  size_t taken = 0;
  for (;;) {
    size_t room = c.buf.max_size() - c.buf.size();
    size_t want = std::min(room, std::max<size_t>(4096, c.buf.capacity() - c.buf.size()));
    if (want == 0) return Refuse(c, 431, "header too large");
    auto mb = c.buf.prepare(want);
    IoWait wait;
    auto n = c.io->TryRead(std::span<uint8_t>(static_cast<uint8_t*>(mb.data()), mb.size()), wait);
    if (!n || (*n == 0 && wait == IoWait::kNone)) return CloseConn(c);  // gone, or the end of the stream
    if (*n == 0) {
      if (c.buf.size() == 0) c.buf.shrink_to_fit();
      return Arm(c, InterestFor(wait));
    }
    if (c.buf.size() == 0 && c.requestStart == TimePoint{}) {
      // The first bytes of a request: its read-header time-out runs from here.
      c.requestStart = std::chrono::steady_clock::now();
      SetDeadline(c, DeadlineAfter(srv_.headTimeout));
    }
    c.buf.commit(*n);
    switch (c.scan.Scan(View(c.buf))) {
      case HeadScan::State::kComplete:
        return HandOff(c);
      case HeadScan::State::kTooLarge:
        return Refuse(c, 431, c.scan.Why());
      case HeadScan::State::kMalformed:
        return Refuse(c, 400, c.scan.Why());
      case HeadScan::State::kNeedMore:
        break;
    }
    taken += *n;
    if (taken >= kReadPerTurn) return Arm(c, kWaitRead);  // fires again at once: the others first
  }
}

void Reactor::HandOff(Conn& c) {
  Dequeue(c);
  SetDeadline(c, TimePoint::max());
  c.wait = Conn::Wait::kWorker;
  int expected = c.served ? kIdle : kNew;
  if (!c.phase.compare_exchange_strong(expected, kActive)) return CloseConn(c);
  // While the worker has it, only a hang-up is reported.
  Arm(c, Poller::kPeerClosed | Poller::kOneShot);
  srv_.Dispatch(conns_[c.id]);
}

void Reactor::Keep(Conn& c) {
  c.wait = Conn::Wait::kHead;
  if (c.buf.size() == 0) {
    if (srv_.shuttingDown.load()) return CloseConn(c);
    SetDeadline(c, DeadlineAfter(srv_.idleWait));
  } else {
    // The start of the next request came with the last one.
    SetDeadline(c,
                srv_.headTimeout > Duration::zero() ? c.requestStart + srv_.headTimeout : TimePoint::max());
  }
  Enqueue(c, idle_);
  Arm(c, kWaitRead);
  if (c.io->HasBuffered()) ReadHead(c);
}

void Reactor::Refuse(Conn& c, int code, const std::string& why) {
  srv_.log(fmt::format("http: refused a request from {}: {}", c.stream->RemoteAddr(), why));
  std::string text = RefusalText(code);
  IoWait wait;
  // The answer is a courtesy: the connection closes either way.
  c.io->TryWrite(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), wait)
      .IgnoreError();
  StartLinger(c);
}

void Reactor::StartLinger(Conn& c) {
  // Our side ends; what the client still sends is read and dropped for a
  // moment, so that it sees the answer rather than a reset.
  c.wait = Conn::Wait::kLinger;
  c.stream->CloseWrite();
  c.buf.clear();
  c.buf.shrink_to_fit();
  Enqueue(c, lingering_);
  SetDeadline(c, DeadlineAfter(kLinger));
  Arm(c, kWaitRead);
}

void Reactor::Discard(Conn& c) {
  for (size_t taken = 0; taken < kReadPerTurn;) {
    IoWait wait;
    auto n = c.io->TryRead(scratch_, wait);
    if (!n || (*n == 0 && wait == IoWait::kNone)) return CloseConn(c);
    if (*n == 0) return Arm(c, InterestFor(wait));
    taken += *n;
  }
  Arm(c, kWaitRead);
}

// --- bookkeeping

void Reactor::Arm(Conn& c, uint32_t interest) {
  if (auto s = poller_->Modify(c.io->Fd(), c.id, interest); !s) CloseConn(c);
}

void Reactor::Enqueue(Conn& c, std::list<Conn*>& q) {
  Dequeue(c);
  c.queuePos = q.insert(q.end(), &c);
  c.queue = &q;
}

void Reactor::Dequeue(Conn& c) {
  if (!c.queue) return;
  c.queue->erase(c.queuePos);
  c.queue = nullptr;
}

void Reactor::SetDeadline(Conn& c, TimePoint t) {
  if (c.deadline != TimePoint::max()) deadlines_.erase({c.deadline, &c});
  c.deadline = t;
  if (t != TimePoint::max()) deadlines_.insert({t, &c});
}

void Reactor::CloseConn(Conn& c) {
  Dequeue(c);
  SetDeadline(c, TimePoint::max());
  auto it = conns_.find(c.id);
  if (it == conns_.end()) return;
  std::shared_ptr<Conn> keep = std::move(it->second);
  conns_.erase(it);
  if (c.io) poller_->Remove(c.io->Fd());
  c.phase = kClosed;
  srv_.Unregister(c);
  roomFreed_ = true;
  // `keep` may be the last reference: the stream ends in order (a TLS
  // close_notify) and closes its descriptor here, after it left the poller.
}

void Reactor::CloseListener(ListenerState& l, Status result) {
  if (l.done) return;
  poller_->Remove(l.ln.Fd());
  l.ln.Close();
  std::lock_guard g(srv_.mu);
  l.done = true;
  l.result = std::move(result);
  srv_.cv.notify_all();
}

void Reactor::Sweep(TimePoint now) {
  for (auto& [key, l] : listeners_) CloseListener(*l, Fail(ErrServerClosed));
  listeners_.clear();
  std::vector<Conn*> gone;
  bool all = srv_.closed.load();
  for (Conn* c : idle_)
    if (all || c->buf.size() == 0) gone.push_back(c);
  for (Conn* c : fresh_)
    if (all || (c->buf.size() == 0 && now - c->created > kStaleNew)) gone.push_back(c);
  if (all) gone.insert(gone.end(), lingering_.begin(), lingering_.end());
  for (Conn* c : gone) CloseConn(*c);
}

}  // namespace tavik::http
