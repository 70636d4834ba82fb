// The layers under a connection: TCP sockets (net_linux.cpp), the Noise
// secure channel (noise.cpp) and multistream-select (multistream.cpp).
// Internal to the p2p module.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "p2p/p2p.h"

namespace tavik::p2p::detail {

// Exact reads and whole writes, the interface multistream-select and the
// length-prefixed protocol messages run on.
class ByteIO {
 public:
  virtual ~ByteIO() = default;
  // Reads exactly buf.size() bytes (an end of stream before that fails).
  virtual Status ReadFull(std::span<uint8_t> buf) = 0;
  virtual Status WriteAll(std::span<const uint8_t> data) = 0;
};

// ---------------------------------------------------------------------------
// Raw connections: what the secure channel runs on

// A two-way byte connection with read and write deadlines: a TCP socket, or a
// stream through a relay (a limited connection). Shutdown from any thread
// wakes blocked calls.
class RawConn : public ByteIO {
 public:
  RawConn(Multiaddr local, Multiaddr remote) : local_(std::move(local)), remote_(std::move(remote)) {}
  // Reads at least one byte (0 at the end).
  virtual Result<size_t> ReadSome(std::span<uint8_t> buf) = 0;
  Status ReadFull(std::span<uint8_t> buf) override;
  // Writes the pieces in order (a socket takes them in one call).
  virtual Status WriteAllV(std::span<const std::span<const uint8_t>> parts);
  virtual void SetReadDeadline(TimePoint t) = 0;
  virtual void SetWriteDeadline(TimePoint t) = 0;
  void SetDeadline(TimePoint t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  // Ends the connection in both directions (thread-safe, idempotent).
  virtual void Shutdown() = 0;
  // Ends the sending direction only (the peer reads the end).
  virtual void CloseWrite() = 0;
  virtual bool IsShut() const = 0;
  // Whether the bytes go through a relay.
  virtual bool Limited() const { return false; }
  const Multiaddr& LocalAddr() const { return local_; }
  const Multiaddr& RemoteAddr() const { return remote_; }

 protected:
  Multiaddr local_, remote_;
};

// ---------------------------------------------------------------------------
// TCP

// A connected TCP socket (every operation polls with the time left).
class TcpConn final : public RawConn {
 public:
  TcpConn(int fd, Multiaddr local, Multiaddr remote);
  ~TcpConn() override;
  Result<size_t> ReadSome(std::span<uint8_t> buf) override;
  Status WriteAll(std::span<const uint8_t> data) override;
  Status WriteAllV(std::span<const std::span<const uint8_t>> parts) override;
  void SetReadDeadline(TimePoint t) override { readDeadline_.store(t.time_since_epoch().count()); }
  void SetWriteDeadline(TimePoint t) override { writeDeadline_.store(t.time_since_epoch().count()); }
  void Shutdown() override;
  void CloseWrite() override;
  bool IsShut() const override { return shut_.load(); }
  // Waits until bytes can be read, the deadline passes (false) or the
  // connection is shut (false).
  bool WaitReadable(TimePoint deadline);

 private:
  Status wait(short events, bool forWrite);
  int fd_;
  std::atomic<bool> shut_{false};
  std::atomic<int64_t> readDeadline_{INT64_MAX}, writeDeadline_{INT64_MAX};
};

// Connects to a TCP multiaddress (ip4, ip6 or dns*/tcp) until ctx ends. With
// `localPort`, the socket is bound to that port first (SO_REUSEPORT, shared
// with the listener), so the connection leaves from the port peers reach this
// node at and routers map it as they map the listener; when that port cannot
// be used for this destination (a connection of the same addresses exists),
// an ephemeral port is used unless `mustReuse`.
struct DialOptions {
  uint16_t localPort = 0;
  bool mustReuse = false;
};
Result<std::unique_ptr<TcpConn>> DialTcp(const Context& ctx, const Multiaddr& addr, DialOptions opts = {});
// Connects one socket to each of `targets` (ip4/ip6 and tcp) at once, from
// `localPort` (shared with the listener) or, when 0, each from an ephemeral
// port of its own; the first to connect wins and the others are closed.
// With `firstData` the winner is the first connection the peer sends bytes
// on (when both sides race, the other side's winner): connections that end
// are dropped, silent ones wait. Fewer sockets are tried when the process
// runs out of descriptors.
Result<std::unique_ptr<TcpConn>> DialTcpRace(const Context& ctx, const std::vector<Multiaddr>& targets,
                                             uint16_t localPort, bool firstData = false);
// Whether this node can dial `addr` over TCP (ip4/ip6/dns*, then tcp, maybe /p2p).
bool IsTcpAddr(const Multiaddr& addr);

class TcpListener {
 public:
  ~TcpListener();
  // The next connection; fails once Close was called.
  Result<std::unique_ptr<TcpConn>> Accept();
  void Close();
  const Multiaddr& Addr() const { return addr_; }

