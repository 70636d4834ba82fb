// The HTTP/1.1 layer every protocol of the agent runs on: the local API, the
// peer protocols, pairing and shares.
//
//   Server  - serves a Handler on a TCP listener (optionally TLS with a peer
//             check) or over any bidirectional Stream; time-outs, bounded
//             concurrency, graceful shutdown.
//   Router  - method and path patterns ("GET /api/v1/buddies/{id}"), the most
//             specific pattern wins, GET also answers HEAD, 405 with Allow.
//   Client  - per-peer keep-alive connection pools over a Dialer (TCP, TLS or
//             a stream supplied by another transport).
//
// Handlers are blocking functions run on the connection's own thread. Request
// and response bodies are streamed: the layer never holds a whole body.
//
//   http::Router r;
//   r.Handle("GET /v1/ping", [](http::Request& req, http::ResponseWriter& w) {
//     w.Header().Set("Content-Type", "application/json");
//     w.Write("{}");
//   });
//   TAVIK_ASSIGN(auto ln, http::Listen("127.0.0.1:0"));
//   http::Server srv(r, {.readHeaderTimeout = 10s});
//   std::thread t([&] { srv.Serve(ctx, std::move(ln)); });
//   ...
//   srv.Shutdown(shutdownCtx);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace tavik::http {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// ---------------------------------------------------------------------------
// Errors

extern const Error ErrServerClosed;   // "http: Server closed" (Serve after Shutdown/Close)
extern const Error ErrTimeout;        // "i/o timeout" (a stream deadline passed)
extern const Error ErrClosed;         // "use of closed network connection"
extern const Error ErrBodyTooLarge;   // "http: body too large" (ReadAll over its limit)
extern const Error ErrContentLength;  // "http: wrote more than the declared Content-Length"

// The standard reason phrase of a status code ("Not Found"), "" if unknown.
std::string_view StatusText(int code);

// ---------------------------------------------------------------------------
// Header: case-insensitive names, several values per name, insertion order kept.

