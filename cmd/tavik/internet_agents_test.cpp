// Two agents that share no network pair through one tavik-coordinator
// process: each agent runs in a network namespace of its own that has only
// a loopback interface, where the coordinator's address 127.0.0.1:<port> is
// a relay to the coordinator in the test's own namespace. Driven through
// tavik_testdriver: an e-mail invitation travels through the coordinator's
// outbox, is accepted and then declined; a code invitation made before it
// still works afterwards, both sides see the same four safety words, confirm,
// and end as each other's buddies.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/testutil.h"
#include "cmd/tavik-coordinator/process.h"
#include "cmd/tavik/driver_test.h"
#include "coordclient/coordclient.h"

namespace tavik::cmd {
namespace {

using namespace driver;
using testutil::TempDir;

int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A network namespace with nothing but its loopback interface.
class Island {
 public:
  static std::unique_ptr<Island> Create(const std::string& name) {
    if (::geteuid() != 0) return nullptr;
    if (run({"ip", "netns", "add", name}) != 0) return nullptr;
    auto i = std::unique_ptr<Island>(new Island(name));
    if (run({"ip", "-n", name, "link", "set", "lo", "up"}) != 0) return nullptr;
    return i;
  }
  ~Island() { run({"ip", "netns", "del", name_}); }
  const std::string& Name() const { return name_; }

  // A listening TCP socket on 127.0.0.1:port inside the namespace.
  int Listen(int port) const {
    int fd = -1;
    std::thread([&] {
      int ns = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
      ::close(ns);
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        fd = -1;
      }
    }).join();
    return fd;
  }

 private:
  explicit Island(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Carries every connection to a listening socket (in some namespace) to
// 127.0.0.1:target of the test's own namespace.
class Relay {
 public:
  Relay(int listenFd, int target) : ln_(listenFd), target_(target) {
    ::pipe2(stop_, O_CLOEXEC);
    accepting_ = std::thread([this] { acceptLoop(); });
  }
  ~Relay() {
    ::write(stop_[1], "x", 1);
    accepting_.join();
    std::lock_guard l(mu_);
    for (auto& t : pumps_) t.join();
    ::close(ln_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{ln_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || p[1].revents) return;
      int c = ::accept4(ln_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(target_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(up);
        continue;
      }
      std::lock_guard l(mu_);
      pumps_.emplace_back([this, c, up] { pump(c, up); });
    }
  }
  void pump(int a, int b) {
    char buf[65536];
    for (;;) {
      pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 3, -1) < 0 || p[2].revents) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || ::send(p[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL) != n) done = true;
      }
      if (done) break;
    }
    ::close(a);
    ::close(b);
  }

  int ln_, target_;
  int stop_[2] = {-1, -1};
  std::thread accepting_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
};

// The port agents use for the coordinator inside their namespaces.
constexpr int kAgentPort = 8440;

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// Mails written to the coordinator's outbox for this address.
size_t outboxCount(const coordtest::Coordinator& c, const std::string& to) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(c.data() / "outbox", ec)) {
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find("To: " + to + "\r\n") != std::string::npos) ++n;
  }
  return n;
}

// Creates an account and confirms it through the link of its mail.
void account(const coordtest::Coordinator& coord, const std::string& email) {
  auto id = identity::Identity::Generate();
  auto c = coordclient::Client::New(coord.url(), *id);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Hello(Context::Background(), {.name = "setup"}));
  ASSERT_TRUE((*c)->AccountSignUp(Context::Background(), email, "correct-horse-battery-staple"));
  ASSERT_TRUE(coord.Confirm(email));
}

std::vector<std::string> words(const json& p) { return p["words"].get<std::vector<std::string>>(); }

