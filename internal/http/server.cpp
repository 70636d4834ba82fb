// The server's life: connections registered and counted, worker threads,
// Serve / ServeConn / Shutdown / Close. The reactor is in
// server_reactor.cpp, the serving of requests in server_request.cpp.
#include <system_error>

#include "http/server_impl.h"

namespace tavik::http {

namespace {
constexpr auto kWorkerIdle = std::chrono::seconds(10);  // an idle worker thread ends after this

// Durations of zero or less mean no limit and are skipped: {0, 30s, 10s} gives 10s, while all
// zeros give zero, again no limit.
Duration Smallest(std::initializer_list<Duration> ds) {
  Duration out{};
  for (Duration d : ds)
    if (d > Duration::zero() && (out == Duration::zero() || d < out)) out = d;
  return out;
}
}  // namespace

// --- Conn

void Conn::Abort() {
  std::lock_guard l(mu_);
  stream->Close();
  if (cancel_) cancel_();
}

void Conn::HungUp() {
  std::lock_guard l(mu_);
  hungUp_ = true;
  if (watching_ && cancel_) cancel_();
}

void Conn::Begin(CancelFunc cancel, bool watch) {
  std::lock_guard l(mu_);
  cancel_ = std::move(cancel);
  watching_ = watch;
  // CloseAll sets the phase before it calls Abort. If Abort ran first and found no cancel_,
  // kClosed is seen here; if Begin ran first, Abort finds cancel_. Either way the request is
  // cancelled.
  if (phase.load() == kClosed || (watch && hungUp_)) cancel_();
}

void Conn::Watch() {
  std::lock_guard l(mu_);
  watching_ = true;
  if (hungUp_ && cancel_) cancel_();
}

void Conn::End() {
  std::lock_guard l(mu_);
  cancel_ = nullptr;
  watching_ = false;
}

// --- ErrorLog

void ErrorLog::operator()(const std::string& msg) {
  if (!sink_) return;
  std::string out;
  {
    std::lock_guard l(mu_);
    auto now = std::chrono::steady_clock::now();
    // A window opens with the first message a second or more after the last one opened. Of 8
    // messages in one window 5 pass and 3 are counted; the next window's first message reports
    // those 3.
    if (now - window_ >= std::chrono::seconds(1)) {
      window_ = now;
      inWindow_ = 0;
    }
    if (inWindow_ >= kBurst) {
      ++suppressed_;
      return;
    }
    ++inWindow_;
    out = msg;
    if (suppressed_ > 0) {
      out += fmt::format(" ({} similar messages suppressed)", suppressed_);
      suppressed_ = 0;
    }
  }
  // Called after the lock is released, so a slow sink does not hold up other threads; it may
  // therefore be called from several at once.
  sink_(out);
}

// --- ConnectionBudget

namespace {
std::atomic<size_t> descriptorsInUse{0};
}

bool ConnectionBudget::Full() {
  size_t limit = DescriptorLimit();
  size_t reserve = std::max<size_t>(64, limit / 8);
  // With a limit of 1024 the reserve is 128, so the budget is full at 896. The reserve is added
  // rather than subtracted, since limit - reserve would wrap for a limit below 64.
  return descriptorsInUse.load() + reserve >= limit;
}
void ConnectionBudget::Take() { descriptorsInUse.fetch_add(1); }
void ConnectionBudget::Give() { descriptorsInUse.fetch_sub(1); }

// --- Server::Impl

Server::Impl::Impl(Handler h, ServerOptions o)
    : handler(std::move(h)),
      opts(std::move(o)),
      headLimit(std::min<size_t>(opts.maxHeaderBytes, UINT32_MAX - 2 * kHeadSlack) + kHeadSlack),
      log(opts.errorLog),
      headTimeout(opts.readHeaderTimeout > Duration::zero() ? opts.readHeaderTimeout : opts.readTimeout),
      idleWait(opts.idleTimeout > Duration::zero() ? opts.idleTimeout : opts.readTimeout),
      handshakeTimeout(Smallest({opts.readHeaderTimeout, opts.readTimeout, opts.writeTimeout})) {}

Server::Impl::~Impl() = default;

Status Server::Impl::EnsureReactor() {
  std::lock_guard l(mu);
  if (reactor) return Ok();
  TAVIK_ASSIGN(auto poller, NewPoller());
  reactor = std::make_unique<Reactor>(*this, std::move(poller));
  reactor->Start();
  return Ok();
}

Status Server::Impl::Register(const std::shared_ptr<Conn>& c) {
  std::lock_guard l(mu);
  // Checked under the same lock as the insert. CloseAll sets its flags and copies conns under mu,
  // so a connection is either refused here or part of that copy.
  if (shuttingDown.load() || closed.load()) return Fail(ErrServerClosed);
  c->id = nextId++;
  conns.emplace(c->id, c);
  open.fetch_add(1);
  if (c->countsDescriptor) ConnectionBudget::Take();
  return Ok();
}

void Server::Impl::Unregister(Conn& c) {
  std::lock_guard l(mu);
  if (conns.erase(c.id) == 0) return;
  open.fetch_sub(1);
  if (c.countsDescriptor) ConnectionBudget::Give();
  cv.notify_all();
}

bool Server::Impl::StartThread(std::function<void()> fn) {
  // mu is held until the handle is stored, so a thread that finishes at once still waits and then
  // finds its own entry.
  std::lock_guard l(mu);
  uint64_t id = nextThread++;
  try {
    threads.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                      fn();
                      std::lock_guard l(mu);
                      auto it = threads.find(id);
                      if (it != threads.end()) {
                        // A thread cannot join itself, and destroying a joinable std::thread ends
                        // the process, so the handle is parked for JoinFinished.
                        finished.push_back(std::move(it->second));
                        threads.erase(it);
                      }
                      cv.notify_all();
                    }));
  } catch (const std::system_error& e) {
    threads.erase(id);
    log(fmt::format("http: start a thread: {}", e.what()));
    return false;
  }
  return true;
}

