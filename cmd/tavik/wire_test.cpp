/*
 * Runs the whole agent inside the test process, on loopback ports and in a temporary directory,
 * and judges it from outside: by its HTTP answers, by which ports accept, and by its log file and
 * database. The fixture writes the configuration, starts the agent on a thread and hands back a
 * handle holding the start result, the cancel function and the final status. A test settles its
 * configuration first, starts, and waits for the start result. Stopping joins the thread, so
 * checks made after it see a finished agent.
 */
#include "cmd/tavik/wire.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/crypto.h"
#include "base/format.h"
#include "cmd/tavik-coordinator/process.h"
#include "cmd/tavik/testutil.h"
#include "core/agent.h"
#include "http/http.h"
#include "store/store.h"
#include "transport/transport.h"

using namespace std::chrono_literals;

namespace tavik::cmd {
namespace {

using testing::freePort;
using testing::TempDir;

// As the program does in main: a hang-up during a write is an error, not a signal.
const bool kIgnoreSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Tells whether something listens on the loopback port by connecting to it. The kernel completes
// the connection even if nobody calls accept, so a bare listener counts too; without a listener
// the connect is refused.
bool accepting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Keeps the file's order, so positions can be compared as times. A missing file gives an empty
// list, a record without msg an empty text, and a line that is not JSON makes parse throw.
std::vector<std::string> logMessages(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line).value("msg", ""));
  return out;
}

struct AgentFixture : ::testing::Test {
  TempDir dir;
  int apiPort = freePort(), peerPort = freePort();
  std::string cfgPath;

  void SetUp() override { writeConfig("peer:\n  p2pPort: 0\n"); }

  void writeConfig(const std::string& extra) {
    std::string text =
        fmt::format("dataDir: {}\nserver:\n  listen: 127.0.0.1:{}\n", dir.path().string(), apiPort);
    // peer.listen goes into the peer section the extra text may open.
    if (extra.find("peer:") != std::string::npos) {
      // The listen line goes right behind "peer:\n", which is six characters, because a second
      // peer section would repeat a YAML key. "peer:\n  p2pPort: 0\n" becomes peer, listen,
      // p2pPort, so the extra text must have "peer:" alone on its line.
      text += std::string(extra).insert(extra.find("peer:") + 6,
                                        fmt::format("  listen: 127.0.0.1:{}\n", peerPort));
    } else {
      text += fmt::format("peer:\n  listen: 127.0.0.1:{}\n", peerPort) + extra;
    }
    // No test talks to the default coordinator out on the internet.
    if (extra.find("coordinator:") == std::string::npos) text += "coordinator:\n  url: ''\n";
    cfgPath = dir.Write("config.yaml", text);
  }

  // Starts runAgent on a thread; returns once the start result is there.
  struct Running {
    std::thread thread;
    CancelFunc cancel;
    // Shared with the thread, so the handle can be moved while the agent still has to write to
    // both.
    std::shared_ptr<StartResult> started = std::make_shared<StartResult>();
    std::shared_ptr<Status> result = std::make_shared<Status>(Ok());
    // The join comes before the read: the thread writes the status as its last act, and the join
    // makes that write visible here. One call per handle, since joining a thread twice throws.
    Status Stop() {
      cancel();
      thread.join();
      return *result;
    }
  };
  // Does not wait for the agent; the caller waits on started. The thread gets its own copy of the
  // path, so a later change of cfgPath does not race with it.
  Running start(AgentHook onAgent = nullptr) {
    Running r;
    auto [ctx, cancel] = WithCancel(Context::Background());
    r.cancel = cancel;
    r.thread = std::thread([ctx, path = cfgPath, started = r.started, result = r.result, onAgent] {
      *result = runAgentWithHook(ctx, path, false, started, onAgent);
    });
    return r;
  }
};