class Header {
 public:
  // The first value of `name`, or "".
  std::string Get(std::string_view name) const;
  // All values of `name` in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string_view value);
  // Adds a value (e.g. a second Set-Cookie).
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Every (name, value) pair in insertion order; names as first given.
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }
  void Clear() { entries_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// ---------------------------------------------------------------------------
// Stream: a bidirectional byte stream (TCP, TLS over TCP, or a stream another
// transport supplies, e.g. a peer-to-peer library stream).

// What TLS told about the peer of a connection.
struct TlsInfo {
  std::vector<uint8_t> peerCertificate;  // DER of the peer's first certificate; empty if none
  std::string version;                   // e.g. "TLSv1.3"
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte into `buf` (blocking); 0 at the end of the stream.
  // Fails with ErrTimeout after the read deadline, ErrClosed after Close.
  virtual Result<size_t> ReadSome(std::span<uint8_t> buf) = 0;
  // Writes all of `data` (blocking). Fails with ErrTimeout after the write
  // deadline, ErrClosed after Close.
  virtual Status WriteAll(std::span<const uint8_t> data) = 0;
  // Deadlines for the reads / writes that follow; TimePoint::max() = none.
  virtual void SetReadDeadline(TimePoint t) = 0;
  virtual void SetWriteDeadline(TimePoint t) = 0;
  // Ends the stream in both directions. Thread-safe and idempotent; a ReadSome
  // or WriteAll blocked on another thread returns promptly with an error.
  virtual void Close() = 0;
  // Ends the sending direction only (the peer reads the end of the stream);
  // streams that cannot do that do nothing.
  virtual void CloseWrite() {}
  // Text form of the two ends ("127.0.0.1:51234", or a peer identifier).
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const { return {}; }
  // TLS details when the stream is TLS, else nullptr.
  virtual const TlsInfo* Tls() const { return nullptr; }
  // A pollable descriptor (Linux fd) used only to notice the peer hanging up
  // while a handler runs and to test idle pooled connections; -1 if none.
  virtual int PollHandle() const { return -1; }
};

// A Stream over a connected socket descriptor (TCP, Unix socket, socketpair);
// takes ownership of `fd`.
std::unique_ptr<Stream> NewSocketStream(int fd);

// ---------------------------------------------------------------------------
// TLS

// Called once per connection right after the TLS handshake with the peer's
// first certificate (nullptr when the peer presented none). Server side: an
// error refuses the connection (it is closed before any request is read and
// the refusal goes to the error log; the client sees a connection error); a value is
// a function applied to the connection's base context, so every request of the
// connection carries what it adds (e.g. WithValue(ctx, peerKey)); an empty
// function adds nothing.
using ConnContextFunc = std::function<Context(const Context&)>;
using ServerVerifyFunc = std::function<Result<ConnContextFunc>(X509* peerCert)>;
// Client side: an error fails the dial (e.g. "peer presented an unexpected key").
using ClientVerifyFunc = std::function<Status(X509* peerCert)>;

struct TlsContextOptions {
  bool server = false;
  X509* certificate = nullptr;  // own certificate (not owned; reference taken), may be null on a client
  EVP_PKEY* key = nullptr;      // its private key
  // Server: ask for a client certificate and refuse the handshake without one.
  bool requireClientCertificate = false;
  // The peer's certificate chain is not verified (any issuer, any dates): the
  // verify hook decides. false = OpenSSL's default verification against the
  // system trust store (for outside HTTPS services).
  bool acceptAnyPeerCertificate = true;
  bool tls13Only = true;  // minimum protocol version TLS 1.3
  bool disableSessionTickets = true;
};
// An SSL_CTX configured as above (ALPN "http/1.1").
Result<std::shared_ptr<SSL_CTX>> NewTlsContext(const TlsContextOptions& opts);

// ---------------------------------------------------------------------------
// Request (server side)

class Request {
 public:
  using Ctx = tavik::Context;

  const std::string& Method() const { return method_; }
  // The request target as sent ("/a%20b?x=1").
  const std::string& Target() const { return target_; }
  // The decoded path ("/a b").
  const std::string& Path() const { return path_; }
  // The path as sent, still escaped ("/a%20b").
  const std::string& RawPath() const { return rawPath_; }
  // The query without "?" ("x=1&y=2").
  const std::string& RawQuery() const { return rawQuery_; }
  // The first value of query parameter `key`, decoded ("+" is a space); "" if absent.
  std::string Query(std::string_view key) const;
  // Whether the query has `key` at all.
  bool HasQuery(std::string_view key) const;
  const Header& Headers() const { return header_; }
  // Shorthand for Headers().Get(name).
  std::string HeaderValue(std::string_view name) const { return header_.Get(name); }
  // The Host header (or the authority of an absolute target).
  const std::string& Host() const { return host_; }
  // "HTTP/1.1" or "HTTP/1.0".
  std::string_view Proto() const { return proto_; }
  // The value of a "{name}" segment of the matched pattern; "" if none.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);
  // The pattern the router matched ("GET /v1/blobs/{id}"), "" before routing.
  const std::string& Pattern() const { return pattern_; }
  void SetPattern(std::string p) { pattern_ = std::move(p); }
  const std::string& RemoteAddr() const { return remoteAddr_; }
  // TLS details of the connection, nullptr without TLS.
  const TlsInfo* Tls() const { return tls_.get(); }
  // The declared body length (Content-Length); nullopt for a chunked body.
  std::optional<uint64_t> ContentLength() const { return contentLength_; }

  // The request's context: carries the connection's values (verify hook,
  // connection hook) and those added by middleware; cancelled when the client
  // hangs up (noticed on socket streams once the body was read to its end),
  // when the server is closed (or its graceful phase ends) and when the
  // handler returns.
  const Ctx& Context() const { return ctx_; }
  void SetContext(Ctx ctx) { ctx_ = std::move(ctx); }

  // Streams the body: reads up to buf.size() bytes, 0 at the end. Fails when
  // the client breaks off, the read time-out passes or the body is malformed.
  Result<size_t> Read(std::span<uint8_t> buf);
  // The rest of the body; fails with an error that names `limit` (identity
  // ErrBodyTooLarge) as soon as the body is longer than `limit` bytes.
  Result<std::string> ReadAll(size_t limit);

  // Builds a request without a connection (for handler tests): the body is
  // read from `body`.
  static std::unique_ptr<Request> ForTest(std::string method, std::string target, Header header = {},
                                          std::string body = {});

  // The layer's body source (implemented by the server).
  struct BodySource {
    virtual ~BodySource() = default;
    virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  };

  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

 private:
  friend class RequestBuilder;
  std::string method_, target_, path_, rawPath_, rawQuery_, host_, remoteAddr_, pattern_;
  std::string_view proto_ = "HTTP/1.1";
  Header header_;
  std::optional<uint64_t> contentLength_;
  std::shared_ptr<const TlsInfo> tls_;
  std::vector<std::pair<std::string, std::string>> pathValues_;
  Ctx ctx_ = Ctx::Background();
  BodySource* body_ = nullptr;
  std::unique_ptr<BodySource> ownedBody_;
};

// ---------------------------------------------------------------------------
// ResponseWriter (server side)

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The headers to send; changes after the headers went out have no effect.
  virtual http::Header& Header() = 0;
  // Sets the status (200 when a Write comes first); the status line and
  // headers go out with the first Flush or once more than 4 KiB are written.
  // Later calls and 1xx codes are ignored. A Content-Length set by the
  // handler is honoured; else the body goes chunked unless it is complete
  // and at most 4 KiB when the handler returns (then it gets a Content-Length).
  // Nothing sniffs a Content-Type: set it.
  virtual void WriteHeader(int status) = 0;
  // Streams body bytes. For HEAD (and 204/304) the bytes are discarded.
  virtual Status Write(std::span<const uint8_t> data) = 0;
  Status Write(std::string_view s) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  // Sends what is buffered now (headers included).
  virtual Status Flush() = 0;
  // Moves this response's write deadline (from the server's write time-out).
  virtual void SetWriteDeadline(TimePoint t) = 0;
  // No write deadline for this response (long streams such as event streams).
  void DisableWriteTimeout() { SetWriteDeadline(TimePoint::max()); }
  // Whether the status line and headers were sent (or committed).
  virtual bool HeadersSent() const = 0;
  // The status written so far (0 before WriteHeader / the first Write).
  virtual int StatusCode() const = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Go's http.Error: Content-Type "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", status `code`, body msg + "\n". Drops a
// Content-Length the handler had set.
void WriteError(ResponseWriter& w, int code, std::string_view msg);
// "404 page not found\n" with WriteError.
void NotFound(Request& r, ResponseWriter& w);

// A ResponseWriter that records everything (for handler tests).
class ResponseRecorder : public ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  using ResponseWriter::Write;
  tavik::Status Write(std::span<const uint8_t> data) override;
  tavik::Status Flush() override {
    flushed_ = true;
    return Ok();
  }
  void SetWriteDeadline(TimePoint t) override { deadline_ = t; }
  bool HeadersSent() const override { return status_ != 0; }
  int StatusCode() const override { return status_; }

  int Code() const { return status_ == 0 ? 200 : status_; }
  // The headers as they were when the status was written.
  const http::Header& SentHeader() const { return status_ ? sent_ : header_; }
  const std::string& Body() const { return body_; }
  bool Flushed() const { return flushed_; }
  TimePoint WriteDeadline() const { return deadline_; }

 private:
  http::Header header_, sent_;
  int status_ = 0;
  std::string body_;
  bool flushed_ = false;
  TimePoint deadline_{};
};

