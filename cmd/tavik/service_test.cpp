/*
 * Checks unit text, systemctl handling, the start and stop of the agent's thread, and the
 * signal-driven run loops. Unit files go to a temporary directory and commands to a fake runner
 * that records them, so no real service is touched. Agents are small lambdas that report through
 * StartResult and then wait, fail or hang as the case needs. The exit hook is replaced by one that
 * records the code, so the test process survives. The run loops are driven by real signals sent to
 * this process, with a local socket standing in for systemd's.
 */
#include "cmd/tavik/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include "base/file.h"

#include "cmd/tavik/cli.h"
#include "cmd/tavik/testutil.h"

using namespace std::chrono_literals;

namespace tavik::cmd {
namespace {

using testing::FakeRunner;
using testing::TempDir;

ServiceConfig sample() {
  ServiceConfig sc;
  sc.executable = "/usr/local/bin/tavik";
  sc.arguments = {"--config", "/var/lib/tavik/config.yaml", "run"};
  return sc;
}

// Compares the complete text, so a changed, missing or reordered setting shows up here.
TEST(SystemdUnit, CarriesTheServiceSettings) {
  auto unit = SystemdUnit(sample());
  ASSERT_TRUE(unit) << unit.error().Message();
  EXPECT_EQ(
      *unit,
      "[Unit]\n"
      "Description=Verschlüsselte Backups bei Freund:innen – Hintergrunddienst mit lokaler Weboberfläche.\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart=\"/usr/local/bin/tavik\" \"--config\" \"/var/lib/tavik/config.yaml\" \"run\"\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "TimeoutStopSec=20\n"
      "LimitNOFILE=65536\n"
      "\n[Install]\n"
      "WantedBy=multi-user.target\n");
}

TEST(SystemdUnit, PathsCannotChangeTheUnit) {
  ServiceConfig sc = sample();
  // Covers each escaped character at once: quotes and the backslash gain a backslash, % and $ are
  // doubled.
  sc.arguments[1] = "/srv/my \"data\"/100%/$HOME\\x.yaml";
  auto unit = SystemdUnit(sc);
  ASSERT_TRUE(unit);
  EXPECT_NE(unit->find("\"--config\" \"/srv/my \\\"data\\\"/100%%/$$HOME\\\\x.yaml\" \"run\""),
            std::string::npos)
      << *unit;

  // Were the line break accepted, the rest would become a directive of its own. The error shows it
  // as \n, so the message stays on one line.
  sc.arguments[1] = "/srv/x.yaml\nExecStartPre=/bin/evil";
  auto refused = SystemdUnit(sc);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "\"/srv/x.yaml\\nExecStartPre=/bin/evil\" cannot stand in a unit file");
}

// Each test gets its own directory and runner. make() passes on the runner the fixture holds at
// that moment, so a replacement has to be set before calling it.
struct SystemdFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::string unitPath = (dir.path() / "tavik.service").string();

  std::unique_ptr<ServiceManager> make(bool underSystemd = false) {
    // Setting underSystemd explicitly keeps the result independent of how the tests themselves
    // were started.
    auto m = NewSystemdService(
        sample(), {.unitDir = dir.path().string(), .runner = runner, .underSystemd = underSystemd});
    EXPECT_TRUE(m) << m.error().Message();
    return std::move(*m);
  }
};

TEST_F(SystemdFixture, InstallAndUninstall) {
  auto svc = make();
  ASSERT_TRUE(svc->Install());
  EXPECT_TRUE(std::filesystem::exists(unitPath));
  // Masking with perms::all leaves just the mode bits to compare with 0644.
  EXPECT_EQ(std::filesystem::status(unitPath).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  // The second attempt stops at the existing file and runs no systemctl, which the list of
  // commands below confirms.
  auto again = svc->Install();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "unit file already exists: " + unitPath);
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(svc->Stop());
  ASSERT_TRUE(svc->Uninstall());
  EXPECT_FALSE(std::filesystem::exists(unitPath));
  // The order matters: reload before enable, and disable before the final reload.
  EXPECT_EQ(runner->Lines(), (std::vector<std::string>{
                                 "systemctl daemon-reload",
                                 "systemctl enable tavik.service",
                                 "systemctl start tavik.service",
                                 "systemctl stop tavik.service",
                                 "systemctl disable tavik.service",
                                 "systemctl daemon-reload",
                             }));
  // The unit file is gone, so this fails before any command runs.
  auto gone = svc->Uninstall();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrNotInstalled));
}