TEST_F(AgentFixture, StartsServesHealthAndStopsInOrder) {
  auto r = start();
  auto st = r.started->WaitFor(30s);
  ASSERT_TRUE(st.has_value()) << "no start result";
  ASSERT_TRUE(*st) << st->error().Message();

  http::Client client;
  auto resp = client.Get(Context::Background(), fmt::format("http://127.0.0.1:{}/api/v1/health", apiPort));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(*resp->ReadAll(1024), "{\"ok\":true,\"version\":\"v0.9.0\"}\n");
  resp->Close();
  client.CloseIdleConnections();
  EXPECT_TRUE(accepting(peerPort));

  ASSERT_TRUE(r.Stop());
  EXPECT_FALSE(accepting(apiPort));
  EXPECT_FALSE(accepting(peerPort));

  auto msgs = logMessages(dir.path() / "logs" / "agent.log");
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "internet connections disabled"), 0) << "p2pPort 0";
  // Index of the first record with this text, or msgs.size() when there is none. Because "agent
  // stopped" must lie below the size, the two comparisons after it also prove that the other
  // records exist.
  auto at = [&](const std::string& m) { return std::find(msgs.begin(), msgs.end(), m) - msgs.begin(); };
  ASSERT_LT(at("agent stopped"), static_cast<long>(msgs.size()));
  EXPECT_LT(at("peer listener started"), at("agent started"));
  EXPECT_LT(at("agent started"), at("agent stopped"));

  auto db = store::Open(Context::Background(), dir.path() / "agent.db");
  ASSERT_TRUE(db);
  auto events = (*db)->ListEvents(Context::Background(), 0, 10);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].message, "agent_stopped");  // newest first
  EXPECT_EQ((*events)[1].message, "agent_started");
  EXPECT_EQ((*events)[1].category, "agent");
  (*db)->Close().IgnoreError();
}

TEST_F(AgentFixture, ServesTheInterfaceAndTheAPIAndEndsStreamsWhenStopping) {
  auto r = start();
  auto st = r.started->WaitFor(30s);
  ASSERT_TRUE(st.has_value() && *st);
  const std::string base = fmt::format("http://127.0.0.1:{}", apiPort);
  http::Client client;
  auto get = [&](const std::string& path, http::Header h = {}) {
    auto resp = client.Do(Context::Background(), {.url = base + path, .header = std::move(h)});
    EXPECT_TRUE(resp) << resp.error().Message();
    std::pair<int, std::string> out{resp->status, resp->ReadAll(1 << 20).value_or("")};
    out.first = resp->status;
    return out;
  };
  // The compiled-in interface, or the fallback page of a build without one.
  auto [code, page] = get("/settings");
  EXPECT_EQ(code, 200);
  EXPECT_NE(page.find("<title>Tavik</title>"), std::string::npos) << page.substr(0, 200);
  // The guards are in front of the API.
  http::Header foreign;
  foreign.Set("Host", fmt::format("evil.example:{}", apiPort));
  // The same route answered 200 in the test above, so 421 shows that the Host check comes before
  // it. The 401 is a route that wants a session.
  EXPECT_EQ(get("/api/v1/health", foreign).first, 421);
  EXPECT_EQ(get("/api/v1/status").first, 401);
  // Sign-in reaches the agent's account operations: without a coordinator
  // they say so.
  auto login = client.PostJSON(Context::Background(), base + "/api/v1/auth/login",
                               R"({"email":"a@b.c","password":"x"})");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 409);
  EXPECT_NE(login->ReadAll(4096).value_or("").find("\"no_coordinator\""), std::string::npos);

  // An open event stream does not hold up the stop. Its session is made
  // in the agent's own database.
  auto db = store::Open(Context::Background(), dir.path() / "agent.db");
  ASSERT_TRUE(db);
  // Signing in needs a coordinator, so the session is written by hand. The store gets the hash
  // while the cookie carries the token itself, 43 characters long like those of NewToken.
  const std::string token(43, 'T');
  ASSERT_TRUE((*db)->CreateSession(Context::Background(), Sha256(token), "csrf", std::chrono::hours(1)));
  (*db)->Close().IgnoreError();
  http::Header h;
  h.Set("Accept", "text/event-stream");
  h.Set("Cookie", "tavik_session=" + token);
  auto stream = client.Do(Context::Background(), {.url = base + "/api/v1/events", .header = h});
  ASSERT_TRUE(stream);
  ASSERT_EQ(stream->status, 200);
  // The stream is open and unread at this point. A stop that waited for the client to hang up
  // would not return, as the client does so only later.
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(r.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
  // The stop has to finish the response body properly: what is left of it must still be readable
  // without an error.
  auto rest = stream->ReadAll(1 << 20);
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_TRUE(rest->starts_with("retry: 5000\n\n")) << *rest;
}

