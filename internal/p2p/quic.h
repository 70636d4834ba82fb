// QUIC (quic-v1): the libp2p TLS certificate (quic_cert.cpp) and the QUIC
// endpoint, one UDP socket with its connections (quic_endpoint.cpp,
// quic.cpp), on ngtcp2 with GnuTLS. Internal to the p2p module.
#pragma once

#include <memory>
#include <string>

#include "p2p/session.h"

namespace tavik::p2p::detail {

// ---------------------------------------------------------------------------
// The libp2p TLS certificate: self-signed by a fresh ECDSA P-256 key, with
// the extension 1.3.6.1.4.1.53594.1.1 holding SignedKey { publicKey OCTET
// STRING (the protobuf host key), signature OCTET STRING (the host key's
// signature of "libp2p-tls-handshake:" + the certificate's
// SubjectPublicKeyInfo) }.

inline constexpr std::string_view kLibp2pTlsOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kLibp2pTlsPrefix = "libp2p-tls-handshake:";

struct TlsCertificate {
  Bytes der;
  std::string certPem, keyPem;  // the certificate and its PKCS#8 key
};

struct CertOptions {
  // Signs the extension instead of the host key (a forged certificate).
  const PrivateKey* extensionSigner = nullptr;
  // Validity from now + notBefore to now + notAfter (seconds).
  int64_t notBefore = -3600;
  int64_t notAfter = int64_t{100} * 365 * 86400;
  bool withExtension = true;
  // Adds a critical extension of an unknown OID.
  bool unknownCritical = false;
};
Result<TlsCertificate> MakeTlsCertificate(const PrivateKey& host, const CertOptions& opts = {});

// Checks a peer's certificate (DER): valid now, self-signed with a hash of
// at least 256 bits, a named curve, no unique IDs, no unknown critical
// extension, the libp2p extension once with a valid signature. The host key
// on success.
Result<PublicKey> VerifyTlsCertificate(std::span<const uint8_t> der);

Bytes EncodeSignedKey(std::span<const uint8_t> publicKey, std::span<const uint8_t> signature);
struct SignedKey {
  Bytes publicKey, signature;
};
Result<SignedKey> DecodeSignedKey(std::span<const uint8_t> der);

// ---------------------------------------------------------------------------
// UDP sockets (quic_net_linux.cpp)

// A socket address (the platform's sockaddr_storage bytes).
struct SockAddr {
  alignas(8) uint8_t storage[128] = {};
  uint32_t len = 0;
  bool operator==(const SockAddr& o) const;
};
// ip4/ip6 + udp (anything after is ignored).
Result<SockAddr> UdpSockAddr(const Multiaddr& addr);
// ".../udp/<port>/quic-v1".
Multiaddr QuicMultiaddr(const SockAddr& a);

class UdpSocket {
 public:
  static Result<std::unique_ptr<UdpSocket>> Bind(const SockAddr& addr);
  ~UdpSocket();
  struct Ready {
    bool readable = false, writable = false;
  };
  // Waits until a datagram is waiting, the socket takes one (with
  // `wantWrite`), Wake is called or `timeout` passes.
  Ready Wait(SteadyDuration timeout, bool wantWrite);
  void Wake();
  // One waiting datagram and its sender (nullopt: none).
  std::optional<size_t> Recv(std::span<uint8_t> buf, SockAddr& from);
  enum class Sent { kOk, kBlocked, kFailed };
  Sent Send(std::span<const uint8_t> data, const SockAddr& to);
  const SockAddr& Local() const { return local_; }

 private:
  UdpSocket() = default;
  int fd_ = -1, wake_ = -1;
  SockAddr local_;
};

// ---------------------------------------------------------------------------
// The endpoint

// Whether `addr` is ip4/ip6, udp and quic-v1 (maybe /p2p after it).
bool IsQuicAddr(const Multiaddr& addr);

class QuicEndpoint {
 public:
  struct Config {
    PeerID self;
    TlsCertificate cert;
    Limits limits;
    Logger log;
    // Whether peers may open connections to this endpoint.
    bool accept = false;
    // Whether a new inbound connection may start its handshake now.
    std::function<bool()> mayAccept;
    // An inbound connection whose handshake is done (on the endpoint's
    // thread, no lock held).
    std::function<void(std::shared_ptr<Session>)> onConn;
  };
  // Binds a UDP socket at `addr` (ip4/ip6, udp, quic-v1; port 0: any).
  static Result<std::shared_ptr<QuicEndpoint>> Open(const Multiaddr& addr, Config cfg);
  ~QuicEndpoint();

  // Opens a connection to `addr`; the peer's certificate must name `expected`
  // (ErrPeerIDMismatch). Returns once the handshake is done.
  Result<std::shared_ptr<Session>> Dial(const Context& ctx, const Multiaddr& addr, const PeerID& expected);
  // The bound address (".../udp/<port>/quic-v1").
  const Multiaddr& Addr() const;
  // Closes every connection and the socket; waits for the thread.
  void Close();
  size_t NumConns() const;

  // Sends one datagram that is no QUIC packet from this endpoint's socket
  // (a hole punch: it opens the router's mapping towards `to`).
  void SendRaw(std::span<const uint8_t> datagram, const Multiaddr& to);

  // Handles one datagram as if it came from `from` (fuzzing).
  void Inject(std::span<const uint8_t> datagram, const Multiaddr& from);

  struct Core;

 private:
  explicit QuicEndpoint(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace tavik::p2p::detail
