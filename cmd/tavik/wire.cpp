/*
 * Builds one agent from its configuration file and runs it until the parent context ends or a
 * server stops. The public entry points wrap runAgentImpl, which opens the log and the database,
 * lets buildPeerStack assemble the transports and the core agent, and then starts the servers,
 * discovery and session cleanup as background threads through Tasks. It blocks on ServerErrors,
 * where the API and LAN servers report their end. Each cleanup step is registered in Defers as
 * soon as its resource exists, so an early return releases what was set up by then.
 */
#include "cmd/tavik/wire.h"

#include <unistd.h>

#include <climits>
#include <deque>
#include <filesystem>

#include "api/api.h"
#include "base/hostport.h"
#include "config/config.h"
#include "coordclient/coordclient.h"
#include "core/agent.h"
#include "core/events.h"
#include "discovery/discovery.h"
#include "engine/engine.h"
#include "host/host.h"
#include "http/http.h"
#include "identity/identity.h"
#include "logging/logging.h"
#include "pairing/pairing.h"
#include "store/store.h"
#include "transport/transport.h"
#include "web/web.h"

namespace tavik::cmd {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs actions in reverse order of registration when the scope ends.
class Defers {
 public:
  ~Defers() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }
  void add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> fns_;
};

// Background tasks that can be waited for with a limit; a task that outlives
// the wait keeps running on what it holds shared.
class Tasks {
 public:
  void go(std::function<void()> fn) {
    {
      // Counted here and not in the new thread, or waitFor could see zero before the thread has
      // started.
      std::lock_guard lock(s_->mu);
      ++s_->running;
    }
    // The thread is detached and holds its own reference to the state, so a task that outlasts the
    // wait can still count itself down after the Tasks object is gone.
    std::thread([s = s_, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(s->mu);
      if (--s->running == 0) s->cv.notify_all();
    }).detach();
  }
  // True once no task is running, at once if there was none; false if the time runs out first.
  bool waitFor(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, d, [&] { return s_->running == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// The results of the API and LAN servers (room for both, so neither blocks).
class ServerErrors {
 public:
  void put(Status st) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(st));
    }
    cv_.notify_all();
  }
  void wake() {
    // The context is not guarded by mu_, so the lock is what keeps the notification from falling
    // between a waiter's check of ctx.Done() and its going to sleep, where it would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // Waits for a result or the end of ctx; the result if one came.
  std::optional<Status> wait(const Context& ctx) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || ctx.Done(); });
    // An empty queue means the context ended. A result that arrived together with that end is
    // still returned.
    if (items_.empty()) return std::nullopt;
    Status st = std::move(items_.front());
    items_.pop_front();
    return st;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Status> items_;
};

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf) != 0) return "";
  // A name cut to the buffer size may come back without a terminator.
  buf[HOST_NAME_MAX] = '\0';
  return buf;
}

// The handler is served on both transports, and the agent's own Multi transport refers to the same
// lan and p2p objects.
struct PeerStack {
  std::shared_ptr<core::Agent> agent;
  std::shared_ptr<transport::LAN> lan;
  std::shared_ptr<transport::P2P> p2p;  // absent without an internet port
  http::Handler handler;
};

