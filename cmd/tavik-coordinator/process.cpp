#include "cmd/tavik-coordinator/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "http/http.h"
#include "identity/identity.h"

extern char** environ;

namespace tavik::coordtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* Binary() { return TAVIK_COORDINATOR_BINARY; }

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

std::pair<int, std::string> Fetch(const std::string& method, const std::string& url,
                                  const std::string& form) {
  http::Client client;
  http::ClientRequest req{.method = method, .url = url, .body = form};
  if (method == "POST") req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  auto r = client.Do(Context::Background(), std::move(req));
  if (!r) return {0, r.error().Message()};
  return {r->status, r->ReadAll(1 << 20).value_or("")};
}

std::string FormEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(char(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

Coordinator::Coordinator(std::string extraConfig, std::string scheme)
    : port_(FreePort()), scheme_(std::move(scheme)) {
  // Cheap password hashes keep sign-ups and logins fast in tests.
  std::string cfg = "listen: 127.0.0.1:" + std::to_string(port_) + "\npublicURL: " + url() +
                    "\nsecurity:\n  scryptLogN: 10\n" + extraConfig;
  config_ = dir_.Write("coordinator.yaml", cfg);
  pid_ = Spawn({Binary(), "--config", config_, "--data", data().string()}, log());
  EXPECT_GT(pid_, 0);
}

Coordinator::~Coordinator() { Stop(); }

bool Coordinator::Ready(const coordclient::Options& opts) {
  auto id = identity::Identity::Generate();
  auto c = coordclient::Client::New(url(), *id, opts);
  for (int i = 0; i < 300; ++i) {
    if ((*c)->Hello(Context::Background(), {.name = "probe"}).has_value()) return true;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "coordinator did not come up:\n" << ReadFile(log()).value_or("");
  return false;
}

int Coordinator::Stop() {
  if (pid_ <= 0) return exit_;
  kill(pid_, SIGTERM);
  exit_ = WaitExit(pid_, 10s);
  if (exit_ < 0) kill(pid_, SIGKILL), waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return exit_;
}

int Coordinator::Admin(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{Binary(), "--config", config_, "--data", data().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = Spawn(argv, log());
  return pid > 0 ? WaitExit(pid, std::chrono::seconds(30)) : -1;
}

std::string Coordinator::OutboxLink(const std::string& to) const {
  std::string best, newest;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data() / "outbox", ec)) {
    auto text = ReadFile(e.path());
    if (!text || text->find("To: " + to + "\r\n") == std::string::npos) continue;
    if (e.path().filename().string() > newest) {
      newest = e.path().filename().string();
      std::smatch m;
      if (std::regex_search(*text, m, std::regex(R"(https?://\S+)"))) best = m.str();
    }
  }
  return best;
}

std::string Coordinator::WaitOutboxLink(const std::string& to, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  std::string link = OutboxLink(to);
  while (link.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    link = OutboxLink(to);
  }
  return link;
}

bool Coordinator::Confirm(const std::string& email) const {
  std::string link = WaitOutboxLink(email);
  size_t at = link.find("/confirm?token=");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no confirmation link for " << email << ": " << link;
    return false;
  }
  std::string token = link.substr(link.find("token=") + 6);
  return Fetch("POST", url() + "/confirm", "token=" + token).first == 200;
}

int Coordinator::Approve(const std::string& pageURL, const std::string& email, const std::string& password,
                         const std::string& code) const {
  return Fetch("POST", pageURL,
               "email=" + FormEscape(email) + "&password=" + FormEscape(password) +
                   "&action=approve&code=" + FormEscape(code))
      .first;
}

}  // namespace tavik::coordtest