TEST_F(SystemdFixture, StateFromSystemctl) {
  auto svc = make();
  // No unit file exists yet, so State answers without asking systemctl.
  auto missing = svc->State();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotInstalled));
  // State only looks at whether the file exists; its content does not matter here.
  ASSERT_TRUE(WriteFileAtomic(unitPath, "[Unit]\n"));
  struct Case {
    std::string output;
    int exit;
    ServiceStatus want;
  };
  // Every state but active comes with exit code 3, so these cases also cover reading the word from
  // a failed command.
  for (const Case& c : std::vector<Case>{{"active\n", 0, ServiceStatus::kRunning},
                                         {"inactive\n", 3, ServiceStatus::kStopped},
                                         {"failed\n", 3, ServiceStatus::kStopped},
                                         {"activating\n", 3, ServiceStatus::kUnknown},
                                         {"deactivating\n", 3, ServiceStatus::kUnknown}}) {
    auto r = std::make_shared<FakeRunner>();
    r->On("systemctl is-active tavik.service", {c.output, c.exit});
    // Set before make(), which hands the runner to the new manager.
    runner = r;
    auto state = make()->State();
    ASSERT_TRUE(state) << c.output;
    EXPECT_EQ(*state, c.want) << c.output;
  }
  // systemctl that cannot reach systemd at all.
  auto r = std::make_shared<FakeRunner>();
  // The output matches no known state word and the command failed, so State has to return the
  // command's own error.
  r->On("systemctl is-active",
        {"System has not been booted with systemd as init system (PID 1). Can't operate.\n", 1});
  runner = r;
  auto broken = make()->State();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(),
            "systemctl: exit status 1: System has not been booted with systemd as init system (PID 1). Can't "
            "operate.\n");
}

TEST_F(SystemdFixture, SystemctlFailuresComeBackWithTheirOutput) {
  // The failure is passed through with the exit code and the output, which is what the user needs
  // to see.
  runner->On("systemctl start", {"Failed to start tavik.service: Unit not found.\n", 5});
  auto st = make()->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "systemctl: exit status 5: Failed to start tavik.service: Unit not found.\n");
  // Interactive is the opposite of the underSystemd option.
  EXPECT_TRUE(make(false)->Interactive());
  EXPECT_FALSE(make(true)->Interactive());
}

// ---- program ----

struct ProgramFixture : ::testing::Test {
  // Filled from the test's thread and from the agent's thread, hence guarded by mu and read
  // through logged().
  std::vector<std::string> sysLog;
  std::mutex mu;
  // -1 means the exit hook was not called. It is atomic because some tests read it without the
  // lock.
  std::atomic<int> exitCode{-1};

  // Waits until the program ends the process (or gives up after `d`).
  int waitForExit(std::chrono::milliseconds d) {
    // The exit code is set on the agent's thread, so a test has to wait for it. On a timeout the
    // result is still -1.
    std::unique_lock lock(mu);
    exitCv.wait_for(lock, d, [&] { return exitCode != -1; });
    return exitCode;
  }
  std::condition_variable exitCv;

  std::unique_ptr<program> make(AgentRunner run, std::chrono::milliseconds startTimeout = 5s,
                                std::chrono::milliseconds stopTimeout = 5s) {
    auto p = std::make_unique<program>(
        "/c.yaml", std::move(run),
        program::Options{.startTimeout = startTimeout, .stopTimeout = stopTimeout, .exit = [this](int code) {
                           std::lock_guard lock(mu);
                           exitCode = code;
                           exitCv.notify_all();
                         }});
    p->SetSystemLog([this](std::string_view t) {
      std::lock_guard lock(mu);
      sysLog.emplace_back(t);
    });
    return p;
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(mu);
    return sysLog;
  }
};

// An agent that starts, runs until cancelled, and returns `result` then.
AgentRunner agentUntilCancelled(Status result = Ok()) {
  return
      [result](const Context& ctx, const std::string& path, bool echo, std::shared_ptr<StartResult> started) {
        // Also checks what program passes on: its configuration path and no echo to stderr.
        EXPECT_EQ(path, "/c.yaml");
        EXPECT_FALSE(echo);
        // Start blocks until this value arrives, so it has to come before the wait.
        started->Put(Ok());
        ctx.Wait();
        return result;
      };
}