void Server::Impl::JoinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard l(mu);
    done.swap(finished);
  }
  for (auto& t : done)
    if (t.joinable()) t.join();
}

void Server::Impl::Dispatch(std::shared_ptr<Conn> c) {
  {
    std::lock_guard l(workMu);
    ready.push_back(std::move(c));
    // A notified worker counts as waiting until it has the lock back, hence the comparison with
    // the queue length. With one waiting worker, a second connection queued right after the first
    // makes 1 >= 2 false and gets a new thread.
    if (waitingWorkers >= ready.size()) {
      workCv.notify_one();
      return;
    }
    ++workers;
  }
  // When no thread starts, the connection stays in ready for a running worker or for RetryWorkers.
  if (!StartThread([this] { WorkerLoop(); })) {
    std::lock_guard l(workMu);
    --workers;
  }
}

void Server::Impl::RetryWorkers() {
  {
    std::lock_guard l(workMu);
    if (ready.empty() || workers > 0) return;
    ++workers;
  }
  if (!StartThread([this] { WorkerLoop(); })) {
    std::lock_guard l(workMu);
    --workers;
  }
}

void Server::Impl::WorkerLoop() {
  for (;;) {
    std::shared_ptr<Conn> c;
    {
      std::unique_lock l(workMu);
      ++waitingWorkers;
      bool woken = workCv.wait_for(l, kWorkerIdle, [&] { return stopWorkers || !ready.empty(); });
      --waitingWorkers;
      // The queue is tested before the stop flag, so connections still queued at a stop are served
      // before the worker ends.
      if (ready.empty()) {
        if (stopWorkers || !woken) {
          --workers;
          return;
        }
        continue;
      }
      c = std::move(ready.front());
      ready.pop_front();
    }
    // Stays kClose when serving throws. An exception leaving this thread would end the process,
    // hence both catches below.
    After a = After::kClose;
    try {
      a = ServeRequests(*c);
    } catch (const std::exception& e) {
      log(fmt::format("http: connection from {} failed: {}", c->stream->RemoteAddr(), e.what()));
    } catch (...) {
      log(fmt::format("http: connection from {} failed", c->stream->RemoteAddr()));
    }
    reactor->Return(std::move(c), a);
  }
}

void Server::Impl::StopThreads() {
  {
    std::lock_guard l(workMu);
    stopWorkers = true;
  }
  workCv.notify_all();
  {
    // Waits for connection threads as well as workers. The reactor is taken down only afterwards,
    // since WorkerLoop hands its connections back to it.
    std::unique_lock l(mu);
    cv.wait(l, [&] { return threads.empty(); });
  }
  JoinFinished();
  std::unique_ptr<Reactor> r;
  {
    std::lock_guard l(mu);
    r = std::move(reactor);
  }
  if (r) r->Stop();
}

void Server::Impl::CloseIdleThreads() {
  std::lock_guard l(mu);
  auto now = std::chrono::steady_clock::now();
  for (auto& [id, c] : conns) {
    if (c->io) continue;  // the reactor closes its own
    int p = c->phase.load();
    bool stale = p == kNew && now - c->created > kStaleNew;
    // A request may have begun since the load. The exchange then fails and the connection is left
    // to finish.
    if ((p == kIdle || stale) && c->phase.compare_exchange_strong(p, kClosed)) c->Abort();
  }
}