 private:
  friend Result<std::unique_ptr<TcpListener>> ListenTcp(const Multiaddr& addr);
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> closed_{false};
  Multiaddr addr_;
};
Result<std::unique_ptr<TcpListener>> ListenTcp(const Multiaddr& addr);

// The unicast addresses of the interfaces that are up (IPv4 when `v6` is
// false, else IPv6), loopback included.
std::vector<Bytes> InterfaceAddrs(bool v6);

// ---------------------------------------------------------------------------
// Noise

inline constexpr size_t kNoiseMaxMessage = 65535;
inline constexpr size_t kNoiseTagSize = 16;
inline constexpr size_t kNoiseMaxPlaintext = kNoiseMaxMessage - kNoiseTagSize;

// ChaCha20-Poly1305 with a Noise nonce counter (OpenSSL).
class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;
  void SetKey(std::span<const uint8_t, 32> key);
  bool HasKey() const { return hasKey_; }
  // out = ciphertext || tag (plain.size() + 16 bytes), over the pieces of
  // `plain` in order.
  Status Encrypt(std::span<const uint8_t> ad, std::span<const std::span<const uint8_t>> plain, uint8_t* out);
  // plain (cipher.size() - 16 bytes) = the decryption; fails when the tag
  // does not verify.
  Status Decrypt(std::span<const uint8_t> ad, std::span<const uint8_t> cipher, uint8_t* plain);
  // The same with the first `headLen` bytes of the plaintext to `head` and
  // the rest to `tail` (which may be the ciphertext's own place). On failure
  // both hold bytes that must not be used.
  Status DecryptSplit(std::span<const uint8_t> ad, std::span<const uint8_t> cipher, uint8_t* head,
                      size_t headLen, uint8_t* tail);

  // Messages with nonces reserved beforehand (the counter is left alone).
  Status EncryptAt(uint64_t n, std::span<const std::span<const uint8_t>> plain, uint8_t* out);
  Status DecryptAt(uint64_t n, std::span<const uint8_t> cipher, uint8_t* plain);
  // Takes the next k nonces; the first of them.
  Result<uint64_t> Reserve(size_t k);
  const std::array<uint8_t, 32>& Key() const { return key_; }

  // A batch of transport messages (empty associated data) with the nonces
  // from the current one on; the nonce then moves past them.
  struct Message {
    std::span<const uint8_t> in[4];  // plaintext pieces
    uint8_t* out = nullptr;
  };
  Status EncryptMany(std::span<Message> msgs);

 private:
  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
  std::array<uint8_t, 32> key_{};
  bool hasKey_ = false;
  uint64_t n_ = 0;
};

// The Noise transport over a raw connection: 2-byte big-endian length-framed
// messages. Reads take what the socket has (many messages per call); the part
// of a message a read asks for is decrypted straight into the caller's
// buffer, the rest in place for the next read. Writes from several threads
// are serialised by the caller.
class SecureConn final : public ByteIO {
 public:
  explicit SecureConn(std::unique_ptr<RawConn> raw);
  ~SecureConn() override;

  // Runs the Noise XX handshake with the libp2p identity payload. With
  // `expected`, the remote peer must be that peer (ErrPeerIDMismatch).
  Status Handshake(const PrivateKey& key, bool initiator, const std::optional<PeerID>& expected);

  Status ReadFull(std::span<uint8_t> buf) override;
  Result<size_t> ReadSome(std::span<uint8_t> buf);
  Status WriteAll(std::span<const uint8_t> data) override { return WriteParts({&data, 1}); }
  // Writes the pieces as one or more messages (a header and a body sent
  // together go into one message). Not thread-safe.
  Status WriteParts(std::span<const std::span<const uint8_t>> parts);