TEST_F(ProgramFixture, StartsAndStops) {
  auto p = make(agentUntilCancelled());
  // cancel_ is still empty at this point, which Stop answers with Ok.
  EXPECT_TRUE(p->Stop()) << "stop before start is fine";
  ASSERT_TRUE(p->Start());
  EXPECT_TRUE(p->Running());
  ASSERT_TRUE(p->Stop());
  // An agent that ends after being cancelled must neither log an error nor end the process.
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(exitCode, -1);
}

TEST_F(ProgramFixture, FailedStartIsReportedAndReturned) {
  auto p = make([](const Context&, const std::string&, bool, std::shared_ptr<StartResult> started) -> Status {
    Error e("listen on 127.0.0.1:7420: address already in use");
    // The agent both reports the failure and returns it. Start logs the reported one; the thread
    // ignores the returned one because running was never set, so exactly one entry appears.
    started->Put(Fail(e));
    return Fail(e);
  });
  auto st = p->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "listen on 127.0.0.1:7420: address already in use");
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "Tavik konnte nicht starten: listen on 127.0.0.1:7420: address already in use"}));
  EXPECT_FALSE(p->Running());
  // The thread has still to be collected after a failed start; Stop finds it finished and joins
  // it.
  EXPECT_TRUE(p->Stop());
  EXPECT_EQ(exitCode, -1);
}

TEST_F(ProgramFixture, StartThatTakesTooLongFailsWithoutCancelling) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto p = make(
      [cancelled](const Context& ctx, const std::string&, bool, std::shared_ptr<StartResult>) -> Status {
        // Never reports a start, so Start runs into its 100 ms limit. The agent itself goes on
        // until it is cancelled.
        ctx.Wait();
        cancelled->store(true);
        return Ok();
      },
      100ms);
  auto st = p->Start();
  ASSERT_FALSE(st);
  // The text is fixed and does not follow the configured limit.
  EXPECT_EQ(st.error().Message(), "agent did not start within 30s");
  EXPECT_EQ(logged(),
            (std::vector<std::string>{"Tavik konnte nicht starten: Zeitüberschreitung nach 30 Sekunden"}));
  // Giving up on the start leaves the agent's context alone; only Stop cancels it.
  EXPECT_FALSE(cancelled->load());
  EXPECT_TRUE(p->Stop());
  // Reliable without waiting, since Stop returned Ok only after the agent's function had ended.
  EXPECT_TRUE(cancelled->load());
}

TEST_F(ProgramFixture, UnexpectedEndAfterStartEndsTheProcess) {
  auto p = make([](const Context&, const std::string&, bool, std::shared_ptr<StartResult> started) -> Status {
    started->Put(Ok());
    // Gives Start time to set the running flag, without which the failure would count as a failed
    // start and not end the process.
    std::this_thread::sleep_for(20ms);
    return Fail("server stopped unexpectedly: boom");
  });
  ASSERT_TRUE(p->Start());
  EXPECT_EQ(waitForExit(2s), 1);
  // The log entry is written before the exit hook is called, so it is there once the code has been
  // seen.
  EXPECT_EQ(logged(),
            (std::vector<std::string>{"Tavik wurde unerwartet beendet: server stopped unexpectedly: boom"}));
}

TEST_F(ProgramFixture, StopThatTakesTooLong) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto p = make(
      [release](const Context& ctx, const std::string&, bool,
                std::shared_ptr<StartResult> started) -> Status {
        started->Put(Ok());
        ctx.Wait();
        // Blocks for as long as the value is false, so this agent outlasts its cancellation.
        release->wait(false);
        return Ok();
      },
      5s, 100ms);
  ASSERT_TRUE(p->Start());
  // The agent is cancelled but still held back, so Stop gives up after 100 ms.
  auto st = p->Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "agent did not stop within 15s");
  // Lets the thread finish. The flag is shared, so it stays valid even if the thread is detached
  // and ends after the test body.
  release->store(true);
  release->notify_all();
}

