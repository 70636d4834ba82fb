// Two agents as real processes, each in its own network namespace on one
// bridge (real broadcast discovery, TLS between the devices, separate data
// folders and machine keys), driven through their operations by
// tavik_testdriver: they find each other, pair by adding each other, back up
// to each other, restore, and live through one of them being killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/testutil.h"
#include "cmd/tavik/driver_test.h"
#include "discovery/netns_lab.h"

using namespace std::chrono_literals;
extern char** environ;

namespace tavik::cmd {
namespace {

using testutil::TempDir;
using namespace driver;

// Messages of the events, oldest first.
std::vector<std::string> messages(const json& events) {
  std::vector<std::string> out;
  for (auto it = events.rbegin(); it != events.rend(); ++it) out.push_back((*it)["message"]);
  return out;
}

// Anna (node 0) and Bert (node 1) find each other on the LAN and pair by
// adding each other: Anna adds Bert; Bert's refusal makes her send a pair
// request, which Bert accepts. Each learns the quota the other grants.
// Fails the test (fatally) when they don't get there.
void pairOverTheLan(const discovery::testing::NetnsLab& lab, Agent& a, Agent& b, const json& idA,
                    const json& idB) {
  const std::string A = idA["id"], B = idB["id"];
  json nearB;
  ASSERT_TRUE(eventually([&] { return !(nearB = find(a.Call("nearby"), "id", B)).is_null(); }, 60s));
  EXPECT_EQ(nearB["code"], idB["code"]);
  EXPECT_EQ(nearB["address"], lab.Address(1) + ":7421");

  const int64_t quotaForBert = 64 << 20, quotaForAnna = 48 << 20;
  json added = a.Call("add Bert " + idB["code"].get<std::string>() + " " + std::to_string(quotaForBert));
  EXPECT_EQ(added["address"], lab.Address(1) + ":7421");
  ASSERT_TRUE(eventually([&] { return !find(b.Call("requests"), "id", A).is_null(); }, 30s));
  EXPECT_EQ(find(b.Call("requests"), "id", A)["address"], lab.Address(0) + ":7421");
  b.Call("accept " + A + " " + std::to_string(quotaForAnna));
  ASSERT_TRUE(eventually(
      [&] {
        json ba = find(a.Call("buddies"), "id", B), ab = find(b.Call("buddies"), "id", A);
        return ba.value("state", "") == "online" && ab.value("state", "") == "online" &&
               ba.value("remoteQuota", 0) == quotaForAnna && ab.value("remoteQuota", 0) == quotaForBert;
      },
      30s))
      << a.Call("buddies").dump() << b.Call("buddies").dump();
}

TEST(TwoAgents, PairBackUpRestoreAndSurviveAKill) {
  auto lab = discovery::testing::NetnsLab::Create(2);
  if (!lab) GTEST_SKIP() << "no network namespaces: " << lab.error().Message();
  TempDir dirA, dirB;
  Agent a((*lab)->Namespace(0), dirA.path(), "anna");
  Agent b((*lab)->Namespace(1), dirB.path(), "bert");
  const json idA = a.Call("id"), idB = b.Call("id");
  const std::string A = idA["id"], B = idB["id"];
  pairOverTheLan(**lab, a, b, idA, idB);
  if (HasFatalFailure()) return;

  // Each backs up a folder to the other.
  const fs::path folderA = dirA.path() / "Dokumente", folderB = dirB.path() / "Bilder";
  testutil::WriteTree(
      folderA, {{"brief.txt", "Liebe Grüße\n"}, {"jahr/2024/bericht.bin", testutil::Noise(700'000, 1)}});
  testutil::WriteTree(folderB, {{"urlaub.raw", testutil::Noise(300'000, 2)}});
  for (auto [agent, folder] : {std::pair{&a, folderA}, std::pair{&b, folderB}}) {
    agent->Call("passphrase Pferd-Batterie-Heftklammer");
    agent->Call("source " + folder.string());
    agent->Call("backup");
  }
  for (Agent* agent : {&a, &b}) {
    ASSERT_EQ(agent->Call("idle", 240s), true);
    json runs = agent->Call("runs");
    ASSERT_EQ(runs.size(), 2u) << runs.dump();
    EXPECT_EQ(runs[1]["kind"], "backup");
    EXPECT_EQ(runs[1]["status"], "success");
    EXPECT_EQ(runs[0]["kind"], "verify");
    EXPECT_EQ(runs[0]["status"], "success");
    auto msgs = messages(agent->Call("events"));
    for (std::string want : {"agent_started", "buddy_added", "passphrase_set", "backup_started",
                             "backup_finished", "verify_ok"}) {
      EXPECT_NE(std::find(msgs.begin(), msgs.end(), want), msgs.end()) << want;
    }
    agent->Call("confirmkit");
    json h = agent->Call("health");
    EXPECT_EQ(h["level"], "green") << h.dump();
    // Bert took Anna's request under her device's name.
    EXPECT_EQ(h["verifiedBy"], agent == &a ? json("Bert") : idA["name"]);
  }
  EXPECT_EQ(messages(b.Call("events")).front(), "agent_started");
  auto pairMsgs = messages(b.Call("events"));
  EXPECT_NE(std::find(pairMsgs.begin(), pairMsgs.end(), "pair_request_received"), pairMsgs.end());

  // A restore brings Anna's folder back byte for byte.
  json snaps = a.Call("snapshots " + B);
  ASSERT_EQ(snaps.size(), 1u);
  const fs::path restoreInto = dirA.path() / "wiederhergestellt";
  fs::create_directories(restoreInto);
  json restored =
      a.Call("restore " + B + " " + snaps[0]["id"].get<std::string>() + " " + restoreInto.string());
  EXPECT_EQ(restored["files"], 2);
  EXPECT_EQ(testutil::ReadTree(restoreInto / "Dokumente"), testutil::ReadTree(folderA));

  // Both back up 6 MiB more, slowly; Bert is killed in the middle.
  testutil::WriteTree(folderA, {{"gross.bin", testutil::Noise(6 << 20, 3)}});
  testutil::WriteTree(folderB, {{"gross.bin", testutil::Noise(6 << 20, 4)}});
  for (Agent* agent : {&a, &b}) {
    agent->Call("bandwidth 512");
    agent->Call("backup");
  }
  // Once the new file is read, its pack is on its way (12 s at that rate).
  auto uploading = [](Agent& agent) {
    json p = agent.Call("progress");
    return p.is_object() && p["phase"] == "backup" && p.value("doneBytes", 0) >= (6 << 20);
  };
  ASSERT_TRUE(eventually([&] { return uploading(a) && uploading(b); }, 60s));
  std::this_thread::sleep_for(1s);
  b.Kill();

  ASSERT_EQ(a.Call("idle", 240s), true);
  json runs = a.Call("runs");
  EXPECT_EQ(runs[0]["kind"], "backup");
  EXPECT_EQ(runs[0]["status"], "failed");
  json failed = find(a.Call("events"), "message", "backup_failed");
  ASSERT_FALSE(failed.is_null());
  EXPECT_EQ(failed["params"]["reason"], "unreachable") << failed.dump();
  EXPECT_EQ(failed["params"]["buddy"], "Bert");

  // Bert again: his run left "running" is failed with "agent stopped", and
  // his next backup succeeds.
  b.Start();
  json brun = b.Call("runs");
  ASSERT_GE(brun.size(), 3u);
  EXPECT_EQ(brun[0]["kind"], "backup");
  EXPECT_EQ(brun[0]["status"], "failed");
  EXPECT_EQ(brun[0]["error"], "agent stopped");
  b.Call("bandwidth 0");
  b.Call("backup");
  ASSERT_EQ(b.Call("idle", 240s), true);
  brun = b.Call("runs");
  EXPECT_EQ(brun[1]["kind"], "backup");
  EXPECT_EQ(brun[1]["status"], "success") << brun.dump();
  EXPECT_EQ(brun[0]["kind"], "verify");
  EXPECT_EQ(brun[0]["status"], "success");
}

// A routed path between the lab's first two nodes through a router
// namespace of their own (the "internet"): node 0 is 10.78.1.1, node 1
// 10.78.2.1, the router forwards between them. The LAN is cut by taking
// node 0's port off the lab's bridge: its address stays, and packets to the
// other side's LAN address go nowhere (no answer, no refusal).
class InternetPath {
 public:
  static constexpr const char* kAddrA = "10.78.1.1";
  static constexpr const char* kAddrB = "10.78.2.1";

  explicit InternetPath(const discovery::testing::NetnsLab& lab)
      : router_(fmt::format("tvkd{}rt", ::getpid())), lab_(lab) {}
  ~InternetPath() {
    if (made_) run("ip netns del " + router_).IgnoreError();  // a later lab removes what is left
  }

  Status Build() {
    const std::string& a = lab_.Namespace(0);
    const std::string& b = lab_.Namespace(1);
    const std::string& r = router_;
    TAVIK_TRY(run("ip netns add " + r));
    made_ = true;
    for (const auto& c : std::vector<std::string>{
             "ip -n " + a + " link add wan0 type veth peer name wa netns " + r,
             "ip -n " + b + " link add wan0 type veth peer name wb netns " + r,
             "ip -n " + a + " addr add " + kAddrA + "/24 dev wan0",
             "ip -n " + b + " addr add " + kAddrB + "/24 dev wan0",
             "ip -n " + r + " addr add 10.78.1.254/24 dev wa",
             "ip -n " + r + " addr add 10.78.2.254/24 dev wb",
             "ip -n " + a + " link set wan0 up",
             "ip -n " + b + " link set wan0 up",
             "ip -n " + r + " link set wa up",
             "ip -n " + r + " link set wb up",
             "ip netns exec " + r + " sysctl -qw net.ipv4.ip_forward=1",
             "ip -n " + a + " route add 10.78.2.0/24 via 10.78.1.254",
             "ip -n " + b + " route add 10.78.1.0/24 via 10.78.2.254",
         }) {
      TAVIK_TRY(run(c));
    }
    return Ok();
  }
  Status CutLan() {
    // The lab's bridge namespace holds node 0's port "p0".
    std::string bridge = lab_.Namespace(0);
    bridge.replace(bridge.rfind("n0"), 2, "br");
    return run("ip -n " + bridge + " link set p0 down");
  }

 private:
  static Status run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return Fail(Error("failed: " + cmd));
    return Ok();
  }
  std::string router_;
  const discovery::testing::NetnsLab& lab_;
  bool made_ = false;
};

// Whether a TCP connect from node 0 to host:port succeeds within the limit.
bool answersFromNode0(const discovery::testing::NetnsLab& lab, const std::string& host, int port,
                      std::chrono::milliseconds limit) {
  bool ok = false;
  lab.Spawn(0,
            [&](const Status& in) {
              if (!in) return;
              int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
              sockaddr_in sa{};
              sa.sin_family = AF_INET;
              sa.sin_port = htons(static_cast<uint16_t>(port));
              ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
              if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 || errno == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                int err = 0;
                socklen_t len = sizeof err;
                ok = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
                     ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
              }
              ::close(fd);
            })
      .join();
  return ok;
}

// Paired and backed up over the LAN; then the LAN between them is cut while
// a routed path remains, and a backup and a restore still reach the buddy
// over the internet transport.
TEST(TwoAgents, BackUpOverTheInternetOnceTheLanIsCut) {
  auto lab = discovery::testing::NetnsLab::Create(2);
  if (!lab) GTEST_SKIP() << "no network namespaces: " << lab.error().Message();
  InternetPath internet(**lab);
  if (auto st = internet.Build(); !st) GTEST_SKIP() << "no routed path: " << st.error().Message();
  TempDir dirA, dirB;
  Agent a((*lab)->Namespace(0), dirA.path(), "anna", 7422);
  Agent b((*lab)->Namespace(1), dirB.path(), "bert", 7422);
  if (HasFatalFailure()) return;  // an agent did not start
  const json idA = a.Call("id"), idB = b.Call("id");
  const std::string B = idB["id"];
  pairOverTheLan(**lab, a, b, idA, idB);
  if (HasFatalFailure()) return;

  // Bert's node announces his LAN and routed addresses (no loopback); Anna
  // learns them as the coordinator would tell her.
  json bertNet = b.Call("internet");
  ASSERT_TRUE(bertNet.contains("addrs")) << bertNet.dump() << b.stderrText();
  std::vector<std::string> addrs = bertNet["addrs"];
  const std::string routed = fmt::format("/ip4/{}/tcp/7422", InternetPath::kAddrB);
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), routed), addrs.end()) << bertNet.dump();
  for (const auto& addr : addrs) EXPECT_EQ(addr.find("/ip4/127."), std::string::npos) << addr;
  a.Call(fmt::format("peeraddrs {} {}", B, fmt::join(addrs, " ")));

  const fs::path folder = dirA.path() / "Dokumente";
  testutil::WriteTree(folder, {{"brief.txt", "Liebe Grüße\n"}});
  a.Call("passphrase Pferd-Batterie-Heftklammer");
  a.Call("source " + folder.string());
  a.Call("backup");
  ASSERT_EQ(a.Call("idle", 120s), true);
  ASSERT_EQ(a.Call("runs")[1].value("status", ""), "success") << a.Call("runs").dump();

  // The LAN goes away; Bert's LAN address no longer answers from Anna's side.
  ASSERT_TRUE(internet.CutLan());
  EXPECT_FALSE(answersFromNode0(**lab, (*lab)->Address(1), 7421, 1000ms));
  EXPECT_TRUE(answersFromNode0(**lab, InternetPath::kAddrB, 7422, 1000ms));
  a.Call("newnetwork");

  testutil::WriteTree(folder, {{"jahr/2024/bericht.bin", testutil::Noise(8 << 20, 5)}});
  a.Call("backup");
  ASSERT_EQ(a.Call("idle", 120s), true);
  json runs = a.Call("runs");  // newest first: verify, backup, then the first pair
  ASSERT_EQ(runs.size(), 4u) << runs.dump();
  EXPECT_EQ(runs[1]["kind"], "backup");
  EXPECT_EQ(runs[1]["status"], "success") << runs.dump();
  EXPECT_EQ(runs[0]["kind"], "verify");
  EXPECT_EQ(runs[0]["status"], "success") << runs.dump();

  json snaps = a.Call("snapshots " + B);
  ASSERT_EQ(snaps.size(), 2u) << snaps.dump();
  const fs::path restoreInto = dirA.path() / "wiederhergestellt";
  fs::create_directories(restoreInto);
  json restored =
      a.Call("restore " + B + " " + snaps[0]["id"].get<std::string>() + " " + restoreInto.string());
  EXPECT_EQ(restored["files"], 2) << restored.dump();
  EXPECT_EQ(testutil::ReadTree(restoreInto / "Dokumente"), testutil::ReadTree(folder));
}

}  // namespace
}  // namespace tavik::cmd