// ---------------------------------------------------------------------------
// Router

// Patterns: "[METHOD ]/path". Path segments are literals, "{name}" (exactly
// one segment), or a final "{name...}" (the rest of the path, possibly
// empty). A pattern ending in "/" matches every path below it; "/{$}" matches
// only the path ending in that slash. Without a method the pattern answers
// every method; "GET" also answers HEAD. The most specific matching pattern
// wins: segment by segment from the left, a literal beats "{name}" which beats
// "{name...}"; on equal paths an exact method beats GET-for-HEAD beats any
// method. A path that only other methods match answers 405 with Allow; no
// match answers 404 ("404 page not found"). A path with "." / ".." / "//"
// segments is redirected (301) to its clean form; "/x" is redirected to "/x/"
// when only the latter matches.
// Copies share one route table. Thread-safe to serve; register before serving.
class Router {
 public:
  Router();
  // Registers `h`; fails on a malformed pattern or a pattern registered twice.
  Status Handle(std::string_view pattern, Handler h);
  // Serves a request (sets Pattern and the path values).
  void ServeHTTP(Request& r, ResponseWriter& w) const;
  void operator()(Request& r, ResponseWriter& w) const { ServeHTTP(r, w); }

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Server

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
  void Close();

 private:
  friend Result<Listener> Listen(std::string_view addr);
  friend class Server;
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
  // Time to read a request's headers (from the first wait for it).
  Duration readHeaderTimeout{};
  // Time to read a whole request, headers and body.
  Duration readTimeout{};
  // Time from the end of the request headers until the response is written;
  // a handler may move it with SetWriteDeadline / DisableWriteTimeout.
  Duration writeTimeout{};
  // Time a keep-alive connection may wait for its next request (0: readTimeout).
  Duration idleTimeout{};
  // Zero durations mean no limit.
  // Connections served at once; more wait in the listen backlog (0: unlimited).
  size_t maxConnections = 1024;
  // Limit of the request line and headers.
  size_t maxHeaderBytes = 1 << 20;
  // The server's own error messages (handshake failures, handler exceptions,
  // accept errors). Absent: dropped.
  std::function<void(const std::string&)> errorLog;
  // TLS: when set, every accepted TCP connection is TLS (handshake time-out:
  // the smallest of the read-header, read and write time-outs).
  std::shared_ptr<SSL_CTX> tls;
  ServerVerifyFunc verifyPeer;
  // Per-connection step (after TLS): may decorate the connection's context
  // from the stream (e.g. record the remote peer identifier).
  std::function<Context(const Context&, Stream&)> connContext;
};

