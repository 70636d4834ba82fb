/*
 * Most of these tests drive the command line in process: a Harness fills Deps with fakes, Run
 * passes an argument list to cmd::run, and the test compares exit code, stdout and stderr. The
 * fakes append to one vector owned by the Harness, so the order of calls across service manager,
 * firewall, agent, sign-in and folder picker can be checked as a single list. The lambdas read the
 * Harness fields when they are called, so a test sets its answers before Run. The last test calls
 * runLogin directly with its own environment lookup.
 */
#include "cmd/tavik/cli.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cmd/tavik/login.h"
#include "cmd/tavik/testutil.h"

namespace tavik::cmd {
namespace {

using testing::TempDir;

// The Harness puts this into Deps, so no test depends on config::DefaultConfigFile(). kUsage
// spells the same path out, so the two have to change together.
const std::string kDefaultConfig = "/var/lib/tavik/config.yaml";

// Compared byte for byte, alone and as the tail of the usage errors. The hidden pick-folder
// command must not appear in it.
const std::string kUsage =
    "Tavik Agent v0.9.0\n\nVerwendung:\n"
    "  tavik [--config DATEI] run        Agent starten (Vordergrund oder als Dienst)\n"
    "  tavik [--config DATEI] install    Als Systemdienst installieren\n"
    "  tavik uninstall                   Systemdienst entfernen\n"
    "  tavik [--config DATEI] status     Status von Dienst und Weboberfläche\n"
    "  tavik [--config DATEI] login      Gerät mit deinem Konto verbinden (auch ohne Bildschirm)\n"
    "  tavik version                     Version anzeigen\n\nOptionen:\n"
    "  -config string\n"
    "    \tPfad zur Konfigurationsdatei (YAML) (default \"/var/lib/tavik/config.yaml\")\n";

// The service manager as the commands see it; every call is logged.
struct FakeService final : ServiceManager {
  // Refers to Harness::calls, because the command under test owns the fake and destroys it before
  // the test looks at the log.
  std::vector<std::string>& calls;
  // The answer of each call. All succeed unless setupService replaces one.
  Status install = Ok(), uninstall = Ok(), start = Ok(), stop = Ok(), run = Ok();
  Result<ServiceStatus> state = ServiceStatus::kRunning;
  // Decides how the run command works: true starts the agent directly, false goes through Run of
  // the service manager.
  bool interactive = true;

  explicit FakeService(std::vector<std::string>& c) : calls(c) {}
  Status Install() override { return log("install", install); }
  Status Uninstall() override { return log("uninstall", uninstall); }
  Status Start() override { return log("start", start); }
  Status Stop() override { return log("stop", stop); }
  // Logs by itself because log() can only pass on a Status.
  Result<ServiceStatus> State() override {
    calls.push_back("state");
    return state;
  }
  // Leaves no entry, so the expected call lists don't show this query.
  bool Interactive() const override { return interactive; }
  // Ignores the hooks, so no agent starts and the log shows just "run".
  Status Run(ServiceHooks&) override { return log("run", run); }
  void LogError(std::string_view text) override { calls.push_back("log " + std::string(text)); }
  // Records the call before answering, so a call that fails is in the log too.
  Status log(const std::string& what, const Status& st) {
    calls.push_back(what);
    return st;
  }
};

struct FakeFirewall final : Firewall {
  std::vector<std::string>& calls;
  Status addResult = Ok();
  explicit FakeFirewall(std::vector<std::string>& c) : calls(c) {}
  std::string_view Name() const override { return "fake"; }
  // Flattens the rule into one comparable line, for example "fw add Tavik (Buddies im Heimnetz)
  // TCP 7500 local /usr/bin/tavik".
  Status Add(const FirewallRule& r, const std::string& program) override {
    calls.push_back(fmt::format("fw add {} {} {} {} {}", r.spec.name, r.spec.protocol, r.port,
                                r.localSubnetOnly ? "local" : "any", program));
    return addResult;
  }
  // Always fails, as if no rule had ever been set. Install and uninstall must carry on past this
  // error without reporting it.
  Status Remove(const RuleSpec& spec) override {
    calls.push_back(fmt::format("fw remove {}", spec.name));
    return Fail(Errorf("no rule named {}", spec.name));
  }
};

struct Outcome {
  int code;
  std::string out, err;
};

// The lambdas in deps capture this, so a Harness has to stay where it was built: a copy would
// still log into the original.
struct Harness {
  TempDir dir;
  std::vector<std::string> calls;
  // Runs on every new FakeService before the command gets it. The service is created inside
  // cmd::run, so this is the test's way to reach it.
  std::function<void(FakeService&)> setupService = [](FakeService&) {};
  Status firewallAdd = Ok();
  // With false the factory answers nullptr, which in Deps means that the system has no firewall.
  bool haveFirewall = true;
  Result<int> probeAnswer = 200;
  // The URL of the latest probe; it stays empty when a command never probes.
  std::string probedURL;
  std::map<std::string, std::string> env;
  Deps deps;

