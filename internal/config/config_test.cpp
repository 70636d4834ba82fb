/*
 * Exercises the durations, loading, validation and default paths of the config module against
 * exact values and error texts. Several tests run a table of inputs through one call, so a new
 * case there is a new row. The loading tests write YAML into a temporary directory and pass Load
 * an environment made by envOf, so TAVIK_* variables set on the machine do not reach it. Where a
 * row holds a message, the text is compared in full, so rewording an error in the code means
 * changing the row too.
 */
#include "config/config.h"
#include "base/testutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "config/url.h"

namespace tavik::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testutil::TempDir;

// The returned Lookup owns its map, moved into the closure, so it can outlive the call that built
// it. A name absent from the map gives nullopt, while one mapped to an empty string gives that
// empty string, a difference applyEnv depends on.
Lookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& k) -> std::optional<std::string> {
    auto it = vars.find(k);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Duration, ParsesLikeDurationTexts) {
  struct Case {
    std::string in;
    int64_t ns;
  };
  // Expected values are built from these nanosecond units; 1h30m and 1.5h must both come to
  // 5,400,000,000,000.
  const int64_t s = 1'000'000'000, m = 60 * s, h = 60 * m;
  // The rows also fix the limits of the type: INT64_MIN is accepted though its magnitude is one
  // more than INT64_MAX, so a parser that builds the positive number first needs room for it.
  // Micro is taken in three spellings, us and the two look-alike characters U+00B5 and U+03BC. A
  // bare zero passes without a unit, which 90 in the next test does not.
  for (const Case& c : std::vector<Case>{
           {"26h", 26 * h},
           {"1h30m", h + 30 * m},
           {"90s", 90 * s},
           {"1.5h", h + 30 * m},
           {"-1m", -m},
           {"+2ms", 2'000'000},
           {".5s", s / 2},
           {"1.s", s},
           {"3us", 3000},
           {"3\u00b5s", 3000},
           {"3\u03bcs", 3000},
           {"7ns", 7},
           {"0", 0},
           {"-0", 0},
           {"1h1m1s1ms1us1ns", h + m + s + 1'000'000 + 1000 + 1},
           {"9223372036854775807ns", INT64_MAX},
           {"-9223372036854775808ns", INT64_MIN},
           {"0.000000001s", 1},
           {"0.1234567891s", 123456789},  // digits below a nanosecond are dropped
       }) {
    auto d = Duration::Parse(c.in);
    // The result has to be checked before it is dereferenced below. A failed ASSERT leaves the
    // whole test, so rows after a bad one are not run.
    ASSERT_TRUE(d) << c.in << ": " << d.error().Message();
    EXPECT_EQ(d->Nanoseconds(), c.ns) << c.in;
  }
}