TEST_F(AgentFixture, SignsInAtTheConfiguredCoordinator) {
  coordtest::Coordinator coord;
  ASSERT_TRUE(coord.Ready());
  // Replaces the file from SetUp, and has to come before start(). As this text names a
  // coordinator, writeConfig adds no section of its own.
  writeConfig("peer:\n  p2pPort: 0\ncoordinator:\n  url: " + coord.url() + "\n");
  auto r = start();
  auto st = r.started->WaitFor(30s);
  ASSERT_TRUE(st.has_value() && *st);
  const std::string base = fmt::format("http://127.0.0.1:{}/api/v1", apiPort);
  http::Client client;
  auto post = [&](const std::string& path, const std::string& body) {
    auto resp = client.PostJSON(Context::Background(), base + path, body);
    EXPECT_TRUE(resp) << resp.error().Message();
    return std::pair{resp->status, resp->header.Get("Set-Cookie")};
  };
  const std::string creds = R"({"email":"anna@example.org","password":"correct horse battery"})";
  EXPECT_EQ(post("/auth/signup", creds).first, 202);
  ASSERT_TRUE(coord.Confirm("anna@example.org"));
  auto [status, cookie] = post("/auth/login", creds);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(cookie.starts_with("tavik_session=")) << cookie;
  ASSERT_TRUE(r.Stop());
  auto db = store::Open(Context::Background(), dir.path() / "agent.db");
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->SettingOr(Context::Background(), "account_email", "").value_or(""), "anna@example.org");
  (*db)->Close().IgnoreError();
}

TEST_F(AgentFixture, StartFailuresLeaveNothingListening) {
  struct Case {
    std::string name;
    std::function<void(AgentFixture&)> arrange;
    std::function<std::string(AgentFixture&)> want;  // the start of the error text
  };
  // Holds a port for the cases that need it taken. The lambdas fill it by reference, and it must
  // stay filled until the start has failed.
  std::optional<http::Listener> blocker;
  for (const Case& c : std::vector<Case>{
           {"API address in use",
            [&](AgentFixture& f) { blocker = *http::Listen(fmt::format("127.0.0.1:{}", f.apiPort)); },
            [](AgentFixture& f) {
              return fmt::format(
                  "listen on 127.0.0.1:{}: listen tcp 127.0.0.1:{}: bind: address already in use", f.apiPort,
                  f.apiPort);
            }},
           {"LAN port in use",
            [&](AgentFixture& f) { blocker = *http::Listen(fmt::format("127.0.0.1:{}", f.peerPort)); },
            [](AgentFixture&) { return std::string("peer listener: "); }},
           {"invalid configuration", [](AgentFixture& f) { f.writeConfig("log:\n  level: LOUD\n"); },
            [](AgentFixture&) {
              return std::string("load config: log.level must be debug, info, warn or error, got \"LOUD\"");
            }},
           {"data directory that cannot be made",
            [](AgentFixture& f) {
              // A regular file stands where a parent directory is needed, so mkdir below it fails
              // whatever rights the test runs with.
              f.dir.Write("plain", "x");
              f.cfgPath =
                  f.dir.Write("config.yaml", fmt::format("dataDir: {}/plain/data\n", f.dir.path().string()));
            },
            [](AgentFixture&) { return std::string("logging: create log dir: mkdir "); }},
       }) {
    SCOPED_TRACE(c.name);
    // gtest calls SetUp once per test, not per case. It is repeated because a case can leave its
    // own configuration behind, as the one with level LOUD does.
    SetUp();
    blocker.reset();
    c.arrange(*this);
    auto r = start();
    auto st = r.started->WaitFor(30s);
    Status result = r.Stop();
    ASSERT_TRUE(st.has_value());
    ASSERT_FALSE(*st);
    ASSERT_FALSE(result);
    EXPECT_EQ(st->error().Message(), result.error().Message());
    // The system's error text may come capitalised.
    EXPECT_TRUE(AsciiLower(result.error().Message()).starts_with(AsciiLower(c.want(*this))))
        << result.error().Message();
    // Released before the checks, since accepting() would otherwise reach the blocker and report
    // the port as open.
    blocker.reset();
    EXPECT_FALSE(accepting(apiPort));
    EXPECT_FALSE(accepting(peerPort));
  }
}

