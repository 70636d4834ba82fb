/*
 * Builds a whole agent on the loopback interface for tests, with its own identity, database,
 * hosting store and engine in a temporary folder. The listener is bound before the agent is made,
 * because the agent needs its port, and serving starts after, because it needs the agent's
 * handler. A device answers peers as soon as it is built, while its own ticks and discovery run
 * between Start and Stop. Each group of threads has a cancel function that must be called before
 * they are joined. Setup errors that are checked abort the process.
 */
#include "core/testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/hostport.h"
#include "coordclient/coordclient.h"
#include "secrets/secrets.h"

namespace tavik::core::testing {
namespace fs = std::filesystem;

namespace {

// Secrets are sealed with a machine key; the tests keep theirs in a folder of
// their own instead of the system's.
void useTestMachineKey() {
  // One folder serves all devices of the process. It is declared before set, whose initialiser
  // uses its path.
  static const testutil::TempDir keys;
  // A static initialiser runs once, so later devices do not set the variable again.
  static const bool set = [] {
    ::setenv("TAVIK_MACHINE_KEY_FILE", (keys.path() / "machine.key").c_str(), 1);
    return true;
  }();
  (void)set;
}

}  // namespace

int freeUdpPort() { return testutil::FreeLoopbackPort(SOCK_DGRAM); }

Device::Device(std::string n, DeviceOptions opts) : name(std::move(n)) {
  // Comes first, so that the variable is in place before any part that might seal a secret.
  useTestMachineKey();
  const Context ctx = Context::Background();
  logs = std::make_shared<CapturingSink>();
  Logger log(logs, tavik::Level::kDebug);
  id = *identity::Identity::Generate();
  auto opened = store::Open(ctx, dir.path() / "agent.db");
  if (!opened) std::abort();
  db = *opened;
  if (!db->EnsureDevice(
          ctx,
          {.id = id.ID(), .publicKey = Bytes(id.publicKey.begin(), id.publicKey.end()), .displayName = name}))
    std::abort();
  events = std::make_shared<core::Events>(db, log);
  // The hosting store has a clock apart from the one in opts.agent, so a test can move the grace
  // period on without touching the agent's schedule.
  hostStore = std::make_shared<host::Store>(dir.path() / "Tavik", host::kDefaultGrace, opts.hostClock);
  const std::string dataDir = dir.path().string();
  // The passphrase is read when the engine asks for it, so one stored after construction can still
  // be found. The lambda holds a copy of the path, not the device.
  engine = std::make_shared<engine::Engine>(
      dir.path(), name, [dataDir] { return ReadPassphrase(dataDir); }, log);
  auto made = transport::NewLAN(id, BuddyAuthorizer(db), log);
  if (!made) std::abort();
  lan = *made;
  // Lets pairing requests in from devices that are not buddies yet; otherwise two new devices
  // could not pair.
  lan->allowUnpaired = pairing::IsRequest;
  // Port 0 lets the system choose a free port. The address it returns is kept for peers and for
  // listening again in Serve.
  auto bound = lan->Listen(ctx, "127.0.0.1:0");
  if (!bound) std::abort();
  address = *bound;
  const int port = *ParsePort(SplitHostPort(address)->port);

  if (opts.discoveryPort > 0) {
    discovery::ServiceOptions dopts{.interval = 200ms};
    for (int p : opts.discoveryTargets)
      dopts.targets.push_back(*discovery::ResolveUdpAddr("127.0.0.1:" + std::to_string(p)));
    disc = std::make_shared<discovery::Service>(id, name, port, log, dopts);
    if (!disc->Listen(ctx, "127.0.0.1:" + std::to_string(opts.discoveryPort))) std::abort();
  }
  std::shared_ptr<transport::Transport> agentTransport = lan;
  if (opts.internet) {
    auto node = transport::NewP2P(id, BuddyAuthorizer(db), {"/ip4/127.0.0.1/tcp/0"}, {}, true, log);
    if (!node) std::abort();
    p2p = *node;
    agentTransport = std::make_shared<transport::Multi>(lan, p2p);
  }
  // Takes the place of the transport chosen above, Multi included, and gets the LAN transport to
  // build on.
  if (opts.transport) agentTransport = opts.transport(lan);
  std::shared_ptr<coordclient::Client> coord;
  if (!opts.coordinatorURL.empty()) {
    auto c = coordclient::Client::New(opts.coordinatorURL, id);
    if (!c) std::abort();
    coord = *c;
  }
  agent = Agent::New({.store = db,
                      .events = events,
                      .engine = engine,
                      .host = hostStore,
                      .transport = agentTransport,
                      .discovery = disc,
                      .identity = id,
                      .deviceName = name,
                      .peerPort = port,
                      .dataDir = dataDir,
                      .log = log,
                      .coord = coord,
                      .version = "v0.9.0",
                      .healthCfg = config::Default().health},
                     opts.agent);
  if (disc) {
    // The agent is given disc, so a strong pointer back to the agent would form a cycle and keep
    // both alive.
    disc->onPeer = [w = std::weak_ptr(agent)](const discovery::Peer& p) {
      if (auto a = w.lock()) a->PeerDiscovered(p);
    };
  }

  Serve();
  if (p2p) {
    auto [ictx, cancel] = WithCancel(Context::Background());
    stopInternet_ = cancel;
    servingInternet_ =
        std::thread([t = p2p, h = agent->PeerHandler(), ictx] { t->Serve(ictx, h).IgnoreError(); });
  }
}

// The first call uses the listener bound by the constructor; later ones reopen it. StopServing
// must come between two calls, since assigning to a thread that is still joinable terminates the
// process.
void Device::Serve() {
  if (stopServing_) {
    // The listener closed with the last serve: open it again where it was.
    auto bound = lan->Listen(Context::Background(), address);
    if (!bound) std::abort();
  }
  auto [sctx, cancel] = WithCancel(Context::Background());
  stopServing_ = cancel;
  serving_ = std::thread([l = lan, h = agent->PeerHandler(), sctx] { l->Serve(sctx, h).IgnoreError(); });
}

// The loops stop first so that no tick starts new work, then LAN serving ends, and then background
// runs get up to 60 s to finish before the internet side is closed.
Device::~Device() {
  Stop();
  StopServing();
  agent->WaitIdle(60s);
  if (stopInternet_) stopInternet_();
  if (servingInternet_.joinable()) servingInternet_.join();
  if (p2p) p2p->Close();
}

// Leaves stopServing_ set, which is how Serve knows that it has to listen again. The joinable
// check lets the destructor repeat the call.
void Device::StopServing() {
  if (stopServing_) stopServing_();
  if (serving_.joinable()) serving_.join();
}

// Needs a Stop before it is called again: stopLoop_ holds one cancel function, and the earlier
// threads could then no longer be told to end.
void Device::Start() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  stopLoop_ = cancel;
  loop_.emplace_back([a = agent, ctx] { a->Run(ctx); });
  if (disc) loop_.emplace_back([d = disc, ctx] { d->Run(ctx); });
}