// Assembles everything the agent needs for its peers, without listening on the LAN yet. A bad
// device key, peer address, coordinator client or LAN setup fails the start, while a failing
// internet transport is only logged and leaves p2p null.
Result<PeerStack> buildPeerStack(const Context& ctx, const std::shared_ptr<store::Store>& db,
                                 const std::shared_ptr<core::Events>& events, const Logger& log,
                                 const config::Config& cfg) {
  TAVIK_ASSIGN(auto id, identity::LoadOrCreate(fs::path(cfg.dataDir) / "secrets" / "device.key"));
  const std::string deviceID = id.ID();
  const std::string name = deviceName(hostName(), deviceID);
  TAVIK_TRY(db->EnsureDevice(ctx, store::Device{.id = deviceID,
                                                .publicKey = Bytes(id.publicKey.begin(), id.publicKey.end()),
                                                .displayName = name}));
  TAVIK_ASSIGN_WRAP(auto hp, SplitHostPort(cfg.peer.listen), "peer.listen");
  const int peerPort = ParsePort(hp.port).value_or(0);

  // Stays null without a configured URL; the agent is then built without a coordinator.
  std::shared_ptr<coordclient::Client> coord;
  if (!cfg.coordinator.url.empty()) {
    TAVIK_ASSIGN(coord, coordclient::Client::New(cfg.coordinator.url, id));
  }

  TAVIK_ASSIGN(auto location, db->SettingOr(ctx, core::kHostingLocation, cfg.dataDir));
  auto hostStore = std::make_shared<host::Store>(fs::path(location) / "Tavik", host::kDefaultGrace);
  // The passphrase is read whenever the callback is called, not here, so one set after the start
  // is found too. The lambda copies dataDir because cfg belongs to the caller.
  auto engine = std::make_shared<engine::Engine>(
      cfg.dataDir, name, [dataDir = cfg.dataDir] { return core::ReadPassphrase(dataDir); }, log);

  const transport::Authorizer authorize = core::BuddyAuthorizer(db);
  PeerStack ps;
  TAVIK_ASSIGN(ps.lan, transport::NewLAN(id, authorize, log));
  ps.lan->allowUnpaired = pairing::IsRequest;
  if (cfg.peer.p2pPort > 0) {
    auto p2p = transport::NewP2P(id, authorize, transport::DefaultP2PListen(cfg.peer.p2pPort),
                                 cfg.peer.relays, false, log);
    if (p2p) {
      ps.p2p = *p2p;
    } else {
      log.Warn("internet connections disabled", {{"err", p2p.error()}});
    }
  }
  auto disc = std::make_shared<discovery::Service>(id, name, peerPort, log);

  ps.agent = core::Agent::New({.store = db,
                               .events = events,
                               .engine = engine,
                               .host = hostStore,
                               .transport = std::make_shared<transport::Multi>(ps.lan, ps.p2p),
                               .discovery = disc,
                               .identity = id,
                               .deviceName = name,
                               .peerPort = peerPort,
                               .dataDir = cfg.dataDir,
                               .log = log,
                               .coord = coord,
                               .version = std::string(kVersion),
                               .healthCfg = cfg.health});
  // The agent owns the discovery service, so a strong pointer in this callback would form a cycle
  // and neither would be freed. A peer found after the agent is gone is ignored.
  disc->onPeer = [agent = std::weak_ptr(ps.agent)](const discovery::Peer& p) {
    if (auto a = agent.lock()) a->PeerDiscovered(p);
  };
  ps.handler = ps.agent->PeerHandler();
  return ps;
}

// The first deletion comes an hour after the start, then one every hour until ctx ends. A failure
// is logged and tried again in the next round; one caused by the shutdown itself is not logged.
void cleanupSessions(const Context& ctx, const std::shared_ptr<store::Store>& db, const Logger& log) {
  while (!ctx.WaitFor(1h)) {
    auto n = db->DeleteExpiredSessions(ctx);
    if (!n && !ctx.Done()) log.Warn("cleanup expired sessions", {{"err", n.error()}});
  }
}