TEST(Duration, RefusesMalformedTexts) {
  // An unknown unit is quoted with all that was read as the unit, so "1 h" names a space and h.
  // Overflow gives the plain invalid text: 3000000h is about 1.08e19 ns, above the limit of about
  // 9.22e18. Bytes outside ASCII appear in the message as hex escapes.
  for (const auto& [in, msg] : std::vector<std::pair<std::string, std::string>>{
           {"90", "time: missing unit in duration \"90\""},
           {"1h30", "time: missing unit in duration \"1h30\""},
           {"", "time: invalid duration \"\""},
           {"-", "time: invalid duration \"-\""},
           {"h", "time: invalid duration \"h\""},
           {".s", "time: invalid duration \".s\""},
           {"1x", "time: unknown unit \"x\" in duration \"1x\""},
           {"1 h", "time: unknown unit \" h\" in duration \"1 h\""},
           {"5d", "time: unknown unit \"d\" in duration \"5d\""},
           {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
           {"3000000h", "time: invalid duration \"3000000h\""},
           {"1\xc3\xa9s", "time: unknown unit \"\\xc3\\xa9s\" in duration \"1\\xc3\\xa9s\""},
       }) {
    auto d = Duration::Parse(in);
    ASSERT_FALSE(d) << in;
    EXPECT_EQ(d.error().Message(), msg);
  }
}

TEST(Duration, PrintsCanonicalText) {
  // Hours are the largest unit, so 26h stays 26h0m0s rather than a day and two hours, and the
  // smaller units are printed even at zero.
  EXPECT_EQ(Duration(26h).String(), "26h0m0s");
  EXPECT_EQ(Duration(90s).String(), "1m30s");
  EXPECT_EQ(Duration(1500ms).String(), "1.5s");
  EXPECT_EQ(Duration(0s).String(), "0s");
  EXPECT_EQ(Duration(-90min).String(), "-1h30m0s");
  // The printed form parses back to the same value.
  for (auto d : {Duration(192h), Duration(1234567891ns), Duration(-3us)}) {
    EXPECT_EQ(Duration::Parse(d.String())->Nanoseconds(), d.Nanoseconds()) << d.String();
  }
}

// The configuration of one load: the file text (none: no file) and environment.
struct LoadCase {
  std::string name;
  std::optional<std::string> yaml;
  std::map<std::string, std::string> env;
  std::string err;                           // the whole error text, or empty for success
  std::function<void(const Config&)> check;  // on success
};

TEST(Load, EdgeCases) {
  TempDir dir;
  const std::string data = dir.path().string();
  // Each error row breaks a single rule and leaves the rest of the configuration valid. Validate
  // joins every violation, so a second one would add a line and the comparison with the whole
  // message would fail.
  const std::vector<LoadCase> cases = {
      {"no file gives the defaults",
       std::nullopt,
       {{"TAVIK_DATA_DIR", "/srv/tavik"}},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.server.listen, "127.0.0.1:7420");
         EXPECT_EQ(c.server.sessionTTL, Duration(720h));
         EXPECT_EQ(c.peer.listen, ":7421");
         EXPECT_EQ(c.peer.p2pPort, 7422);
         EXPECT_EQ(c.log.level, "info");
         EXPECT_EQ(c.log.file, "/srv/tavik/logs/agent.log");
         EXPECT_EQ(c.log.maxSizeMB, 10);
         EXPECT_EQ(c.log.maxBackups, 5);
         EXPECT_EQ(c.log.maxAgeDays, 30);
         EXPECT_EQ(c.health.backupMaxAgeGreen, Duration(26h));
         EXPECT_EQ(c.health.backupMaxAgeYellow, Duration(72h));
         EXPECT_EQ(c.health.verifyMaxAge, Duration(192h));
         EXPECT_EQ(c.health.buddyOfflineYellow, Duration(48h));
         EXPECT_EQ(c.health.quotaYellowPercent, 90);
         EXPECT_EQ(c.coordinator.url, kDefaultCoordinatorURL);
         // Must hold before the two index reads below. On a wrong count the ASSERT leaves this
         // lambda only, and the loop goes on with the next row.
         ASSERT_EQ(c.peer.relays.size(), 2u);
         EXPECT_NE(c.peer.relays[0].find("/udp/4001/quic-v1/p2p/"), std::string::npos);
         EXPECT_NE(c.peer.relays[1].find("/tcp/4001/p2p/"), std::string::npos);
       }},
      {"dataDir in the file moves the default log file",
       "dataDir: /opt/tavik\n",
       {},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.dataDir, "/opt/tavik");
         EXPECT_EQ(c.log.file, "/opt/tavik/logs/agent.log");
       }},
      {"an explicit log file stays",
       "dataDir: /opt/tavik\nlog:\n  file: /var/log/t.log\n  maxSizeMB: 1\n",
       {},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.log.file, "/var/log/t.log");
         EXPECT_EQ(c.log.maxSizeMB, 1);
         // Sections merge key by key: maxSizeMB from the file sits beside the default maxBackups.
         EXPECT_EQ(c.log.maxBackups, 5);
       }},
      {"a partial server section keeps the other defaults; one relay replaces both",
       "server:\n  listen: localhost:8000\npeer:\n  relays: [/ip4/10.0.0.1/tcp/4001]\n",
       {},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.server.listen, "localhost:8000");
         EXPECT_EQ(c.server.sessionTTL, Duration(720h));
         // A list is replaced as a whole, not appended to: one relay in the file leaves one, not
         // three.
         EXPECT_EQ(c.peer.relays, std::vector<std::string>{"/ip4/10.0.0.1/tcp/4001"});
         EXPECT_EQ(c.peer.listen, ":7421");
       }},
      {"null values keep defaults, a null list empties it, unknown keys are ignored",
       "server:\npeer:\n  listen: ~\n  relays:\nfuture:\n  x: [1, 2]\nlog: {level: debug, colour: true}\n",
       {},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.server.listen, "127.0.0.1:7420");
         EXPECT_EQ(c.peer.listen, ":7421");
         // For a list null means none, while the null peer.listen above keeps its default. Writing
         // the relays key with nothing after it is thus a way to drop the default relays.
         EXPECT_TRUE(c.peer.relays.empty());
         EXPECT_EQ(c.log.level, "debug");
       }},
      {"an empty file gives the defaults",
       "",
       {},
       "",
       [](const Config& c) { EXPECT_EQ(c.peer.p2pPort, 7422); }},
      {"TAVIK_DATA_DIR empty changes nothing; TAVIK_COORDINATOR_URL empty switches off",
       "dataDir: /opt/tavik\n",
       {{"TAVIK_DATA_DIR", ""}, {"TAVIK_COORDINATOR_URL", ""}},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.dataDir, "/opt/tavik");
         // The two empty variables in this row act differently: applyEnv skips the empty data
         // directory yet stores the empty URL, and validateCoordinatorURL lets it pass.
         EXPECT_EQ(c.coordinator.url, "");
       }},
      {"environment overrides the file",
       "server:\n  listen: 127.0.0.1:1\nlog:\n  level: error\n",
       {{"TAVIK_LISTEN", "127.0.0.2:9000"},
        {"TAVIK_LOG_LEVEL", "debug"},
        {"TAVIK_PEER_LISTEN", "10.0.0.5:9001"},
        {"TAVIK_LOG_FILE", "/tmp/x.log"},
        {"TAVIK_COORDINATOR_URL", "http://localhost:8080/"},
        {"TAVIK_P2P_PORT", "0"}},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.server.listen, "127.0.0.2:9000");
         EXPECT_EQ(c.log.level, "debug");
         EXPECT_EQ(c.peer.listen, "10.0.0.5:9001");
         EXPECT_EQ(c.log.file, "/tmp/x.log");
         EXPECT_EQ(c.coordinator.url, "http://localhost:8080/");
         // Zero lies inside the allowed 0-65535, unlike port 0 in server.listen or peer.listen,
         // which rows further down show refused.
         EXPECT_EQ(c.peer.p2pPort, 0);
       }},
      {"TAVIK_P2P_PORT that is not a number is ignored",
       std::nullopt,
       {{"TAVIK_P2P_PORT", "12ab"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.peer.p2pPort, 7422); }},
      {"TAVIK_P2P_PORT 70000 is applied and refused",
       std::nullopt,
       {{"TAVIK_P2P_PORT", "70000"}},
       "peer.p2pPort must be 0-65535, got 70000",
       nullptr},
      {"a negative p2pPort is refused",
       "peer:\n  p2pPort: -1\n",
       {},
       "peer.p2pPort must be 0-65535, got -1",
       nullptr},
      {"server.listen on all interfaces",
       "server:\n  listen: 0.0.0.0:7420\n",
       {},
       "server.listen: only loopback addresses are allowed (no remote access in the MVP), got \"0.0.0.0\"",
       nullptr},
      {"server.listen [::1] passes", "server:\n  listen: '[::1]:7420'\n", {}, "", nullptr},
      {"server.listen without host",
       "server:\n  listen: ':7420'\n",
       {},
       "server.listen: host must be an IP address or localhost, got \"\"",
       nullptr},
      {"server.listen port 0",
       "server:\n  listen: 127.0.0.1:0\n",
       {},
       "server.listen: invalid port in \"127.0.0.1:0\"",
       nullptr},
      {"peer.listen port 0", "peer:\n  listen: ':0'\n", {}, "peer.listen: invalid port in \":0\"", nullptr},
      {"peer.listen without port",
       "peer:\n  listen: example\n",
       {},
       "peer.listen: invalid address \"example\"",
       nullptr},
      {"peer.listen on any address passes", "peer:\n  listen: 192.168.1.20:7421\n", {}, "", nullptr},
      {"sessionTTL of 59s",
       "server:\n  sessionTTL: 59s\n",
       {},
       "server.sessionTTL must be at least 1m",
       nullptr},
      {"sessionTTL of 1m",
       "server:\n  sessionTTL: 1m\n",
       {},
       "",
       [](const Config& c) { EXPECT_EQ(c.server.sessionTTL, Duration(1min)); }},
      {"a bare number as duration",
       "server:\n  sessionTTL: 3600\n",
       {},
       "parse config DIR/config.yaml: invalid duration \"3600\": time: missing unit in duration \"3600\"",
       nullptr},
      {"an upper-case log level",
       "log:\n  level: INFO\n",
       {},
       "log.level must be debug, info, warn or error, got \"INFO\"",
       nullptr},
      {"green equal to yellow",
       "health:\n  backupMaxAgeGreen: 72h\n",
       {},
       "health: backupMaxAgeYellow must be greater than backupMaxAgeGreen > 0",
       nullptr},
      {"green of zero",
       "health:\n  backupMaxAgeGreen: 0s\n",
       {},
       "health: backupMaxAgeYellow must be greater than backupMaxAgeGreen > 0",
       nullptr},
      {"verify age of zero",
       "health:\n  verifyMaxAge: 0s\n",
       {},
       "health: verifyMaxAge and buddyOfflineYellow must be positive",
       nullptr},
      {"quota 100 passes", "health:\n  quotaYellowPercent: 100\n", {}, "", nullptr},
      {"quota 0",
       "health:\n  quotaYellowPercent: 0\n",
       {},
       "health.quotaYellowPercent must be in (0, 100]",
       nullptr},
      {"quota NaN",
       "health:\n  quotaYellowPercent: .nan\n",
       {},
       "health.quotaYellowPercent must be in (0, 100]",
       nullptr},
      {"coordinator http on 127.0.0.1 with port",
       "coordinator:\n  url: http://127.0.0.1:8080/api\n",
       {},
       "",
       nullptr},
      {"coordinator http elsewhere",
       "coordinator:\n  url: http://coord.example.org\n",
       {},
       "coordinator.url: must use https (http only for localhost): \"http://coord.example.org\"",
       nullptr},
      {"coordinator with another scheme",
       "coordinator:\n  url: ftp://coord.example.org\n",
       {},
       "coordinator.url: must use https (http only for localhost): \"ftp://coord.example.org\"",
       nullptr},
      {"coordinator without host",
       "coordinator:\n  url: coord.example.org\n",
       {},
       "coordinator.url: invalid url \"coord.example.org\"",
       nullptr},
      {"relative dataDir", "dataDir: data\n", {}, "dataDir must be an absolute path, got \"data\"", nullptr},
      {"empty dataDir", "dataDir: ''\n", {}, "dataDir must not be empty", nullptr},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows without YAML point at a file that this test does not write, which takes Load down the
    // path where a missing file leaves the defaults.
    std::string path = (dir.path() / "missing.yaml").string();
    if (c.yaml) path = dir.Write("config.yaml", *c.yaml);
    // A copy, because the row is const and the next step may add a variable. try_emplace leaves
    // alone a TAVIK_DATA_DIR that the row set itself.
    std::map<std::string, std::string> env = c.env;
    // Keeps the default data directory away from the machine's, unless the file sets one.
    if (!c.yaml || c.yaml->find("dataDir") == std::string::npos) env.try_emplace("TAVIK_DATA_DIR", data);
    Config cfg;
    auto st = Load(path, cfg, envOf(env));
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      if (c.check) c.check(cfg);
    } else {
      ASSERT_FALSE(st);
      std::string want = c.err;
      // The temporary directory's path is known only at run time, so a row writes DIR in its
      // message and the first one is swapped for the real path before comparing.
      if (auto at = want.find("DIR"); at != std::string::npos) want.replace(at, 3, data);
      EXPECT_EQ(st.error().Message(), want);
      // server.listen has a non-empty default, so finding it filled would show that Load had
      // handed out a half-built configuration.
      EXPECT_TRUE(cfg.dataDir.empty() && cfg.server.listen.empty()) << "out must be the empty Config";
    }
  }
}

