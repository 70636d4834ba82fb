// The server under connection pressure: health latency (p50/p99, a fresh
// connection per request, as the service's health check asks) with 0, 1,000
// and 10,000 idle connections and with 1,000 slowloris connections, and the
// server's memory per idle connection, plain and TLS. The server runs in a
// child process with the options the agent serves its API (plain) and the
// peer port (TLS) with, so that its resident memory is its own.
//
//   bench_http_conns [--requests N] [--idle N] [--slowloris N] [--tls-idle N]
//
// Raises its descriptor limit to the hard limit (10,000 idle connections need
// more than 10,000 descriptors on each side). Goal: p99 under 100 ms at
// 10,000 idle connections, under 10 KiB per idle connection.
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "http/http.h"
#include "http/net.h"

using namespace tavik;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

Identity MakeIdentity() {
  Identity id;
  id.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  id.cert = X509_new();
  X509_set_version(id.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(id.cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(id.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(id.cert), 3600);
  X509_NAME* name = X509_get_subject_name(id.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1,
                             -1, 0);
  X509_set_issuer_name(id.cert, name);
  X509_set_pubkey(id.cert, id.key);
  X509_sign(id.cert, id.key, nullptr);
  return id;
}

void RaiseDescriptorLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

// The child: a plain server and a TLS server; writes their ports to `out`
// and serves until its parent goes away.
[[noreturn]] void RunServers(int out) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  http::Router router;
  (void)router.Handle("GET /api/v1/health", [](http::Request&, http::ResponseWriter& w) {
    w.Headers().Set("Content-Type", "application/json; charset=utf-8");
    (void)w.Write(R"({"status":"ok","version":"v0.9.0"})"
                  "\n");
  });
  http::Server plain(
      router, {.readHeaderTimeout = 10s, .readTimeout = 30s, .writeTimeout = 60s, .idleTimeout = 120s});
  Identity id = MakeIdentity();
  auto tlsCtx = http::NewTlsContext({.server = true, .certificate = id.cert, .key = id.key});
  http::ServerOptions to{.readHeaderTimeout = 15s, .idleTimeout = 120s};
  to.tls = *tlsCtx;
  to.verifyPeer = [](X509*) -> Result<http::ConnContextFunc> { return http::ConnContextFunc{}; };
  http::Server tls(router, to);
  auto l1 = http::Listen("127.0.0.1:0");
  auto l2 = http::Listen("127.0.0.1:0");
  if (!l1 || !l2) _exit(1);
  std::string ports = l1->Addr() + " " + l2->Addr() + "\n";
  (void)!::write(out, ports.data(), ports.size());
  ::close(out);
  std::thread a([&] { (void)plain.Serve(Context::Background(), std::move(*l1)); });
  std::thread b([&] { (void)tls.Serve(Context::Background(), std::move(*l2)); });
  for (;;) pause();
}

int Port(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Resident memory of a process in bytes.
size_t Rss(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/statm");
  size_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * size_t(sysconf(_SC_PAGESIZE));
}

size_t OpenFds(pid_t pid) {
  size_t n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Waits until the server holds `n` descriptors more than `base` (it has
// accepted the connections) and its memory has settled.
void Settle(pid_t pid, size_t base, size_t n) {
  auto end = Steady::now() + 20s;
  while (OpenFds(pid) < base + n && Steady::now() < end) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);
}

// One health request on a fresh connection; milliseconds, or -1.
double Health(int port) {
  auto t0 = Steady::now();
  int fd = Connect(port);
  if (fd < 0) return -1;
  static const char kReq[] = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, kReq, sizeof kReq - 1, MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  ::close(fd);
  if (got.rfind("HTTP/1.1 200", 0) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

struct Latency {
  double p50 = 0, p99 = 0, max = 0;
  int failed = 0;
};

Latency Measure(int port, int requests) {
  std::vector<double> ms;
  Latency out;
  for (int i = 0; i < requests; ++i) {
    double m = Health(port);
    if (m < 0) {
      ++out.failed;
    } else {
      ms.push_back(m);
    }
    std::this_thread::sleep_for(2ms);
  }
  if (ms.empty()) return out;
  std::sort(ms.begin(), ms.end());
  out.p50 = ms[ms.size() / 2];
  out.p99 = ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.99))];
  out.max = ms.back();
  return out;
}

// Connections that never finish a request, kept open: dropped ones are
// opened again. Slowloris ones send a head line by line, one line a second.
class Pressure {
 public:
  Pressure(int port, size_t n, bool slow) : port_(port), slow_(slow), fds_(n, -1) {
    for (auto& fd : fds_) Open(fd);
    thread_ = std::thread([this] { Run(); });
  }
  ~Pressure() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  size_t Reopened() const { return reopened_.load(); }

 private:
  void Open(int& fd) {
    fd = Connect(port_);
    if (fd >= 0 && slow_) {
      static const char kStart[] = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      (void)!::send(fd, kStart, sizeof kStart - 1, MSG_NOSIGNAL);
    }
  }
  void Run() {
    std::vector<pollfd> ps(fds_.size());
    auto nextLine = Steady::now() + 1s;
    while (!stop_) {
      for (size_t i = 0; i < fds_.size(); ++i) ps[i] = {fds_[i], POLLIN, 0};
      ::poll(ps.data(), ps.size(), 100);
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0 || ps[i].revents) {
          if (fds_[i] >= 0) ::close(fds_[i]);
          Open(fds_[i]);
          ++reopened_;
        }
      }
      if (slow_ && Steady::now() >= nextLine) {
        nextLine += 1s;
        for (int fd : fds_)
          if (fd >= 0) (void)!::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
  }

  int port_;
  bool slow_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> reopened_{0};
  std::thread thread_;
};

void Print(const char* what, const Latency& l) {
  std::printf("%-28s %8.2f %8.2f %8.2f %7d\n", what, l.p50, l.p99, l.max, l.failed);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 300;
  size_t idle = 10000, slow = 1000, tlsIdle = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    size_t v = std::stoul(argv[i + 1]);
    if (a == "--requests") requests = int(v);
    if (a == "--idle") idle = v;
    if (a == "--slowloris") slow = v;
    if (a == "--tls-idle") tlsIdle = v;
  }
  RaiseDescriptorLimit();
  signal(SIGPIPE, SIG_IGN);
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    RunServers(pipeFds[1]);
  }
  ::close(pipeFds[1]);
  char buf[256] = {0};
  ssize_t n = ::read(pipeFds[0], buf, sizeof buf - 1);
  ::close(pipeFds[0]);
  if (n <= 0) return 1;
  std::string addrs(buf, size_t(n));
  std::string plainAddr = addrs.substr(0, addrs.find(' '));
  std::string tlsAddr = addrs.substr(addrs.find(' ') + 1);
  tlsAddr.pop_back();
  int port = Port(plainAddr);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  std::printf("server pid %d on %s (TLS %s); descriptor limit %llu\n", int(child), plainAddr.c_str(),
              tlsAddr.c_str(), static_cast<unsigned long long>(rl.rlim_cur));
  std::printf("%-28s %8s %8s %8s %7s\n", "health latency (ms)", "p50", "p99", "max", "failed");

  Measure(port, 20);  // warm up
  Print("0 idle connections", Measure(port, requests));
  size_t fds0 = OpenFds(child), rss0 = Rss(child);
  size_t rssIdle = 0;
  {
    size_t first = std::min<size_t>(1000, idle);
    Pressure some(port, first, false);
    Settle(child, fds0, first);
    Print((std::to_string(first) + " idle connections").c_str(), Measure(port, requests));
    Pressure rest(port, idle - first, false);
    Settle(child, fds0, idle);
    rssIdle = Rss(child);
    Print((std::to_string(idle) + " idle connections").c_str(), Measure(port, requests));
    std::printf("  (idle connections re-opened after the server dropped them: %zu)\n",
                some.Reopened() + rest.Reopened());
  }
  std::this_thread::sleep_for(500ms);
  {
    size_t base = OpenFds(child);
    Pressure loris(port, slow, true);
    Settle(child, base, slow);
    std::this_thread::sleep_for(1500ms);  // every one has sent a line or two more
    Print((std::to_string(slow) + " slowloris connections").c_str(), Measure(port, requests));
  }
  std::printf("server memory per idle connection: %.0f bytes (plain, %zu connections)\n",
              double(rssIdle - rss0) / double(idle), idle);

  // Idle TLS connections after their handshake.
  {
    auto ctx = http::NewTlsContext({});
    std::this_thread::sleep_for(500ms);
    size_t fdsT = OpenFds(child), rssT = Rss(child);
    std::vector<std::unique_ptr<http::Stream>> conns;
    for (size_t i = 0; i < tlsIdle; ++i) {
      auto fd = http::DialTcp(Context::Background(), tlsAddr, Steady::now() + 5s, {});
      if (!fd) continue;
      auto s = http::NewTlsStream(*fd, ctx->get(), "");
      if (s && (*s)->Handshake(false, Steady::now() + 5s)) conns.push_back(std::move(*s));
    }
    Settle(child, fdsT, conns.size());
    std::printf(
        "server memory per idle connection: %.0f bytes (TLS 1.3 after the handshake, %zu connections)\n",
        double(Rss(child) - rssT) / double(std::max<size_t>(1, conns.size())), conns.size());
  }
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
