// TLS for peers: TLS 1.3 only, the device certificate on both sides, and trust
// by the Ed25519 key alone. The chain verification of OpenSSL is replaced as a
// whole (no issuer, host name or dates take part): the server runs PeerKey on
// the client's certificate during the handshake; the client compares the
// server's key with the expected one right after it (PeerCheck).
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base/crypto.h"
#include "transport/transport.h"

namespace tavik::transport {
namespace {

constexpr unsigned char kAlpn[] = "\x08http/1.1";

int serverVerify(X509_STORE_CTX* store, void*) {
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf || !identity::PeerKey(leaf)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

// The client accepts the handshake whatever the server presents; PeerCheck
// decides right after it, so that its error says why.
int clientVerify(X509_STORE_CTX*, void*) { return 1; }

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kAlpn, sizeof kAlpn - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<std::shared_ptr<SSL_CTX>> NewPeerTLSContext(const identity::TLSCert& cert, bool server) {
  if (cert.Empty()) return Fail("peer tls: no certificate");
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Fail(OpenSSLError("peer tls"));
  SSL_CTX* c = ctx.get();
  if (SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) != 1 ||
      SSL_CTX_use_certificate(c, cert.leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(c, cert.privateKey.get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
    return Fail(OpenSSLError("peer tls"));
  }
  // No resumption: every connection presents and checks both certificates.
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(c, 0);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  if (server) {
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(c, serverVerify, nullptr);
    SSL_CTX_set_alpn_select_cb(c, selectAlpn, nullptr);
  } else {
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(c, clientVerify, nullptr);
    if (SSL_CTX_set_alpn_protos(c, kAlpn, sizeof kAlpn - 1) != 0) return Fail(OpenSSLError("peer tls alpn"));
  }
  return ctx;
}

http::ClientVerifyFunc PeerCheck(const identity::PublicKey& expected) {
  return [expected](X509* cert) -> Status {
    if (!cert) return Fail(identity::ErrNoPeerCertificate);
    TAVIK_ASSIGN(identity::PublicKey key, identity::PeerKey(cert));
    if (key != expected) return Fail(ErrUnexpectedKey);
    return Ok();
  };
}

}  // namespace tavik::transport