  Harness() {
    // The commands see just this map through deps.env, so variables set on the test machine don't
    // get in that way.
    env["TAVIK_DATA_DIR"] = dir.path().string();
    deps.defaultConfigFile = kDefaultConfig;
    deps.newServiceManager = [this](const ServiceConfig& sc) -> Result<std::unique_ptr<ServiceManager>> {
      std::string args;
      for (const auto& a : sc.arguments) args += " " + a;
      // Logs the arguments the service would be started with, for example "new Tavik --config
      // /c.yaml run".
      calls.push_back("new " + sc.name + args);
      auto s = std::make_unique<FakeService>(calls);
      setupService(*s);
      return std::unique_ptr<ServiceManager>(std::move(s));
    };
    deps.firewall = [this]() -> std::unique_ptr<Firewall> {
      if (!haveFirewall) return nullptr;
      auto f = std::make_unique<FakeFirewall>(calls);
      f->addResult = firewallAdd;
      return f;
    };
    deps.executable = [] { return Result<std::string>("/usr/bin/tavik"); };
    deps.runAgent = [this](const Context&, const std::string& path, bool echo, std::shared_ptr<StartResult>) {
      calls.push_back(fmt::format("agent {} echo={}", path, echo));
      return Status(Ok());
    };
    deps.probe = [this](const Context& ctx, const std::string& url) -> Result<int> {
      probedURL = url;
      // Each probe must come with a deadline; without one, a web interface that accepts but never
      // answers could block status forever.
      EXPECT_TRUE(ctx.Deadline().has_value());
      return probeAnswer;
    };
    deps.runLogin = [this](const std::string& path, std::ostream&, std::ostream&) {
      calls.push_back("login " + path);
      return 0;
    };
    deps.pickFolder = [this](const std::string& title, const std::string& initial) -> Result<std::string> {
      calls.push_back("pick [" + title + "] [" + initial + "]");
      return std::string("{\"path\":\"/x\"}\n");
    };
    deps.env = [this](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  }

  // Output streams are new for each call, but the call log keeps growing. A test that runs twice
  // and compares the whole list clears it in between.
  Outcome Run(std::vector<std::string> args) {
    std::ostringstream out, err;
    int code = cmd::run(args, out, err, deps);
    return {code, out.str(), err.str()};
  }
};

TEST(Usage, MatchesTheHelpText) { EXPECT_EQ(UsageText(kDefaultConfig), kUsage); }

// Wrong usage exits with 2, unlike the 1 of a command that failed, and keeps stdout empty. Asking
// for help with -h counts as wrong usage here.
TEST(Dispatch, UsageErrorsExitWith2) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The rows also fix some parsing rules: --config is accepted only before the command, unknown
  // flags are reported with one dash however they were typed, and command names are
  // case-sensitive, so "Run" is unknown.
  for (const Case& c : std::vector<Case>{
           {{}, kUsage},
           {{"run", "extra"}, kUsage},
           {{"run", "--config", "/x.yaml"}, kUsage},
           {{"-h"}, kUsage},
           {{"--help", "run"}, kUsage},
           {{"--verbose", "run"}, "flag provided but not defined: -verbose\n" + kUsage},
           {{"--config"}, "flag needs an argument: -config\n" + kUsage},
           {{"---config=x", "run"}, "bad flag syntax: ---config=x\n" + kUsage},
           {{"frobnicate"}, "Unbekannter Befehl \"frobnicate\"\n\n" + kUsage},
           {{"--config=/c.yaml", "Run"}, "Unbekannter Befehl \"Run\"\n\n" + kUsage},
       }) {
    Harness h;
    auto o = h.Run(c.args);
    EXPECT_EQ(o.code, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.out, "");
  }
}

TEST(Dispatch, VersionNeedsNothingElse) {
  Harness h;
  h.deps.newServiceManager = nullptr;  // would crash if touched
  h.deps.executable = nullptr;
  // The configuration path may be missing or even empty, since version never opens it.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"version"}, {"--config", "/no/such/dir/c.yaml", "version"}, {"-config=", "version"}}) {
    auto o = h.Run(args);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "v0.9.0\n");
    EXPECT_EQ(o.err, "");
  }
}