void Device::Stop() {
  if (stopLoop_) stopLoop_();
  for (auto& t : loop_) t.join();
  // Emptied so that the destructor's own Stop finds no thread to join twice.
  loop_.clear();
}

// Has an effect only if this agent runs on a Multi transport and the other device has its internet
// side; otherwise it returns silently.
void Device::KnowInternetAddrs(const Device& other) const {
  auto m = std::dynamic_pointer_cast<transport::Multi>(agent->transport);
  if (!m || !other.p2p) return;
  m->AddPeerAddrs(other.id.publicKey, other.p2p->ListenAddrs());
}

AddBuddyRequest Device::BuddyRequest(const Device& other, int64_t quota) const {
  return {.name = other.name, .code = other.Code(), .address = other.address, .quotaBytes = quota};
}

// An unknown buddy, or a failed read, gives an empty record instead of an error.
store::Buddy Device::BuddyOf(const Device& other) const {
  auto b = db->BuddyByID(Context::Background(), other.ID());
  return b ? *b : store::Buddy{};
}

// Searches at most 500 events and turns their order round, so that back() is the latest match. A
// failed read looks the same as no match.
std::vector<store::Event> Device::Events(std::string_view message) const {
  std::vector<store::Event> out;
  auto all = db->ListEvents(Context::Background(), 0, 500);
  if (!all) return out;
  for (auto it = all->rbegin(); it != all->rend(); ++it) {
    if (it->message == message) out.push_back(*it);
  }
  return out;
}

std::vector<store::Run> Device::Runs() const {
  auto runs = db->ListRuns(Context::Background(), 200);
  if (!runs) return {};
  std::reverse(runs->begin(), runs->end());
  return *runs;
}

// Checks about every 20 ms against the steady clock, so a FakeClock has no influence on the limit.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check catches a condition that came true during the final sleep, and gives a limit of
  // zero one try.
  return cond();
}

}  // namespace tavik::core::testing
