// TLS contexts and the peer-certificate hooks of servers and clients.
#pragma once

#include <functional>
#include <memory>

#include <openssl/types.h>

#include "base/context.h"
#include "base/error.h"

namespace tavik::http {

// Called once per connection right after the TLS handshake with the peer's
// first certificate (nullptr when the peer presented none). Server side: an
// error refuses the connection (it is closed before any request is read and
// the refusal goes to the error log; the client sees a connection error); a
// value is a function applied to the connection's base context, so every
// request of the connection carries what it adds (e.g. WithValue(ctx,
// peerKey)); an empty function adds nothing. The server runs it on the thread
// that waits for requests: it must be quick and must not block.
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

}  // namespace tavik::http