TEST(InternetAgents, PairThroughTheCoordinatorWithoutSharingANetwork) {
  const std::string tag = "tvk16-" + std::to_string(::getpid());
  auto islandA = Island::Create(tag + "-a");
  auto islandB = islandA ? Island::Create(tag + "-b") : nullptr;
  if (!islandA || !islandB) GTEST_SKIP() << "needs root and ip netns";
  coordtest::Coordinator coord;
  ASSERT_TRUE(coord.Ready());
  account(coord, "anna@example.org");
  account(coord, "bert@example.org");
  Relay relayA(islandA->Listen(kAgentPort), portOf(coord.url()));
  Relay relayB(islandB->Listen(kAgentPort), portOf(coord.url()));

  const std::string extra = "coordinator:\n  url: http://127.0.0.1:" + std::to_string(kAgentPort) + "\n";
  TempDir dirA, dirB;
  Agent a(islandA->Name(), dirA.path(), "anna", 0, extra);
  Agent b(islandB->Name(), dirB.path(), "bert", 0, extra);
  EXPECT_EQ(a.Call("link anna@example.org correct-horse-battery-staple").get<std::string>(),
            "anna@example.org")
      << a.stderrText();
  b.Call("link bert@example.org correct-horse-battery-staple");
  const json idA = a.Call("id"), idB = b.Call("id");

  // A code invitation made first, used at the end.
  const std::string code = a.Call("invite 3221225472")["code"];

  // An e-mail invitation goes out through the outbox, is listed for Bert's
  // account and accepted, and then declined: no buddies, nothing else gone.
  EXPECT_EQ(a.Call("invite-email Bert@Example.org 1073741824")["email"], "bert@example.org");
  EXPECT_EQ(outboxCount(coord, "bert@example.org"), 2u);  // the confirmation, then the invitation
  json incoming = b.Call("invites")["incoming"];
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(incoming[0]["fromEmail"], "anna@example.org");
  json byMail = b.Call("accept-invite " + incoming[0]["id"].get<std::string>() + " 1073741824");
  EXPECT_EQ(byMail["role"], "invitee");
  EXPECT_EQ(byMail["peerCode"], idA["code"]);
  a.Call("pairings");  // reveals
  EXPECT_EQ(words(find(b.Call("pairings"), "id", byMail["id"])).size(), 4u);
  b.Call("decline-pairing " + byMail["id"].get<std::string>());
  EXPECT_EQ(find(a.Call("pairings"), "id", byMail["id"])["status"], "declined");
  EXPECT_FALSE(a.Try("confirm-pairing " + byMail["id"].get<std::string>()).value("ok", true));
  EXPECT_TRUE(a.Call("buddies").empty());
  EXPECT_TRUE(b.Call("buddies").empty());

  // The code invitation: same words on both sides, both confirm, buddies.
  json byCode = b.Call("accept-code " + code + " 2147483648");
  const std::string id = byCode["id"];
  EXPECT_TRUE(words(byCode).empty());
  EXPECT_TRUE(b.Call("buddies").empty());  // accepting never adds the buddy by itself
  json pa = find(a.Call("pairings"), "id", id), pb = find(b.Call("pairings"), "id", id);
  ASSERT_EQ(words(pa).size(), 4u);
  EXPECT_EQ(words(pa), words(pb));
  EXPECT_EQ(pa["peerCode"], idB["code"]);
  EXPECT_EQ(pb["peerCode"], idA["code"]);
  a.Call("confirm-pairing " + id);
  b.Call("confirm-pairing " + id);
  EXPECT_EQ(find(a.Call("pairings"), "id", id)["status"], "active");
  b.Call("pairings");

  json ab = find(a.Call("buddies"), "id", idB["id"]), ba = find(b.Call("buddies"), "id", idA["id"]);
  ASSERT_FALSE(ab.is_null());
  ASSERT_FALSE(ba.is_null());
  EXPECT_EQ(ab["hostQuota"], 3221225472);
  EXPECT_EQ(ba["hostQuota"], 2147483648);
  EXPECT_EQ(ab["address"], "");
  EXPECT_EQ(a.Call("buddies").size(), 1u);
}

}  // namespace
}  // namespace tavik::cmd
