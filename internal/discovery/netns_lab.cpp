/*
 * Builds a small test network by running the `ip` program, and starts threads inside its nodes.
 * Create first clears namespaces of dead processes, then makes the bridge and links each node to
 * it, and finally tries to join node 0. The lab records namespaces as it goes, so its destructor
 * can also remove a half-built network.
 */
#include "discovery/netns_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/file.h"

namespace tavik::discovery::testing {

namespace {

// Runs `ip` with the arguments; the error carries its output.
Status ip(const std::vector<std::string>& args) {
  std::string cmd = "ip";
  for (const auto& a : args) cmd += " " + a;
  // Only standard output comes through the pipe, so standard error is merged into it to get the
  // cause of a failure.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return Fail(ErrnoError("popen", errno));
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  if (rc != 0) return Fail(Errorf("{}: exit {}: {}", cmd, WEXITSTATUS(rc), out));
  return Ok();
}

// Namespaces left behind by a test process that died (their names carry its pid).
void removeStale() {
  auto entries = ReadDir("/var/run/netns");
  for (const auto& e : entries ? *entries : std::vector<DirEntry>{}) {
    const std::string& name = e.name;
    unsigned pid = 0;
    char rest[16];
    // "tvkd123n0" gives pid 123 and rest "n0"; a name with nothing after the number yields one
    // conversion and is skipped.
    if (std::sscanf(name.c_str(), "tvkd%u%15s", &pid, rest) != 2) continue;
    // Signal 0 only tests for existence. ESRCH alone proves the process gone; a refusal for lack
    // of permission means it still runs.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ip({"netns", "del", name}).IgnoreError();  // best effort: a later run tries again
  }
}

}  // namespace

Result<std::unique_ptr<NetnsLab>> NetnsLab::Create(int nodes) {
  if (::geteuid() != 0) return Fail(Error("network namespaces need root"));
  removeStale();
  std::unique_ptr<NetnsLab> lab(new NetnsLab);
  std::string prefix = fmt::format("tvkd{}", ::getpid());
  lab->bridgeNs_ = prefix + "br";
  if (auto st = ip({"netns", "add", lab->bridgeNs_}); !st) {
    // Nothing was created, so the destructor must not delete a namespace of this name.
    lab->bridgeNs_.clear();
    return Fail(Wrap(st.error(), "ip netns unavailable"));
  }
  const std::string& br = lab->bridgeNs_;
  TAVIK_TRY(ip({"-n", br, "link", "add", "br0", "type", "bridge"}));
  TAVIK_TRY(ip({"-n", br, "link", "set", "br0", "up"}));
  for (int i = 0; i < nodes; ++i) {
    std::string ns = fmt::format("{}n{}", prefix, i);
    TAVIK_TRY(ip({"netns", "add", ns}));
    // Recorded before the links are made, so that a failure in a later step still removes it.
    lab->nodes_.push_back(ns);
    std::string port = fmt::format("p{}", i);
    // The pair is created with its ends already in the two namespaces, so neither appears on the
    // host.
    TAVIK_TRY(ip({"-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", port, "netns", br}));
    TAVIK_TRY(ip({"-n", br, "link", "set", port, "master", "br0", "up"}));
    TAVIK_TRY(ip({"-n", ns, "addr", "add", lab->Address(i) + "/24", "brd", "+", "dev", "eth0"}));
    TAVIK_TRY(ip({"-n", ns, "link", "set", "eth0", "up"}));
    TAVIK_TRY(ip({"-n", ns, "link", "set", "lo", "up"}));
  }
  // Joining a namespace needs more than creating one (CAP_SYS_ADMIN in it).
  Status joined = Ok();
  // The join must come before `joined` is read, since the thread writes it through a reference.
  lab->Spawn(0, [&](const Status& st) { joined = st; }).join();
  TAVIK_TRY(joined);
  return lab;
}

NetnsLab::~NetnsLab() {
  // Best effort: a namespace left behind is removed by the next lab.
  for (const auto& ns : nodes_) ip({"netns", "del", ns}).IgnoreError();
  if (!bridgeNs_.empty()) ip({"netns", "del", bridgeNs_}).IgnoreError();
}

std::string NetnsLab::Address(int node) const { return fmt::format("10.77.0.{}", node + 1); }

std::thread NetnsLab::Spawn(int node, std::function<void(const Status&)> fn) const {
  std::string path = "/var/run/netns/" + nodes_[node];
  // setns moves only the calling thread, hence a new one. The path is captured by value, so the
  // thread doesn't depend on the lab object.
  return std::thread([path, fn = std::move(fn)] {
    auto ns = File::Open(path, OpenFlags::kRead);
    if (!ns) return fn(Fail(ns.error()));
    if (::setns(ns->fd().get(), CLONE_NEWNET) != 0) return fn(Fail(ErrnoError("setns", path, errno)));
    fn(Ok());
  });
}

}  // namespace tavik::discovery::testing