  // Messages whose nonces are reserved in the order they go out, so that
  // several threads can encrypt them (the yamux writer and the threads that
  // write streams): ReserveSend takes the nonces of `messages` messages;
  // SealAt writes message n of the pieces (length, ciphertext and tag,
  // WireSize bytes) from any thread; WriteRaw sends such bytes (in pieces).
  static constexpr size_t WireSize(size_t plain) { return 2 + plain + kNoiseTagSize; }
  Result<uint64_t> ReserveSend(size_t messages);
  Status SealAt(uint64_t n, std::span<const std::span<const uint8_t>> parts, uint8_t* out);
  Status WriteRaw(std::span<const std::span<const uint8_t>> parts) { return raw_->WriteAllV(parts); }

  // A message whose decryption is left to the thread that reads the data:
  // its ciphertext and tag at [off, off + len) of the buffer ReadSplit filled.
  struct Deferred {
    uint64_t nonce = 0;
    size_t off = 0, len = 0;
  };
  // When the next messages are exactly two that hold dst.size() - 16 bytes
  // (as a yamux writer here sends a large frame's data): the first is
  // decrypted into dst, the second's ciphertext and tag copied behind it and
  // left for OpenDeferred. Otherwise nothing is consumed (nullopt).
  Result<std::optional<Deferred>> ReadSplit(std::span<uint8_t> dst);
  // Decrypts a deferred message in place (its plaintext then at buf + d.off),
  // from any thread; fails when it was tampered with.
  Status OpenDeferred(const Deferred& d, uint8_t* buf);

  // Called on the reading thread before each read from the raw connection
  // (which may wait for the peer): what was read so far can be handed on
  // there, once per batch of messages rather than once per message.
  void SetBeforeRawRead(std::function<void()> fn) { beforeRawRead_ = std::move(fn); }

  RawConn& Raw() { return *raw_; }
  const PeerID& RemotePeer() const { return remotePeer_; }
  const PublicKey& RemoteKey() const { return remoteKey_; }

  // Handshake pieces for tests and fuzzing: reads a length-framed message /
  // writes one.
  Result<Bytes> ReadMessage();
  Status WriteMessage(std::span<const uint8_t> msg);

 private:
  Status fillRaw(size_t need);
  // Decrypts the next transport message, its start into dst; how much went
  // there.
  Result<size_t> nextMessage(std::span<uint8_t> dst);

  std::unique_ptr<RawConn> raw_;
  CipherState send_, recv_;
  PeerID remotePeer_;
  PublicKey remoteKey_;
  // Raw bytes read but not yet consumed.
  std::vector<uint8_t> rawBuf_;
  size_t rawPos_ = 0, rawEnd_ = 0;
  // The decrypted rest of the last message, not yet read (in rawBuf_ before
  // rawPos_).
  size_t plainOff_ = 0, plainLen_ = 0;
  std::vector<uint8_t> out_;
  std::vector<CipherState::Message> sendMsgs_;
  std::function<void()> beforeRawRead_;
  // Contexts for the threads that encrypt or decrypt with reserved nonces.
  std::mutex spareMu_;
  std::vector<std::unique_ptr<CipherState>> spareSend_, spareRecv_;
  Status withSpare(bool send, const std::function<Status(CipherState&)>& fn);
};

// Parses and checks a libp2p Noise handshake payload: the identity key must
// sign "noise-libp2p-static-key:" + `staticKey`. The remote key on success.
Result<PublicKey> VerifyNoisePayload(std::span<const uint8_t> payload, std::span<const uint8_t> staticKey);
Result<Bytes> MakeNoisePayload(const PrivateKey& key, std::span<const uint8_t> staticKey);

// ---------------------------------------------------------------------------
// multistream-select 1.0

inline constexpr std::string_view kMultistreamHeader = "/multistream/1.0.0";
inline constexpr size_t kMaxMultistreamMessage = 1024;

// Writes one message (varint length, text, "\n").
Bytes MultistreamMessage(std::string_view text);
// Reads one message; its text without the "\n".
Result<std::string> ReadMultistreamMessage(ByteIO& io);
// Dialer: header and proposals in turn; the first protocol the listener
// accepts (ErrProtocolsNotSupported when it accepts none).
Result<std::string> MultistreamSelect(ByteIO& io, const std::vector<std::string>& protocols);
// Listener: answers the header and proposals ("na" to unknown ones) until
// `supported` accepts one, which it returns. At most 32 proposals.
Result<std::string> MultistreamNegotiate(ByteIO& io,
                                         const std::function<bool(const std::string&)>& supported);

}  // namespace tavik::p2p::detail
