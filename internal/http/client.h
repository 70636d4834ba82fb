// Client: per-peer keep-alive connection pools over a Dialer (TCP, TLS or a
// stream supplied by another transport).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <openssl/types.h>

#include "base/context.h"
#include "base/error.h"
#include "http/errors.h"
#include "http/header.h"
#include "http/stream.h"
#include "http/tls.h"

namespace tavik::http {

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
  // Limit of a response's status line and headers. A response over it, with
  // more than 1,000 header fields or with a field name or value longer than
  // 65,533 bytes fails the request (identity ErrHeaderTooLarge).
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
  // Fails on malformed framing (identity ErrMalformed) as on a broken stream.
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
  // refusing an upload), sending stops and that answer is returned. A
  // response head that is malformed (identity ErrMalformed) or over the
  // limits (ErrHeaderTooLarge) fails the request and closes its connection.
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