TEST(StartResult, FirstValueWinsAndNobodyBlocks) {
  StartResult r;
  EXPECT_FALSE(r.WaitFor(1ms).has_value());
  r.Put(Fail("first"));
  // A second value must neither replace the first nor block.
  r.Put(Ok());
  // A zero wait still returns a value that is already stored.
  auto v = r.WaitFor(0s);
  ASSERT_TRUE(v.has_value());
  ASSERT_FALSE(*v);
  EXPECT_EQ(v->error().Message(), "first");
}

}  // namespace
}  // namespace tavik::cmd

namespace tavik::cmd {
namespace {

// Readiness goes to the socket systemd names in NOTIFY_SOCKET; the stop comes
// as SIGTERM.
TEST(SystemdRun, ReportsReadyAndStopsOnSigterm) {
  TempDir dir;
  std::string sockPath = (dir.path() / "notify").string();
  // With datagrams each sd_notify call arrives as one message, so one recv reads exactly one
  // state.
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sockPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::setenv("NOTIFY_SOCKET", sockPath.c_str(), 1);

  // Records the order of the calls; both succeed, so Run can go through to its end.
  struct Hooks : ServiceHooks {
    std::vector<std::string> calls;
    Status Start() override {
      calls.push_back("start");
      return Ok();
    }
    Status Stop() override {
      calls.push_back("stop");
      return Ok();
    }
  } hooks;
  std::vector<std::string> notes;
  // Plays systemd's part: waits for readiness, asks for the stop, then waits for the second
  // message. Sending SIGTERM only after READY=1 matters, because by then Run has its signal
  // context; earlier the signal would end the test process.
  std::thread systemd([&] {
    char buf[256];
    ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    // A failed recv gives an empty note, so the comparison at the end fails instead of reading an
    // unfilled buffer.
    notes.emplace_back(buf, n > 0 ? static_cast<size_t>(n) : 0);
    ::kill(::getpid(), SIGTERM);
    n = ::recv(sock, buf, sizeof buf, 0);
    notes.emplace_back(buf, n > 0 ? static_cast<size_t>(n) : 0);
  });
  auto svc = NewSystemdService(
      sample(),
      {.unitDir = dir.path().string(), .runner = std::make_shared<FakeRunner>(), .underSystemd = true});
  ASSERT_TRUE(svc);
  EXPECT_FALSE((*svc)->Interactive());
  ASSERT_TRUE((*svc)->Run(hooks));
  // notes is written by the other thread without a lock and may be read only after the join.
  systemd.join();
  ::unsetenv("NOTIFY_SOCKET");
  ::close(sock);
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(notes, (std::vector<std::string>{"READY=1", "STOPPING=1"}));
}

TEST(SystemdRun, AFailedStartEndsTheRun) {
  struct Hooks : ServiceHooks {
    Status Start() override { return Fail("agent did not start within 30s"); }
    // Must not be reached: its text differs from the start error, so the comparison below would
    // reveal it.
    Status Stop() override { return Fail("not expected"); }
  } hooks;
  // No unit directory is set because Run neither reads nor writes the unit file.
  auto svc = NewSystemdService(sample(), {.runner = std::make_shared<FakeRunner>(), .underSystemd = true});
  ASSERT_TRUE(svc);
  auto st = (*svc)->Run(hooks);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "agent did not start within 30s");
}

TEST(Foreground, InterruptEndsTheAgentsContext) {
  auto sawEcho = std::make_shared<std::atomic<bool>>(false);
  std::thread user([] {
    // Gives runForeground time to take over SIGINT, whose default action would end the test
    // process.
    std::this_thread::sleep_for(50ms);
    ::kill(::getpid(), SIGINT);
  });
  Status st = runForeground("/c.yaml",
                            [sawEcho](const Context& ctx, const std::string&, bool echo,
                                      std::shared_ptr<StartResult> started) -> Status {
                              // In the foreground the agent is asked to echo to stderr, unlike
                              // under the service object.
                              sawEcho->store(echo);
                              started->Put(Ok());
                              // The 10 s limit turns a lost interrupt into a failed test instead
                              // of an endless wait.
                              if (!ctx.WaitFor(10s)) return Fail("not interrupted");
                              return Ok();
                            });
  user.join();
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(sawEcho->load());
}

}  // namespace
}  // namespace tavik::cmd