TEST_F(AgentFixture, InternetPortStartsThePeerNodeAndABusyOneOnlyWarns) {
  int p2pPort = freePort();
  writeConfig(fmt::format("peer:\n  p2pPort: {}\n", p2pPort));
  {
    // Kept beyond the run, so that a closed port is owed to the stop and not to the agent's
    // destructor. The end of the block drops it before the second start.
    std::shared_ptr<core::Agent> agent;
    // The hook runs on the agent's thread before the start result is given, so the pointer is read
    // only after WaitFor has returned.
    auto r = start([&](const std::shared_ptr<core::Agent>& a) { agent = a; });
    auto st = r.started->WaitFor(30s);
    ASSERT_TRUE(st.has_value() && *st);
    EXPECT_TRUE(accepting(p2pPort));
    // The internet transport ends under the running agent: a warning, and the
    // agent serves on.
    auto multi = std::dynamic_pointer_cast<transport::Multi>(agent->transport);
    ASSERT_TRUE(multi && multi->Internet());
    multi->Internet()->Close();
    const auto logFile = dir.path() / "logs" / "agent.log";
    auto stoppedWarnings = [&] {
      auto msgs = logMessages(logFile);
      return std::count(msgs.begin(), msgs.end(), "internet transport stopped");
    };
    // Polls up to 200 times 20 ms, 4 s in all, because the warning is logged by another thread.
    for (int i = 0; i < 200 && stoppedWarnings() == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(stoppedWarnings(), 1);
    // Gives a mistaken shutdown time to show before the health request.
    std::this_thread::sleep_for(200ms);
    http::Client client;
    auto resp = client.Get(Context::Background(), fmt::format("http://127.0.0.1:{}/api/v1/health", apiPort));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    resp->Close();
    client.CloseIdleConnections();
    EXPECT_TRUE(accepting(peerPort));

    ASSERT_TRUE(r.Stop());
    EXPECT_FALSE(accepting(p2pPort));  // also while the agent object lives on
    auto msgs = logMessages(logFile);
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "internet transport started"), 1);
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "internet connections disabled"), 0);
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "agent stopped"), 1);
  }
  // The port taken by someone else: the agent runs without the internet.
  auto blocker = http::Listen(fmt::format("0.0.0.0:{}", p2pPort));
  ASSERT_TRUE(blocker);
  auto r = start();
  auto st = r.started->WaitFor(30s);
  ASSERT_TRUE(st.has_value() && *st);
  ASSERT_TRUE(r.Stop());
  auto msgs = logMessages(dir.path() / "logs" / "agent.log");
  // The first run logged no such record, as checked above, so the one counted here belongs to this
  // run.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "internet connections disabled"), 1);
}

// A host name is taken whole; without one, "0123456789abcdef" is cut to "012345" behind the
// prefix.
TEST(DeviceName, HostNameOrDeviceID) {
  EXPECT_EQ(deviceName("laptop", "0123456789abcdef"), "laptop");
  EXPECT_EQ(deviceName("", "0123456789abcdef"), "tavik-012345");
}

}  // namespace
}  // namespace tavik::cmd
