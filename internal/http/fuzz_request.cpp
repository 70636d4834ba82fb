// Feeds arbitrary bytes to the server as one connection's input: request
// lines, heads, chunked bodies, pipelining. The server runs with the options
// the agent serves its API with. Even inputs go over a socket, so the reactor
// reads the heads; odd ones come through a stream of another kind in small
// pieces, served by a thread of its own. Nothing may crash or hang; the
// handler reads the body and answers through the router.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "http/fuzz_input.h"
#include "http/http.h"

using namespace tavik;
using namespace std::chrono_literals;

namespace {

http::Server& TheServer() {
  static http::Router* router = [] {
    auto* r = new http::Router;
    auto echo = [](http::Request& req, http::ResponseWriter& w) {
      auto body = req.ReadAll(1 << 16);
      w.Headers().Set("X-Path", req.PathValue("id") + req.Path() + req.Query("q"));
      (void)w.Write(body ? *body : body.error().Message());
    };
    (void)r->Handle("GET /v1/blobs/{id}", echo);
    (void)r->Handle("PUT /v1/blobs/{id}", echo);
    (void)r->Handle("/v1/files/{rest...}", echo);
    (void)r->Handle("/", echo);
    return r;
  }();
  // As cmd/tavik serves the API.
  static http::Server* server = new http::Server(
      *router, http::ServerOptions{
                   .readHeaderTimeout = 10s, .readTimeout = 30s, .writeTimeout = 60s, .idleTimeout = 120s});
  return *server;
}

// Writes `in` to the server's end of a socket pair, reading its answers
// meanwhile, then ends the stream and reads until the server closes.
void OverSocket(http::Server& srv, const std::string& in) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) return;
  if (!srv.ServeConn(Context::Background(), http::NewSocketStream(sv[0]))) {
    ::close(sv[1]);
    return;
  }
  size_t sent = 0;
  bool ended = false;
  char buf[16 * 1024];
  auto limit = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    if (!ended && sent == in.size()) {
      ::shutdown(sv[1], SHUT_WR);
      ended = true;
    }
    pollfd p{sv[1], short(POLLIN | (ended ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 100) < 0) break;
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(sv[1], in.data() + sent, in.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += size_t(n);
      if (n < 0 && errno != EAGAIN) sent = in.size();  // the server closed
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(sv[1], buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
    }
    if (std::chrono::steady_clock::now() > limit) __builtin_trap();  // the server hangs
  }
  ::close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::Server& srv = TheServer();
  if (size == 0) return 0;
  std::string in = http::fuzz::Expand(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    OverSocket(srv, in);
  } else if (!srv.ServeConn(Context::Background(),
                            std::make_unique<http::fuzz::ScriptStream>(std::move(in), 7))) {
    return 0;
  }
  // The connection ends at the end of the input.
  auto limit = std::chrono::steady_clock::now() + 20s;
  while (srv.OpenConnections() > 0) {
    if (std::chrono::steady_clock::now() > limit) __builtin_trap();
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return 0;
}