// The file's order differs from the report's: sessionTTL comes before the coordinator in the YAML
// but after peer.listen in the message, because the report follows the order of the checks in
// Validate. A backupMaxAgeGreen of 80h fails against the default yellow of 72h, which the file
// does not set.
TEST(Load, ReportsEveryViolationInOrder) {
  TempDir dir;
  std::string path = dir.Write("config.yaml", R"(dataDir: relative
server:
  listen: 10.0.0.1:7420
  sessionTTL: 30s
coordinator:
  url: http://example.org
peer:
  p2pPort: 99999
  listen: nope
log:
  level: verbose
health:
  backupMaxAgeGreen: 80h
  verifyMaxAge: -1h
  quotaYellowPercent: 101
)");
  Config cfg;
  // The environment must be empty here: an absolute TAVIK_DATA_DIR would replace the relative
  // dataDir and take away the first violation.
  auto st = Load(path, cfg, envOf({}));
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Message(),
      "dataDir must be an absolute path, got \"relative\"\n"
      "server.listen: only loopback addresses are allowed (no remote access in the MVP), got \"10.0.0.1\"\n"
      "coordinator.url: must use https (http only for localhost): \"http://example.org\"\n"
      "peer.p2pPort must be 0-65535, got 99999\n"
      "peer.listen: invalid address \"nope\"\n"
      "server.sessionTTL must be at least 1m\n"
      "log.level must be debug, info, warn or error, got \"verbose\"\n"
      "health: backupMaxAgeYellow must be greater than backupMaxAgeGreen > 0\n"
      "health: verifyMaxAge and buddyOfflineYellow must be positive\n"
      "health.quotaYellowPercent must be in (0, 100]");
  EXPECT_EQ(st.error().Joined().size(), 10u);
}