TEST(Dispatch, ConfigFlagFormsAndAbsolutePath) {
  Harness h;
  // Four spellings of one path: flag and value apart or joined by "=", one or two dashes, and "--"
  // to end the flags. Both "/etc/../etc" and "/etc//" must come out as plain /etc.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--config", "/etc/../etc/tavik.yaml", "login"},
                                             {"-config", "/etc/tavik.yaml", "login"},
                                             {"--config=/etc/tavik.yaml", "login"},
                                             {"-config=/etc//tavik.yaml", "--", "login"}}) {
    h.calls.clear();
    auto o = h.Run(args);
    EXPECT_EQ(o.code, 0) << o.err;
    // The service is set up before the command runs, so "new" comes first even for login. Its
    // arguments carry the absolute path, because a relative one would depend on the directory the
    // service is started from.
    EXPECT_EQ(h.calls,
              (std::vector<std::string>{"new Tavik --config /etc/tavik.yaml run", "login /etc/tavik.yaml"}));
  }
  h.calls.clear();
  // A relative path is resolved against the current directory.
  auto o = h.Run({"--config", "rel/c.yaml", "login"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(h.calls.back(), "login " + (std::filesystem::current_path() / "rel/c.yaml").string());
  h.calls.clear();
  h.Run({"login"});
  EXPECT_EQ(h.calls.back(), "login " + kDefaultConfig);
}

// When the service manager can't be created, status prints no status lines and exits with 1.
// newService adds the prefix "service setup: ", and "Fehler: " goes in front of that.
TEST(Dispatch, ServiceSetupFailure) {
  Harness h;
  h.deps.newServiceManager = [](const ServiceConfig&) -> Result<std::unique_ptr<ServiceManager>> {
    return Fail("no service manager");
  };
  auto o = h.Run({"status"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Fehler: service setup: no service manager\n");
}

TEST(Dispatch, PickFolderTakesItsOwnFlags) {
  Harness h;
  auto o = h.Run({"pick-folder", "--title", "Ordner wählen", "-initial=/home"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "{\"path\":\"/x\"}\n");
  // The whole list is compared: a single entry shows that no service was set up for this command.
  EXPECT_EQ(h.calls, (std::vector<std::string>{"pick [Ordner wählen] [/home]"}));

  // A bad flag after pick-folder shows the flags of that command instead of the general usage
  // text.
  o = h.Run({"pick-folder", "--bogus"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(
      o.err,
      "flag provided but not defined: -bogus\nUsage of pick-folder:\n  -initial string\n    \tStartordner\n"
      "  -title string\n    \tFenstertitel\n");
}

TEST(Run, ForegroundOrUnderTheServiceManager) {
  Harness h;
  auto o = h.Run({"--config", "/c.yaml", "run"});
  EXPECT_EQ(o.code, 0);
  // Only the last entry counts here, since the first is the "new" of the service setup.
  EXPECT_EQ(h.calls.back(), "agent /c.yaml echo=true");

  h.calls.clear();
  // Takes effect at the next Run, which builds a new service.
  h.setupService = [](FakeService& s) {
    s.interactive = false;
    s.run = Fail("start failed");
  };
  o = h.Run({"--config", "/c.yaml", "run"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Fehler: start failed\n");
  EXPECT_EQ(h.calls.back(), "run");
}

TEST(Install, InstallsAddsRulesAndStarts) {
  Harness h;
  // The listen port gives a TCP and a UDP rule limited to the local subnet, p2pPort a UDP and a
  // TCP rule open to any address.
  std::string cfg = h.dir.Write("config.yaml", "peer:\n  listen: ':7500'\n  p2pPort: 7600\n");
  auto o = h.Run({"--config", cfg, "install"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Dienst \"Tavik\" installiert (Konfiguration: " + cfg +
                       ").\nDienst gestartet. Weboberfläche: http://127.0.0.1:7420\n");
  EXPECT_EQ(o.err, "");
  // The order matters: the service is installed first, all four rule names are removed before any
  // is added, so an earlier install leaves no second rule of the same name, and the start comes
  // last.
  EXPECT_EQ(h.calls, (std::vector<std::string>{
                         "new Tavik --config " + cfg + " run",
                         "install",
                         "fw remove Tavik (Buddies im Heimnetz)",
                         "fw remove Tavik (Erkennung im Heimnetz)",
                         "fw remove Tavik (Buddies im Internet, QUIC)",
                         "fw remove Tavik (Buddies im Internet, TCP)",
                         "fw add Tavik (Buddies im Heimnetz) TCP 7500 local /usr/bin/tavik",
                         "fw add Tavik (Erkennung im Heimnetz) UDP 7500 local /usr/bin/tavik",
                         "fw add Tavik (Buddies im Internet, QUIC) UDP 7600 any /usr/bin/tavik",
                         "fw add Tavik (Buddies im Internet, TCP) TCP 7600 any /usr/bin/tavik",
                         "start",
                     }));
}

TEST(Install, FirewallProblemsAreOnlyANotice) {
  Harness h;
  std::string cfg = h.dir.Write("config.yaml", "peer:\n  p2pPort: 0\nserver:\n  listen: 127.0.0.1:9999\n");
  // Both remaining rules fail with this text. The errors are joined by a line break, so it appears
  // twice behind a single notice.
  h.firewallAdd = Fail("ufw: exit status 1: ERROR: bad port");
  auto o = h.Run({"--config", cfg, "install"});
  EXPECT_EQ(o.code, 0);
  // Only the two home-network rules with p2pPort 0; the web address is the fixed default.
  EXPECT_EQ(o.err,
            "Hinweis: Firewall-Regel für Port 7421 konnte nicht angelegt werden: ufw: exit status 1: ERROR: "
            "bad port\n"
            "ufw: exit status 1: ERROR: bad port\n");
  EXPECT_NE(o.out.find("Weboberfläche: http://127.0.0.1:7420\n"), std::string::npos);

  // A missing firewall gives the same kind of notice and doesn't stop the installation either.
  Harness none;
  none.haveFirewall = false;
  o = none.Run({"install"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err,
            "Hinweis: Firewall-Regel für Port 7421 konnte nicht angelegt werden: no firewall found (ufw, "
            "firewalld or "
            "nftables)\n");

  // A configuration that doesn't load skips the firewall without a word.
  Harness bad;
  std::string badCfg = bad.dir.Write("config.yaml", "log:\n  level: LOUD\n");
  o = bad.Run({"--config", badCfg, "install"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
  // Counts removals as well as additions, as both entries start with "fw".
  EXPECT_EQ(std::count_if(bad.calls.begin(), bad.calls.end(), [](auto& c) { return c.starts_with("fw"); }),
            0);
}

TEST(Install, Failures) {
  Harness h;
  h.setupService = [](FakeService& s) {
    s.install = Fail("unit file already exists: /etc/systemd/system/tavik.service");
  };
  auto o = h.Run({"install"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err,
            "Installation fehlgeschlagen: unit file already exists: /etc/systemd/system/tavik.service\n");
  // The line reporting the installation must not appear when Install failed.
  EXPECT_EQ(o.out, "");

  Harness s;
  // Here the installation itself went through, so its line is already on stdout although the
  // command exits with 1.
  s.setupService = [](FakeService& f) { f.start = Fail("systemctl: exit status 1: Job failed"); };
  o = s.Run({"install"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Dienst konnte nicht gestartet werden: systemctl: exit status 1: Job failed\n");
  EXPECT_NE(o.out.find("installiert"), std::string::npos);
}

TEST(Uninstall, StopsRemovesAndKeepsData) {
  Harness h;
  // A failing Stop, as with a service that isn't running, must not keep uninstall from going on.
  h.setupService = [](FakeService& s) { s.stop = Fail("not running"); };
  auto o = h.Run({"uninstall"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "Dienst \"Tavik\" entfernt. Daten bleiben erhalten.\n");
  // Skips entry 0, the "new" of the setup, and takes the next three.
  EXPECT_EQ(std::vector<std::string>(h.calls.begin() + 1, h.calls.begin() + 4),
            (std::vector<std::string>{"stop", "uninstall", "fw remove Tavik (Buddies im Heimnetz)"}));
  // One "new", one "stop", one "uninstall" and four firewall removals make 7.
  EXPECT_EQ(h.calls.size(), 7u);  // all four rules attempted although none existed

  Harness f;
  f.setupService = [](FakeService& s) { s.uninstall = Fail(ErrNotInstalled); };
  o = f.Run({"uninstall"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Deinstallation fehlgeschlagen: the service is not installed\n");
}

// The exit code doesn't follow the service state: a stopped or missing service still gives 0 when
// the web interface answers 200. An invalid configuration gives 1 even though the fake probe would
// answer 200, and lists all its errors in one pair of brackets in place of the web line.
TEST(Status, Lines) {
  struct Case {
    std::string name;
    Result<ServiceStatus> state;
    std::string config;  // empty: no file
    Result<int> probe;
    int code;
    std::string out;
  };
  const std::string reachable = "Weboberfläche:   erreichbar unter http://127.0.0.1:7420\n";
  for (const Case& c : std::vector<Case>{
           {"running and reachable", ServiceStatus::kRunning, "", 200, 0,
            "Dienst:          läuft\n" + reachable},
           {"stopped", ServiceStatus::kStopped, "", 200, 0, "Dienst:          gestoppt\n" + reachable},
           {"unknown state", ServiceStatus::kUnknown, "", 200, 0, "Dienst:          unbekannt\n" + reachable},
           {"not installed", Fail(ErrNotInstalled), "", 200, 0,
            "Dienst:          nicht installiert\n" + reachable},
           {"state error", Fail("systemctl: signal: killed: "), "", 200, 0,
            "Dienst:          unbekannt (systemctl: signal: killed: )\n" + reachable},
           {"API elsewhere", ServiceStatus::kRunning, "server:\n  listen: 127.0.0.1:7999\n",
            Fail("connection refused"), 1,
            "Dienst:          läuft\nWeboberfläche:   nicht erreichbar unter http://127.0.0.1:7999\n"},
           {"other status", ServiceStatus::kRunning, "", 503, 1,
            "Dienst:          läuft\nWeboberfläche:   antwortet mit HTTP 503\n"},
           {"invalid config", ServiceStatus::kRunning, "log:\n  level: LOUD\nserver:\n  listen: 0.0.0.0:1\n",
            200, 1,
            "Dienst:          läuft\nKonfiguration:   fehlerhaft (server.listen: only loopback addresses are "
            "allowed "
            "(no remote access in the MVP), got \"0.0.0.0\"\nlog.level must be debug, info, warn or error, "
            "got "
            "\"LOUD\")\n"},
       }) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.setupService = [&](FakeService& s) { s.state = c.state; };
    h.probeAnswer = c.probe;
    // A file that doesn't exist is no error: the defaults apply, which is why those rows expect
    // port 7420.
    std::string cfg =
        c.config.empty() ? (h.dir.path() / "none.yaml").string() : h.dir.Write("c.yaml", c.config);
    auto o = h.Run({"--config", cfg, "status"});
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    // Every row that expects 0 runs on the default address, so one URL fits them all.
    if (c.code == 0) {
      EXPECT_EQ(h.probedURL, "http://127.0.0.1:7420/api/v1/health");
    }
  }
}

}  // namespace
}  // namespace tavik::cmd

namespace tavik::cmd {
namespace {

TEST(Login, ChecksTheConfigurationBeforeAnythingElse) {
  TempDir dir;
  // Makes the temporary directory the data directory, which is where the file checks below look.
  std::map<std::string, std::string> env = {{"TAVIK_DATA_DIR", dir.path().string()}};
  config::Lookup lookup = [&](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    std::string yaml;
    std::string err;
  };
  // A missing coordinator address has a message of its own without "Fehler: "; an error from
  // loading the configuration gets that prefix.
  for (const Case& c : std::vector<Case>{
           {"coordinator:\n  url: ''\n",
            "Für dieses Gerät ist kein Tavik-Dienst eingetragen (coordinator.url).\n"},
           {"log:\n  level: LOUD\n", "Fehler: log.level must be debug, info, warn or error, got \"LOUD\"\n"},
       }) {
    std::string cfg = dir.Write("config.yaml", c.yaml);
    std::ostringstream out, err;
    EXPECT_EQ(runLogin(cfg, out, err, lookup), 1);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(out.str(), "");
    // Neither the device key nor the database is touched.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "secrets"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "agent.db"));
  }
}

}  // namespace
}  // namespace tavik::cmd
