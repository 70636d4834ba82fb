// Two devices in network namespaces with a direct LAN link and a routed path
// through a third namespace (the "internet"). A blob goes over the LAN; the
// LAN link is cut; a large blob is stored and read back over the internet
// transport on the routed path. Needs root and `ip netns`; skips otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/testutil.h"
#include "transport/testchild.h"
#include "transport/transport.h"

using namespace tavik;
using namespace std::chrono_literals;
using transport::testing::Child;

namespace {

// True only when the command exits with 0. Its output is dropped, so a caller that wants to
// explain a failure must keep the command itself.
bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Owns three namespaces for one test run. The process ID in their names keeps test processes
// running side by side apart, and the destructor removes whatever Setup managed to create.
class Namespaces {
 public:
  // At most six digits, because Linux limits an interface name to 15 characters. Process 4194303
  // gives the tag 194303 and the link tl194303a, which has 9.
  Namespaces() : tag_(std::to_string(getpid() % 1000000)) {}
  ~Namespaces() {
    // Tries all three even after a partial Setup; deleting one that was never made simply fails.
    // The veth links inside a namespace go with it.
    for (const auto& ns : {a(), b(), r()}) run("ip netns del " + ns);
  }
  std::string a() const { return "tvk" + tag_ + "a"; }
  std::string b() const { return "tvk" + tag_ + "b"; }
  std::string r() const { return "tvk" + tag_ + "r"; }
  std::string lanA() const { return "tl" + tag_ + "a"; }

  // Runs the commands in order and stops at the first failure. The order counts: a link can only
  // move into a namespace that exists, moving it drops its addresses, so those are set afterwards,
  // and a route needs its gateway's network to be up.
  bool Setup() {
    const std::string t = tag_;
    std::vector<std::string> cmds = {
        "ip netns add " + a(),
        "ip netns add " + b(),
        "ip netns add " + r(),
        // The LAN: a direct link.
        "ip link add tl" + t + "a type veth peer name tl" + t + "b",
        "ip link set tl" + t + "a netns " + a(),
        "ip link set tl" + t + "b netns " + b(),
        // The internet: each device to the router.
        "ip link add ti" + t + "a type veth peer name tr" + t + "a",
        "ip link add ti" + t + "b type veth peer name tr" + t + "b",
        "ip link set ti" + t + "a netns " + a(),
        "ip link set tr" + t + "a netns " + r(),
        "ip link set ti" + t + "b netns " + b(),
        "ip link set tr" + t + "b netns " + r(),
        in(a(), "ip link set lo up"),
        in(b(), "ip link set lo up"),
        in(r(), "ip link set lo up"),
        in(a(), "ip addr add 10.77.1.1/24 dev tl" + t + "a"),
        in(a(), "ip link set tl" + t + "a up"),
        in(b(), "ip addr add 10.77.1.2/24 dev tl" + t + "b"),
        in(b(), "ip link set tl" + t + "b up"),
        in(a(), "ip addr add 10.77.2.1/24 dev ti" + t + "a"),
        in(a(), "ip link set ti" + t + "a up"),
        in(b(), "ip addr add 10.77.3.1/24 dev ti" + t + "b"),
        in(b(), "ip link set ti" + t + "b up"),
        in(r(), "ip addr add 10.77.2.254/24 dev tr" + t + "a"),
        in(r(), "ip link set tr" + t + "a up"),
        in(r(), "ip addr add 10.77.3.254/24 dev tr" + t + "b"),
        in(r(), "ip link set tr" + t + "b up"),
        in(r(), "sysctl -w net.ipv4.ip_forward=1"),
        in(a(), "ip route add 10.77.3.0/24 via 10.77.2.254"),
        in(b(), "ip route add 10.77.2.0/24 via 10.77.3.254"),
    };
    for (const auto& c : cmds) {
      if (!run(c)) {
        // Kept for the skip message, which names the command that failed.
        error_ = c;
        return false;
      }
    }
    return true;
  }
  const std::string& Error() const { return error_; }
  static std::string in(const std::string& ns, const std::string& cmd) {
    return "ip netns exec " + ns + " " + cmd;
  }

 private:
  std::string tag_, error_;
};

TEST(Netns, BlobsReachTheBuddyOverTheInternetOnceTheLanIsCut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  Namespaces ns;
  // A machine that lets root create no namespaces skips too; the destructor of ns still clears
  // what was set up.
  if (!ns.Setup()) GTEST_SKIP() << "network namespaces unavailable (" << ns.Error() << ")";
  testutil::TempDir dir;

  auto server = *identity::Identity::Generate();
  auto client = *identity::Identity::Generate();
  const std::string helper = TAVIK_NETNS_PEER;
  // Declared after ns, so the children are destroyed before the namespaces are deleted.
  Child srv(dir.path().string(),
            {"ip", "netns", "exec", ns.b(), helper, "serve", HexEncode(server.Seed()),
             HexEncode(client.publicKey), "10.77.1.2:7421", "7422", dir.path().string()});
  // By then the server listens on both transports, so the client started next finds them open.
  auto ready = srv.NextLine(20s);
  ASSERT_EQ(ready.value_or("(nothing)"), "ready");

  Child cli(dir.path().string(),
            {"ip", "netns", "exec", ns.a(), helper, "client", HexEncode(client.Seed()),
             HexEncode(server.publicKey), "10.77.1.2:7421", "/ip4/10.77.3.1/tcp/7422", "256", ns.lanA()});
  // Longer than the 120 s limit of one round trip, so a transfer that runs out of time after the
  // cut can still report its error.
  auto out = cli.Next(150s);
  ASSERT_TRUE(out.is_object()) << "no result from the client";

  // Before the cut: the LAN.
  EXPECT_EQ(out["lan"]["base"], "https://10.77.1.2:7421") << out.dump();
  EXPECT_EQ(out["lan"]["intact"], true) << out.dump();
  // After it: the internet transport, direct, on the routed address.
  const auto& after = out["afterCut"];
  // The fixed base URL of the internet transport, which tells which of the two transports served
  // the request.
  EXPECT_EQ(after["base"], "http://buddy") << out.dump();
  EXPECT_EQ(after["putStatus"], 200) << out.dump();
  // The server's answer: 256 MiB is 268435456 bytes, then the ID it authenticated, which must be
  // the client's own.
  EXPECT_EQ(after["putAnswer"], fmt::format("{} {}", 256u << 20, client.ID())) << out.dump();
  EXPECT_EQ(after["getStatus"], 200);
  EXPECT_EQ(after["intact"], true) << out.dump();
  ASSERT_TRUE(out["conns"].is_array()) << out.dump();
  // Exactly one connection, and below it must be the routed address and not limited, so no relay
  // took part.
  ASSERT_EQ(out["conns"].size(), 1u) << out.dump();
  EXPECT_EQ(out["conns"][0]["remote"], "/ip4/10.77.3.1/tcp/7422");
  EXPECT_EQ(out["conns"][0]["limited"], false);
  std::printf("after the cut: %.0f MB/s over the routed path\n", after.value("MBps", 0.0));
}

}  // namespace