// Type mismatches are gathered: the third row has four wrong values and yields four lines, each
// with its own line number, while broken syntax yields one message. A quoted '5' is a string and
// is refused for an integer, and a long value is cut short in the message.
TEST(Load, DecodingErrors) {
  TempDir dir;
  const std::string data = dir.path().string();
  for (const auto& [yaml, err] : std::vector<std::pair<std::string, std::string>>{
           {"server: [1, 2\n", "yaml: line 2: end of sequence flow not found"},
           {"just text\n",
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just text` into config.Config"},
           {"peer:\n  p2pPort: abc\n  relays: one\nlog:\n  maxBackups: '5'\n  level: {a: 1}\n",
            "yaml: unmarshal errors:\n"
            "  line 2: cannot unmarshal !!str `abc` into int\n"
            "  line 3: cannot unmarshal !!str `one` into []string\n"
            "  line 5: cannot unmarshal !!str `5` into int\n"
            "  line 6: cannot unmarshal !!map into string"},
           {"peer:\n  p2pPort: 99999999999999999999\n",
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!float `9999999...` into int"},
           {"server:\n  listen: a\n  listen: b\n",
            "yaml: unmarshal errors:\n  line 3: mapping key \"listen\" already defined at line 2"},
           {"health:\n  verifyMaxAge: [1h]\n",
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string"},
       }) {
    std::string path = dir.Write("config.yaml", yaml);
    Config cfg;
    auto st = Load(path, cfg, envOf({{"TAVIK_DATA_DIR", data}}));
    ASSERT_FALSE(st) << yaml;
    EXPECT_EQ(st.error().Message(), "parse config " + path + ": " + err) << yaml;
  }
}

TEST(Load, ScalarsAreTypedAsYAMLTypesThem) {
  TempDir dir;
  std::string path = dir.Write("config.yaml",
                               "peer:\n  p2pPort: 0x1F40\nhealth:\n  quotaYellowPercent: 85.5\n"
                               "log:\n  maxAgeDays: 1_000\n  file: 7421\n");
  Config cfg;
  ASSERT_TRUE(Load(path, cfg, envOf({{"TAVIK_DATA_DIR", dir.path().string()}})));
  // The number forms follow YAML: 0x1F40 is 4096 + 3840 + 64 = 8000, and the underscore in 1_000
  // only groups digits.
  EXPECT_EQ(cfg.peer.p2pPort, 8000);
  EXPECT_EQ(cfg.health.quotaYellowPercent, 85.5);
  EXPECT_EQ(cfg.log.maxAgeDays, 1000);
  // A number where a text belongs is taken as written.
  EXPECT_EQ(cfg.log.file, "7421");
}

TEST(Load, DeeplyNestedInputFailsCleanly) {
  TempDir dir;
  // A hundred thousand open brackets sit under a key the configuration does not know: such keys
  // are ignored, but their contents must still parse. The result has to be an ordinary error, not
  // a stack overflow from descending once per bracket.
  std::string path = dir.Write("config.yaml", "future: " + std::string(100000, '[') + "\n");
  Config cfg;
  auto st = Load(path, cfg, envOf({{"TAVIK_DATA_DIR", dir.path().string()}}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("parse config " + path + ": yaml: ")) << st.error().Message();
}

TEST(Load, UnreadableFile) {
  TempDir dir;
  Config cfg;
  // A directory where the file should be cannot be read.
  auto st = Load(dir.path().string(), cfg, envOf({{"TAVIK_DATA_DIR", dir.path().string()}}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("read config: ")) << st.error().Message();
  // A device file is not read on without end.
  st = Load("/dev/zero", cfg, envOf({}));
  ASSERT_FALSE(st);
  // 4194304 is 4 << 20, the size limit of the file read in Load. /dev/zero has no end, so without
  // the limit the read would go on until memory ran out.
  EXPECT_EQ(st.error().Message(), "read config: /dev/zero is larger than 4194304 bytes");
  // Root can read a file whatever its mode, so with mode 0 the load would not fail there and the
  // check is left out.
  if (geteuid() != 0) {
    std::string path = dir.Write("config.yaml", "dataDir: /x\n");
    chmod(path.c_str(), 0);
    st = Load(path, cfg, envOf({}));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("read config: "));
  }
}

// Success for an empty `err`, else exactly that error text.
void expectOutcome(const Status& st, const std::string& err, const std::string& input) {
  if (err.empty()) {
    EXPECT_TRUE(st) << input << ": " << st.error().Message();
  } else if (st) {
    ADD_FAILURE() << input << " passed, want " << err;
  } else {
    EXPECT_EQ(st.error().Message(), err) << input;
  }
}

TEST(Validate, LoopbackAddresses) {
  for (const auto& [addr, err] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1:7420", ""},
           {"127.255.3.4:1", ""},
           {"localhost:65535", ""},
           {"[::1]:7420", ""},
           {"[::ffff:127.0.0.1]:7420", ""},
           {"LOCALHOST:7420", "host must be an IP address or localhost, got \"LOCALHOST\""},
           {"[::]:7420", "only loopback addresses are allowed (no remote access in the MVP), got \"::\""},
           {"[::ffff:10.0.0.1]:7420",
            "only loopback addresses are allowed (no remote access in the MVP), got \"::ffff:10.0.0.1\""},
           {"127.0.0.1:65536", "invalid port in \"127.0.0.1:65536\""},
           {"127.0.0.1:http", "invalid port in \"127.0.0.1:http\""},
           {"127.0.0.1", "invalid address \"127.0.0.1\": address 127.0.0.1: missing port in address"},
           {"::1:7420", "invalid address \"::1:7420\": address ::1:7420: too many colons in address"},
       }) {
    expectOutcome(validateLoopback(addr), err, addr);
  }
}

TEST(Validate, CoordinatorURLs) {
  for (const auto& [url, err] : std::vector<std::pair<std::string, std::string>>{
           {"", ""},
           {"https://api.tavik.app", ""},
           {"HTTPS://Example.org:8443/base?x=1#f", ""},
           {"http://localhost", ""},
           {"http://[::1]:8080", ""},
           {"http://user@127.0.0.1:9/", ""},
           {"http://LOCALHOST", "must use https (http only for localhost): \"http://LOCALHOST\""},
           {"http://127.0.0.2", "must use https (http only for localhost): \"http://127.0.0.2\""},
           {"https:example.org", "invalid url \"https:example.org\""},
           {"https://", "invalid url \"https://\""},
           {"https://exa mple.org", "invalid url \"https://exa mple.org\""},
           {"https://example.org:80a", "invalid url \"https://example.org:80a\""},
           {"https://[::1", "invalid url \"https://[::1\""},
           {"https://example.org/%zz", "invalid url \"https://example.org/%zz\""},
           {"https://exa\nmple.org", "invalid url \"https://exa\\nmple.org\""},
           {"://example.org", "invalid url \"://example.org\""},
       }) {
    expectOutcome(validateCoordinatorURL(url), err, url);
  }
}

TEST(Paths, DefaultDataDir) {
  // The second argument says whether the user is root; root gets the system path even with HOME
  // set.
  EXPECT_EQ(defaultDataDirFor(envOf({{"HOME", "/home/u"}}), true), "/var/lib/tavik");
  EXPECT_EQ(defaultDataDirFor(envOf({{"HOME", "/home/u"}}), false), "/home/u/.local/share/tavik");
  EXPECT_EQ(defaultDataDirFor(envOf({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data/x"}}), false),
            "/data/x/tavik");
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules ask, and HOME is used
  // instead.
  EXPECT_EQ(defaultDataDirFor(envOf({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel"}}), false),
            "/home/u/.local/share/tavik");
  // These two checks use the real environment, so the directory differs between machines; they
  // compare only the file name and that its parent is whatever DefaultDataDir returns.
  EXPECT_EQ(fs::path(DefaultConfigFile()).filename(), "config.yaml");
  EXPECT_EQ(fs::path(DefaultConfigFile()).parent_path(), fs::path(DefaultDataDir()));
}

}  // namespace
}  // namespace tavik::config