void Server::Impl::CloseAll() {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard l(mu);
    closed = true;
    shuttingDown = true;
    for (auto& [id, c] : conns) all.push_back(c);
    if (reactor) reactor->Wake();
    cv.notify_all();
  }
  for (auto& c : all) {
    c->phase = kClosed;
    c->Abort();
  }
}

// --- Server

Server::Server(Handler handler, ServerOptions opts)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(opts))) {}

Server::~Server() {
  // CloseAll only starts the end. Connections still need the reactor and the threads to get
  // unregistered, so StopThreads comes after the wait.
  impl_->CloseAll();
  {
    std::unique_lock l(impl_->mu);
    impl_->cv.wait(l, [&] { return impl_->conns.empty() && impl_->serving == 0; });
  }
  impl_->StopThreads();
}

Status Server::Serve(const Context& ctx, Listener ln) {
  auto impl = impl_;
  if (!ln.Valid()) return Fail(Error("http: Serve without a listener"));
  {
    std::lock_guard l(impl->mu);
    // Tested and counted under one lock, so Shutdown cannot see serving at 0 while a Serve is
    // slipping in.
    if (impl->shuttingDown.load() || impl->closed) return Fail(ErrServerClosed);
    impl->serving++;
  }
  // Its destructor covers each return from here on. It locks mu itself, which works because l
  // below is declared later and so released first.
  struct Done {
    Impl& impl;
    ~Done() {
      std::lock_guard l(impl.mu);
      impl.serving--;
      impl.cv.notify_all();
    }
  } done{*impl};
  TAVIK_TRY(impl->EnsureReactor());
  auto state = std::make_shared<ListenerState>();
  state->ln = std::move(ln);
  state->ctx = ctx;
  impl->reactor->AddListener(state);
  std::unique_lock l(impl->mu);
  impl->cv.wait(l, [&] { return state->done; });
  return state->result;
}

Status Server::ServeConn(const Context& ctx, std::unique_ptr<Stream> stream) {
  auto impl = impl_;
  if (!stream) return Fail(Error("http: ServeConn without a stream"));
  if (impl->shuttingDown.load()) return Fail(ErrServerClosed);
  TAVIK_TRY(impl->EnsureReactor());
  auto c = std::make_shared<Conn>(impl->headLimit);
  c->stream = std::move(stream);
  c->io = dynamic_cast<ReactorIo*>(c->stream.get());
  c->countsDescriptor = c->io != nullptr;
  c->ctx = ctx;
  if (impl->opts.connContext) c->ctx = impl->opts.connContext(c->ctx, *c->stream);
  TAVIK_TRY(impl->Register(c));
  if (c->io) {
    impl->reactor->AddConn(std::move(c));
    return Ok();
  }
  // Captures a raw pointer: a shared one could be the last, destroying Impl from within its own
  // thread. The Server destructor waits for the threads, which keeps the pointer valid.
  bool started = impl->StartThread([impl = impl.get(), c] {
    impl->ServeThread(c);
    impl->Unregister(*c);
  });
  if (!started) {
    impl->Unregister(*c);
    return Fail(Error("http: no thread for the connection"));
  }
  return Ok();
}

Status Server::Shutdown(const Context& ctx) {
  auto impl = impl_;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard l(impl->mu);
    bool first = !impl->shuttingDown.exchange(true);
    // Only the first call gets the hooks. They are copied so that they run without mu and may
    // themselves call RegisterOnShutdown.
    if (first) hooks = impl->onShutdown;
    if (impl->reactor) impl->reactor->Wake();
  }
  for (auto& h : hooks) h();
  for (;;) {
    impl->CloseIdleThreads();
    {
      std::unique_lock l(impl->mu);
      if (impl->conns.empty() && impl->serving == 0) return Ok();
      // A new connection turns stale merely by time passing, with no notification, so the scan
      // repeats about every 20 ms.
      impl->cv.wait_for(l, std::chrono::milliseconds(20));
    }
    if (ctx.Done()) {
      impl->CloseAll();
      return Fail(ctx.Cause());
    }
  }
}

void Server::Close() {
  auto impl = impl_;
  impl->CloseAll();
  std::unique_lock l(impl->mu);
  // Waits for the Serve calls only; connections may still be registered when this returns.
  impl->cv.wait(l, [&] { return impl->serving == 0; });
}

void Server::RegisterOnShutdown(std::function<void()> fn) {
  std::lock_guard l(impl_->mu);
  impl_->onShutdown.push_back(std::move(fn));
}

size_t Server::OpenConnections() const { return impl_->open.load(); }

}  // namespace tavik::http
