// A server for the throughput benchmark (bench.sh): answers GET /health with
// a small JSON body, like the agent's health route, on the address given as
// the first argument (default 127.0.0.1:0). Prints the bound address, then
// serves until SIGTERM/SIGINT. "--free-port" prints a free loopback port and
// exits (for the script's nginx).
#include <csignal>
#include <cstdio>
#include <thread>

#include "http/http.h"

using namespace tavik;

namespace {
const std::string kBody = R"({"status":"ok","version":"v0.9.0"})"
                          "\n";
}

int main(int argc, char** argv) {
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  if (addr == "--free-port") {
    auto ln = http::Listen("127.0.0.1:0");
    if (!ln) return 1;
    std::string a = ln->Addr();
    std::printf("%s\n", a.substr(a.rfind(':') + 1).c_str());
    return 0;
  }
  http::Router router;
  auto added = router.Handle("GET /health", [](http::Request&, http::ResponseWriter& w) {
    w.Headers().Set("Content-Type", "application/json; charset=utf-8");
    (void)w.Write(kBody);
  });
  if (!added) {
    std::fprintf(stderr, "%s\n", added.error().Message().c_str());
    return 1;
  }
  http::ServerOptions opts;
  opts.readHeaderTimeout = std::chrono::seconds(10);
  opts.readTimeout = std::chrono::seconds(30);
  opts.writeTimeout = std::chrono::seconds(60);
  opts.idleTimeout = std::chrono::seconds(120);
  http::Server server(router, opts);
  auto ln = http::Listen(addr);
  if (!ln) {
    std::fprintf(stderr, "listen on %s: %s\n", addr.c_str(), ln.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n%zu\n", ln->Addr().c_str(), kBody.size());
  std::fflush(stdout);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread serving([&] { (void)server.Serve(Context::Background(), std::move(*ln)); });
  int sig = 0;
  sigwait(&set, &sig);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  (void)server.Shutdown(ctx);
  serving.join();
  return 0;
}