class Server {
 public:
  Server(Handler handler, ServerOptions opts = {});
  // Closes everything still open (as Close) and waits for the threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections on `ln` until Shutdown or Close, each served on a
  // thread of its own; returns ErrServerClosed then, or an accept error.
  // Requests' contexts derive from `ctx` (values and cancellation); ending
  // `ctx` does not stop Serve (call Shutdown or Close; pass WithoutCancel(ctx)
  // when a graceful phase should not cancel requests at once).
  Status Serve(const Context& ctx, Listener ln);
  // Serves HTTP over a stream another transport supplies, on a thread of the
  // server's own; returns at once (ErrServerClosed after Shutdown/Close).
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

// ---------------------------------------------------------------------------
// Client

// Makes a client's connections. `hostport` comes from the request URL.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // `ctx` carries the dial time-out of the client as its deadline.
  virtual Result<std::unique_ptr<Stream>> Dial(const Context& ctx, const std::string& hostport) = 0;
};

struct TcpDialerOptions {
  Duration dialTimeout{};          // 0: only the context bounds it
  Duration tlsHandshakeTimeout{};  // 0: only the context bounds it
  Duration keepAlive{};            // TCP keep-alive period (0: off)
  std::shared_ptr<SSL_CTX> tls;    // set: TLS over the TCP connection
  ClientVerifyFunc verifyPeer;     // called after the handshake
  std::string serverName;          // SNI; empty: none for IP hosts, else the host
};
// Dials TCP (and TLS when configured). Errors read like
// "dial tcp 127.0.0.1:9: connect: connection refused".
std::shared_ptr<Dialer> NewTcpDialer(TcpDialerOptions opts = {});

