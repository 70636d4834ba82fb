// Server: serves a Handler on TCP listeners (optionally TLS with a peer
// check) or over streams another transport hands in.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "http/errors.h"
#include "http/response.h"
#include "http/stream.h"
#include "http/tls.h"

namespace tavik::http {

// A listening TCP socket (move-only). Closing it stops new connections.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();
  // The bound address ("127.0.0.1:34567"); port 0 in Listen picks one.
  std::string Addr() const;
  bool Valid() const { return fd_ >= 0; }
  // The listening descriptor (for the server's poller).
  int Fd() const { return fd_; }
  void Close();

 private:
  friend Result<Listener> Listen(std::string_view addr);
  int fd_ = -1;
  std::string addr_;
};

// Opens a TCP listener on "host:port" (":port" = all addresses). Errors read
// like "listen tcp 127.0.0.1:7420: bind: address already in use".
Result<Listener> Listen(std::string_view addr);

// Passes the server's own error messages to `log` at `level` ("http server"
// with the text under "err").
std::function<void(const std::string&)> ErrorLogTo(const Logger& log, Level level);

struct ServerOptions {
  // Time to read a request's headers: a new connection has it from its start
  // to the end of its first request's headers, a kept one from the first
  // byte of the next request.
  Duration readHeaderTimeout{};
  // Time to read a whole request, headers and body, from its first byte.
  Duration readTimeout{};
  // Time from the end of the request headers until the response is written;
  // a handler may move it with SetWriteDeadline / DisableWriteTimeout.
  Duration writeTimeout{};
  // Time a keep-alive connection may wait for its next request (0: readTimeout).
  Duration idleTimeout{};
  // Zero durations mean no limit.
  // Connections open at once (0: as many as the process's descriptor limit
  // allows, less a reserve for the rest of the process, shared by every
  // server). At the bound the connection that has waited longest without
  // sending a request is closed for the new one (first those that never
  // completed a request, then idle keep-alive ones); while every connection
  // is busy with a request, new ones wait in the listen backlog.
  size_t maxConnections = 0;
  // Limit of the request line and headers (plus 4 KiB). A request over it,
  // with more than 1,000 header fields, or with a field name or value longer
  // than 65,533 bytes is answered 431 "Request Header Fields Too Large" and
  // its connection closed.
  size_t maxHeaderBytes = 1 << 20;
  // The server's own error messages (handshake failures, refused peers,
  // refused requests, handler exceptions, accept errors), at most a few per
  // second. Absent: dropped.
  std::function<void(const std::string&)> errorLog;
  // TLS: when set, every accepted TCP connection is TLS (handshake time-out:
  // the smallest of the read-header, read and write time-outs).
  std::shared_ptr<SSL_CTX> tls;
  ServerVerifyFunc verifyPeer;
  // Per-connection step (after TLS): may decorate the connection's context
  // from the stream (e.g. record the remote peer identifier). Quick and
  // non-blocking, like verifyPeer.
  std::function<Context(const Context&, Stream&)> connContext;
};

// Connections wait for a request without holding a thread: one reactor thread
// per server reads request heads of every waiting connection; a request whose
// head is complete goes to a worker thread, which runs the handler (handlers
// block as they like, e.g. stream a body for minutes) and hands the
// connection back when it goes idle.
class Server {
 public:
  Server(Handler handler, ServerOptions opts = {});
  // Closes everything still open (as Close) and waits for the threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections on `ln` until Shutdown or Close; returns
  // ErrServerClosed then, or an error when the listener fails. Requests'
  // contexts derive from `ctx` (values and cancellation); ending `ctx` does
  // not stop Serve (call Shutdown or Close; pass WithoutCancel(ctx) when a
  // graceful phase should not cancel requests at once).
  Status Serve(const Context& ctx, Listener ln);
  // Serves HTTP over a stream another transport supplies and returns at once
  // (ErrServerClosed after Shutdown/Close). A stream from NewSocketStream
  // waits for its requests in the reactor like an accepted connection; any
  // other stream is served on a thread of its own for its whole life.
  Status ServeConn(const Context& ctx, std::unique_ptr<Stream> stream);
  // Graceful shutdown: stops accepting (listeners closed before it returns),
  // closes idle keep-alive connections and connections that sent nothing for
  // 5 s, lets requests in flight finish and then closes their connections.
  // Ok once every connection ended; when `ctx` ends first, closes the rest at
  // once (their request contexts are cancelled) and returns ctx's error.
  Status Shutdown(const Context& ctx);
  // Closes listeners and every connection at once and cancels the requests'
  // contexts; returns without waiting for handlers (the destructor waits).
  void Close();
  // Runs `fn` when Shutdown begins (e.g. to end long-lived event streams,
  // which would otherwise hold the graceful phase until its limit).
  void RegisterOnShutdown(std::function<void()> fn);
  // Connections open right now (for tests and status).
  size_t OpenConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavik::http