// Returns Ok only when the parent context has ended; a failed setup or a server that stops by
// itself gives an error. started is called once, after both listeners are bound, and not at all if
// setup fails.
Status runAgentImpl(const Context& parent, const std::string& cfgPath, bool echo,
                    const std::function<void()>& started, const AgentHook& onAgent) {
  config::Config cfg;
  TAVIK_TRY_WRAP(config::Load(cfgPath, cfg), "load config");

  Tasks tasks;  // outlives the deferred steps, which wait for it
  Defers defers;
  TAVIK_ASSIGN_WRAP(auto logOut,
                    logging::New(cfg.log.level, cfg.log.file, cfg.log.maxSizeMB, cfg.log.maxBackups,
                                 cfg.log.maxAgeDays, echo),
                    "logging");
  // At exit: a log file that does not close has nowhere left to report to.
  defers.add([close = logOut.close] { close().IgnoreError(); });
  const Logger log = logOut.logger;

  TAVIK_ASSIGN_WRAP(auto db, store::Open(parent, fs::path(cfg.dataDir) / "agent.db"), "open database");
  defers.add([db] { db->Close().IgnoreError(); });  // SQLite recovers from the journal

  // Every task runs under ctx; it ends, and the tasks get a moment to finish,
  // before the database and the log file close.
  auto taskCtx = WithCancel(parent);
  const Context ctx = taskCtx.first;
  const CancelFunc cancelTasks = taskCtx.second;
  // Defers runs backwards: the internet transport closes first, then this step cancels the tasks
  // and waits up to 6 seconds, then the database closes and the log last. The reference to tasks
  // holds because tasks is declared before defers and so destroyed after it.
  defers.add([cancelTasks, &tasks] {
    cancelTasks();
    tasks.waitFor(6s);
  });

  auto events = std::make_shared<core::Events>(db, log);
  TAVIK_ASSIGN_WRAP(PeerStack peers, buildPeerStack(ctx, db, events, log, cfg), "peer setup");
  peers.agent->FailDanglingRuns(ctx);  // before any request can start a run
  if (onAgent) onAgent(peers.agent);

  std::shared_ptr<const web::FS> ui;
  if (auto dist = web::Dist(); dist) {
    ui = *dist;
  } else {
    log.Warn("web UI not embedded", {{"err", dist.error()}});
  }
  TAVIK_ASSIGN_WRAP(auto apiServer,
                    api::New({.store = db,
                              .events = events,
                              .health = cfg.health,
                              .sessionTTL = cfg.server.sessionTTL,
                              .listen = cfg.server.listen,
                              .ui = ui,
                              .log = log,
                              .version = std::string(kVersion),
                              .agent = peers.agent,
                              .coordinatorURL = cfg.coordinator.url,
                              .login = api::AgentLogin(peers.agent)}),
                    "api");
  auto httpServer = std::make_shared<http::Server>(
      [apiServer](http::Request& r, http::ResponseWriter& w) { apiServer->ServeHTTP(r, w); },
      http::ServerOptions{.readHeaderTimeout = 10s,
                          .readTimeout = 30s,
                          .writeTimeout = 60s,
                          .idleTimeout = 120s,
                          .errorLog = http::ErrorLogTo(log, Level::kWarn)});
  // Open event streams end at once when shutting down begins.
  httpServer->RegisterOnShutdown([apiServer] { apiServer->EndStreams(); });

  // Both listeners are opened before any server task starts, so a port already in use fails the
  // start instead of surfacing later as a stopped server.
  auto apiLn = http::Listen(cfg.server.listen);
  if (!apiLn) {
    return Fail(
        Error::Wrapped(fmt::format("listen on {}: {}", cfg.server.listen, apiLn.error()), apiLn.error()));
  }
  auto lanAddr = peers.lan->Listen(ctx, cfg.peer.listen);
  if (!lanAddr) {
    // No task owns the API listener yet and no deferred step covers it, so it is closed by hand.
    apiLn->Close();
    return Fail(Wrap(lanAddr.error(), "peer listener"));
  }

  auto serverErrs = std::make_shared<ServerErrors>();
  // std::function needs a copyable closure, so the listener that is moved on into Serve travels in
  // a shared_ptr. The server runs without ctx's cancellation because it is ended by Shutdown or
  // Close below, which lets requests in progress finish.
  tasks.go([httpServer, serverErrs, ln = std::make_shared<http::Listener>(std::move(*apiLn)), ctx] {
    serverErrs->put(httpServer->Serve(WithoutCancel(ctx), std::move(*ln)));
  });
  tasks.go([lan = peers.lan, handler = peers.handler, serverErrs, ctx] {
    serverErrs->put(lan->Serve(ctx, handler));
  });
  if (peers.p2p) {
    defers.add([p2p = peers.p2p] { p2p->Close(); });
    // The agent goes on without the internet transport when its serving ends.
    tasks.go([p2p = peers.p2p, handler = peers.handler, ctx, log] {
      if (auto st = p2p->Serve(ctx, handler); !st)
        log.Warn("internet transport stopped", {{"err", st.error()}});
    });
    auto announce = peers.p2p->Announce();
    log.Info("internet transport started", {{"peerID", announce.peerID},
                                            {"port", cfg.peer.p2pPort},
                                            {"addrs", fmt::format("{}", fmt::join(announce.addrs, " "))}});
  }

  tasks.go([agent = peers.agent, ctx] { agent->Run(ctx); });
  // Discovery is optional: if its socket cannot be opened, the agent runs on without it.
  if (auto udp = peers.agent->discovery->Listen(ctx, cfg.peer.listen); !udp) {
    log.Warn("local network discovery disabled", {{"err", udp.error()}});
  } else {
    tasks.go([disc = peers.agent->discovery, ctx] { disc->Run(ctx); });
  }

  log.Info("peer listener started", {{"addr", *lanAddr}, {"device", peers.agent->identity.ID()}});
  log.Info("agent started", {{"version", kVersion}, {"ui", "http://" + cfg.server.listen}});
  if (auto st = events->Record(ctx, store::Severity::kInfo, "agent", "agent_started"); !st) {
    log.Warn("record event", {{"err", st.error()}});
  }
  started();
  tasks.go([ctx, db, log] { cleanupSessions(ctx, db, log); });

  // The wait below sleeps on a condition variable that knows nothing of the context, so the
  // parent's end has to wake it.
  auto wake = parent.OnDone([serverErrs] { serverErrs->wake(); });
  std::optional<Status> stopped = serverErrs->wait(parent);
  // The parent's end also cancels ctx and with it the LAN server, whose result may arrive first.
  // Checking the parent again keeps that case an orderly stop and not an error.
  if (!stopped || parent.Done()) {
    // The parent is already cancelled here, so recording the event and shutting down need a
    // context detached from it. Both share the 10 seconds; if Shutdown fails, the server is closed
    // outright.
    auto [sctx, release] = WithTimeout(WithoutCancel(parent), 10s);
    ScopedCancel releaseShutdown(release);
    if (auto st = events->Record(sctx, store::Severity::kInfo, "agent", "agent_stopped"); !st) {
      log.Warn("record event", {{"err", st.error()}});
    }
    if (!httpServer->Shutdown(sctx)) httpServer->Close();
    log.Info("agent stopped");
    return Ok();
  }
  // With the parent still running, a server that ends is a failure even if it reported success.
  Error cause = stopped->has_value() ? Error("server ended without an error") : stopped->error();
  httpServer->Close();
  return Fail(Wrap(cause, "server stopped unexpectedly"));
}

}  // namespace

// With an empty host name, an ID starting "abcdef12" gives "tavik-abcdef".
std::string deviceName(const std::string& hostName, const std::string& deviceID) {
  if (!hostName.empty()) return hostName;
  return "tavik-" + deviceID.substr(0, 6);
}

Status runAgent(const Context& ctx, const std::string& cfgPath, bool echo,
                std::shared_ptr<StartResult> started) {
  return runAgentWithHook(ctx, cfgPath, echo, std::move(started), nullptr);
}

// Puts exactly one result into started, if given: Ok once the agent is up, or the error if it
// fails before that. An error after the start shows only in the return value. onAgent may be
// empty; otherwise it gets the agent before any server runs.
Status runAgentWithHook(const Context& ctx, const std::string& cfgPath, bool echo,
                        std::shared_ptr<StartResult> started, const AgentHook& onAgent) {
  bool marked = false;
  Status st = runAgentImpl(
      ctx, cfgPath, echo,
      [&] {
        marked = true;
        if (started) started->Put(Ok());
      },
      onAgent);
  if (!marked && started) started->Put(st);
  return st;
}

}  // namespace tavik::cmd
