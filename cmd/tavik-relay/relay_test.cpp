// The relay program: its options, its service unit, and the real binary
// relaying two nodes on loopback (its stats file counting the circuit).
#include "cmd/tavik-relay/relay.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/testutil.h"
#include "cmd/tavik/service.h"
#include "cmd/tavik/testutil.h"

using namespace tavik;
using namespace std::chrono_literals;

namespace {

// Reads a full command line, writes it back with Args and reads that again, then feeds in faulty
// ones. The first list mixes "--name value" with "--name=value", so both spellings are covered.
TEST(RelayProgram, OptionsAndTheirErrors) {
  relay::Config cfg;
  std::vector<std::string> rest;
  ASSERT_TRUE(relay::ParseArgs(
      {"--listen", "/ip4/0.0.0.0/tcp/4002", "--announce=/ip4/203.0.113.7/tcp/4002", "--circuit-duration",
       "1m30s", "--circuit-data", "65536", "--max-circuits-per-peer", "4", "--reservation-ttl", "2h", "run"},
      cfg, rest));
  EXPECT_EQ(cfg.listen, std::vector<std::string>{"/ip4/0.0.0.0/tcp/4002"});  // replaces the defaults
  EXPECT_EQ(cfg.announce, std::vector<std::string>{"/ip4/203.0.113.7/tcp/4002"});
  // "1m30s" adds its parts: 60 s + 30 s = 90 s.
  EXPECT_EQ(cfg.service.limit.duration, 90s);
  EXPECT_EQ(cfg.service.limit.data, 65536u);
  EXPECT_EQ(cfg.service.maxCircuitsPerPeer, 4u);
  EXPECT_EQ(cfg.service.reservationTTL, 2h);
  EXPECT_EQ(rest, std::vector<std::string>{"run"});

  // The options written back (for the unit) parse to the same settings.
  relay::Config again;
  std::vector<std::string> none;
  ASSERT_TRUE(relay::ParseArgs(relay::Args(cfg), again, none));
  // The two Configs are compared through their word lists, so this covers the settings that Args
  // writes.
  EXPECT_EQ(relay::Args(again), relay::Args(cfg));
  // Args gives options without a command; whoever builds a full command line has to add "run"
  // itself, as the unit test below does.
  EXPECT_TRUE(none.empty());

  struct Bad {
    std::vector<std::string> args;
    // Only the start of the message is compared, so the text after the option name and reason may
    // vary.
    std::string_view err;
  };
  for (const auto& c : std::vector<Bad>{
           {{"--listen", "nonsense"}, "--listen: "},
           {{"--circuit-duration", "5x"}, "--circuit-duration: invalid duration"},
           {{"--max-circuits", "-1"}, "--max-circuits: not a number"},
           {{"--reservation-ttl", "0"}, "--reservation-ttl: must be above 0"},
           {{"--bogus", "1"}, "unknown option --bogus"},
           {{"--key"}, "--key: no value"},
       }) {
    relay::Config c2;
    std::vector<std::string> r2;
    auto st = relay::ParseArgs(c.args, c2, r2);
    // Must be an ASSERT: the next line reads st.error(), which makes sense only after a failure.
    ASSERT_FALSE(st) << c.args[0];
    EXPECT_TRUE(st.error().Message().starts_with(c.err)) << st.error().Message();
  }
}

TEST(RelayProgram, ServiceUnitRunsTheRelayWithItsOptions) {
  relay::Config cfg;
  cfg.keyFile = "/var/lib/tavik-relay/identity.key";
  cmd::ServiceConfig sc;
  sc.name = "tavik-relay";
  sc.description = "relay";
  sc.executable = "/usr/local/bin/tavik-relay";
  sc.arguments = relay::Args(cfg);
  // The command comes after the options, and the check for "\"run\"\n" below proves that it ends
  // its line in the unit.
  sc.arguments.push_back("run");
  auto unit = cmd::SystemdUnit(sc);
  ASSERT_TRUE(unit);
  EXPECT_NE(unit->find("ExecStart=\"/usr/local/bin/tavik-relay\" \"--listen\" \"/ip4/0.0.0.0/tcp/4001\""),
            std::string::npos)
      << *unit;
  EXPECT_NE(unit->find("\"run\"\n"), std::string::npos) << *unit;
  EXPECT_NE(unit->find("Type=notify"), std::string::npos);
}

// The binary relays two nodes and counts what it carried.
TEST(RelayProgram, BinaryRelaysAndCounts) {
  testutil::TempDir dir;
  int port = cmd::testing::freePort();
  std::string stats = (dir.path() / "stats.json").string();
  std::string addr = "/ip4/127.0.0.1/tcp/" + std::to_string(port);
  std::vector<std::string> argv = {
      TAVIK_RELAY_BINARY, "--listen", addr,          "--key", (dir.path() / "key").string(),
      "--stats",          stats,      "--log-level", "warn",  "run"};
  pid_t pid = fork();
  if (pid == 0) {
    // The pointers refer to the strings in argv, which the child has as its own copy and which
    // last until execv replaces the process. The list must end with a null pointer.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit leaves without running the exit handlers or flushing
    // the buffers inherited from the test process.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // With exceptions turned off, a missing, empty or half-written file gives a discarded value
  // instead of a throw. Callers therefore test is_object() before they look up a key.
  auto readStats = [&]() -> nlohmann::json {
    std::ifstream f(stats);
    std::stringstream ss;
    ss << f.rdbuf();
    return nlohmann::json::parse(ss.str(), nullptr, false);
  };
  nlohmann::json j;
  // Waits at most 100 * 50 ms = 5 s for the binary to start and write its first stats.
  for (int i = 0; i < 100; ++i) {
    j = readStats();
    if (j.is_object()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(j.is_object()) << "no stats file";
  // The key path lies in a fresh folder, so the relay's identity is not known beforehand and is
  // taken from its stats.
  auto relayID = *p2p::PeerID::Parse(j["peerId"].get<std::string>());

  auto node = [&](bool reserve) {
    p2p::Options o;
    o.key = *p2p::PrivateKey::Generate(p2p::KeyType::kEd25519);
    o.relayTransport = true;
    // Only the reserving node is told about the relay; the other one reaches it solely through the
    // route passed to Connect.
    if (reserve) o.staticRelays = {{relayID, {*p2p::Multiaddr::Parse(addr)}}};
    return *p2p::Node::Start(std::move(o));
  };
  auto b = node(true), a = node(false);
  // One deadline of 15 s covers the reservation, the connect and the ping together.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 15s);
  ASSERT_TRUE(b->WaitReservation(ctx, relayID));
  auto route = b->Reservations().at(0).addrs.at(0);
  // A connection through the relay is a limited one, so both the connect and the ping have to
  // allow it explicitly.
  ASSERT_TRUE(a->Connect(p2p::WithAllowLimitedConn(ctx, "test"), {b->ID(), {route}}));
  ASSERT_TRUE(a->Ping(p2p::WithAllowLimitedConn(ctx, "test"), b->ID()));
  a->Close();
  b->Close();

  // The counters reach the file within its refresh time.
  for (int i = 0; i < 150; ++i) {
    // 150 tries of 50 ms make 7.5 s, longer than the 5 s between two rewrites of the file.
    j = readStats();
    if (j.is_object() && j["circuitsOpened"].get<int>() == 1) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(j["circuitsOpened"].get<int>(), 1) << j.dump();
  EXPECT_GT(j["bytesRelayed"].get<int64_t>(), 0);
  // Only connection setup and one ping crossed the relay, so the count has to stay under 65536
  // bytes.
  EXPECT_LT(j["bytesRelayed"].get<int64_t>(), 64 * 1024);
  EXPECT_EQ(j["reservationsAccepted"].get<int>(), 1);

  // WIFEXITED is false for a process that the signal itself ended, so the check below demands that
  // the binary handles SIGTERM and returns 0.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