struct ClientOptions {
  // Used when `dialer` is absent (a TcpDialer is built from them).
  Duration dialTimeout{std::chrono::seconds(30)};
  Duration tlsHandshakeTimeout{std::chrono::seconds(10)};
  std::shared_ptr<SSL_CTX> tls;  // for "https" URLs; absent: system trust store defaults
  ClientVerifyFunc verifyPeer;
  // Makes every connection when set (the dial time-out still bounds its ctx).
  std::shared_ptr<Dialer> dialer;
  // Time from the request written to the response headers (0: none).
  Duration responseHeaderTimeout{};
  // Idle keep-alive connections kept per host:port (0: none), and how long
  // (0: no limit).
  size_t maxIdleConnsPerHost = 2;
  Duration idleConnTimeout{std::chrono::seconds(90)};
  size_t maxResponseHeaderBytes = 1 << 20;
};

// A request body source: fills `buf`, returns the count, 0 at the end.
using BodyReader = std::function<Result<size_t>(std::span<uint8_t> buf)>;

struct ClientRequest {
  std::string method = "GET";
  // "http://host:port/path?query" or "https://...". The host part selects
  // the pool and is what the Dialer gets.
  std::string url;
  Header header;
  // The body: `body` unless `bodyReader` is set. With a reader, the length is
  // `contentLength` when known, else the body is sent chunked.
  std::string body;
  BodyReader bodyReader;
  std::optional<uint64_t> contentLength;
};

class ClientResponse {
 public:
  ClientResponse();
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;
  // Closes the body (the connection goes back to the pool only if it was read
  // to the end).
  ~ClientResponse();

  int status = 0;
  Header header;
  std::optional<uint64_t> contentLength;  // when the server declared one

  // Streams the body; 0 at the end (the connection then returns to the pool).
  Result<size_t> Read(std::span<uint8_t> buf);
  // The rest of the body, failing (identity ErrBodyTooLarge, naming `limit`)
  // beyond `limit` bytes.
  Result<std::string> ReadAll(size_t limit);
  // Ends the exchange; an unread rest of the body closes the connection.
  void Close();

  struct Body;

 private:
  friend class Client;
  std::unique_ptr<Body> body_;
};

// Thread-safe; share one per peer (or one for everything). Copies share the
// pools.
class Client {
 public:
  explicit Client(ClientOptions opts = {});
  Client(const Client&) = default;
  Client& operator=(const Client&) = default;
  ~Client();

  // Sends the request and returns once the response headers arrived. Ending
  // `ctx` aborts the exchange, also while the body is read (name lookups
  // excepted). A GET, HEAD, OPTIONS or TRACE without a streamed body (or one
  // with an Idempotency-Key) is sent again on a fresh connection when a
  // reused idle connection turns out to be closed before any answer arrived.
  // When the server answers while a streamed body is still being sent (e.g.
  // refusing an upload), sending stops and that answer is returned.
  Result<ClientResponse> Do(const Context& ctx, ClientRequest req);
  Result<ClientResponse> Get(const Context& ctx, std::string url);
  Result<ClientResponse> PostJSON(const Context& ctx, std::string url, std::string json);
  Result<ClientResponse> Put(const Context& ctx, std::string url, std::string body,
                             std::string contentType = "application/octet-stream");
  // Closes the idle pooled connections.
  void CloseIdleConnections();
  // Idle pooled connections right now (all hosts).
  size_t IdleConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavik::http
