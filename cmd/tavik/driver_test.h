// One whole agent as a real process in a network namespace (or in the
// test's own), driven by tavik_testdriver (one command per line, one JSON
// answer per line), for the multi-device tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tavik::cmd::driver {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Where an agent listens: its local web API and its LAN peer port.
struct Listen {
  std::string api = "127.0.0.1:7420";
  std::string peer = ":7421";
};

// One agent process in the network namespace `ns` ("": the test's own, then
// give each agent ports of its own); `extraConfig` is appended to its
// configuration file (without it the agent has no coordinator).
class Agent {
 public:
  Agent(std::string ns, fs::path dir, std::string tag, int p2pPort = 0, const std::string& extraConfig = "",
        const Listen& listen = {})
      : ns_(std::move(ns)), dir_(std::move(dir)), tag_(std::move(tag)) {
    std::ofstream(dir_ / "config.yaml")
        << "dataDir: " << dir_.string() << "\nserver:\n  listen: " << listen.api << "\npeer:\n  listen: \""
        << listen.peer
        << "\"\n"
        // No coordinator and no relay outside the lab.
        << "  p2pPort: " << p2pPort << "\n  relays: []\nlog:\n  level: debug\n"
        << (extraConfig.empty() ? "coordinator:\n  url: ''\n" : extraConfig);
    Start();
  }
  ~Agent() {
    if (pid_ > 0) Quit();
  }

  void Start() {
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / (tag_ + ".err")).c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args{TAVIK_DRIVER, (dir_ / "config.yaml").string()};
    if (!ns_.empty()) args.insert(args.begin(), {"ip", "netns", "exec", ns_});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Each device has its own machine key; no other TAVIK_ variable passes.
    std::vector<std::string> env{"TAVIK_MACHINE_KEY_FILE=" + (dir_ / "machine.key").string()};
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).rfind("TAVIK_", 0) != 0) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    buf_.clear();
    json up = read(60s);
    ASSERT_EQ(up.value("ok", false), true) << up.dump() << stderrText();
  }

  // Sends a command; its result (the test fails on an error answer).
  json Call(const std::string& line, std::chrono::seconds limit = 60s) {
    json a = Try(line, limit);
    EXPECT_TRUE(a.value("ok", false)) << tag_ << " " << line << ": " << a.dump();
    return a.contains("result") ? a["result"] : json();
  }
  json Try(const std::string& line, std::chrono::seconds limit = 60s) {
    std::string l = line + "\n";
    if (::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return json{{"ok", false}};
    return read(limit);
  }

  void Kill() {
    ::kill(pid_, SIGKILL);  // ip netns exec, if any, replaced itself with the driver
    wait();
  }
  void Quit() {
    (void)::write(to_, "quit\n", 5);
    wait();
  }
  std::string stderrText() const {
    std::ifstream in(dir_ / (tag_ + ".err"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  json read(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return json::parse(line, nullptr, false);
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return json{{"ok", false}, {"error", "timeout"}};
      char chunk[65536];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return json{{"ok", false}, {"error", "driver ended"}};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  void wait() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string ns_;
  fs::path dir_;
  std::string tag_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

inline bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return cond();
}

inline json find(const json& list, const std::string& key, const std::string& value) {
  for (const auto& e : list) {
    if (e.value(key, "") == value) return e;
  }
  return json();
}

}  // namespace tavik::cmd::driver
