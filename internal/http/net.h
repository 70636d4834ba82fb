// Socket streams, TLS streams, listening and dialling (Linux).
#pragma once

#include <atomic>
#include <mutex>

#include "base/context.h"
#include "http/client.h"
#include "http/server.h"
#include "http/stream.h"

namespace tavik::http {

// What a non-blocking step of a stream waits for.
enum class IoWait { kNone, kRead, kWrite };

// Non-blocking access to a socket-based stream, for the server's reactor. The
// blocking Stream calls stay usable on the same object (by one thread at a
// time).
class ReactorIo {
 public:
  virtual ~ReactorIo() = default;
  virtual int Fd() const = 0;
  // Reads what is there now: n > 0 bytes; 0 with `wait` kNone at the end of
  // the stream; 0 with `wait` set when nothing can be read yet.
  virtual Result<size_t> TryRead(std::span<uint8_t> buf, IoWait& wait) = 0;
  // Writes what the socket takes now; the count written.
  virtual Result<size_t> TryWrite(std::span<const uint8_t> data, IoWait& wait) = 0;
  // Advances a server-side TLS handshake: kNone once it is done (at once
  // without TLS).
  virtual Result<IoWait> HandshakeStep() { return IoWait::kNone; }
  // Bytes taken from the socket that a read would return without waiting
  // (TLS records already received).
  virtual bool HasBuffered() const { return false; }
  // Waits up to `d` for something to read (or the end of the stream).
  virtual bool WaitReadable(Duration d) = 0;
};

// A Stream over a non-blocking socket; deadlines are enforced with poll.
class SocketStream final : public Stream, public ReactorIo {
 public:
  explicit SocketStream(int fd);
  ~SocketStream() override;

  Result<size_t> ReadSome(std::span<uint8_t> buf) override;
  Status WriteAll(std::span<const uint8_t> data) override;
  void SetReadDeadline(TimePoint t) override;
  void SetWriteDeadline(TimePoint t) override;
  void Close() override;
  void CloseWrite() override;
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }
  int PollHandle() const override { return fd_; }

  int Fd() const override { return fd_; }
  Result<size_t> TryRead(std::span<uint8_t> buf, IoWait& wait) override;
  Result<size_t> TryWrite(std::span<const uint8_t> data, IoWait& wait) override;
  bool WaitReadable(Duration d) override;

  // Waits until the socket is ready for `events` or the read / write deadline passes.
  Status Wait(short events, bool forWrite);
  bool PastDeadline(bool forWrite) const;
  bool IsClosed() const { return closed_.load(); }
  Error OpError(std::string_view op, int err) const;
  Error TimeoutError(std::string_view op) const;

 private:
  int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> readDeadline_{INT64_MAX}, writeDeadline_{INT64_MAX};
  std::string local_, remote_;
};

// TLS (OpenSSL) over a socket. Close from another thread only shuts the socket
// down; the SSL object is used by the owning thread alone.
class TlsStream final : public Stream, public ReactorIo {
 public:
  TlsStream(int fd, SSL* ssl);
  ~TlsStream() override;

  Status Handshake(bool server, TimePoint deadline);
  Result<IoWait> HandshakeStep() override;
  X509* PeerCertificate() const;

  Result<size_t> ReadSome(std::span<uint8_t> buf) override;
  Status WriteAll(std::span<const uint8_t> data) override;
  void SetReadDeadline(TimePoint t) override { io_.SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { io_.SetWriteDeadline(t); }
  void Close() override { io_.Close(); }
  void CloseWrite() override;
  std::string RemoteAddr() const override { return io_.RemoteAddr(); }
  std::string LocalAddr() const override { return io_.LocalAddr(); }
  const TlsInfo* Tls() const override { return handshakeDone_ ? &info_ : nullptr; }
  int PollHandle() const override { return io_.PollHandle(); }

  int Fd() const override { return io_.Fd(); }
  Result<size_t> TryRead(std::span<uint8_t> buf, IoWait& wait) override;
  Result<size_t> TryWrite(std::span<const uint8_t> data, IoWait& wait) override;
  bool HasBuffered() const override;
  bool WaitReadable(Duration d) override { return HasBuffered() || io_.WaitReadable(d); }

 private:
  Status FinishHandshake();
  Error SslError(std::string_view op, int err);

  SocketStream io_;
  SSL* ssl_;
  bool handshakeDone_ = false;
  bool broken_ = false;
  TlsInfo info_;
};

// A TLS stream over `fd` (owned) before its handshake; `serverName` (client
// side) gives SNI and the name or address a verifying context checks. Server
// streams give their record buffers back while they have nothing to read, so
// an idle connection holds only the session.
Result<std::unique_ptr<TlsStream>> NewTlsStream(int fd, SSL_CTX* ctx, const std::string& serverName);

// Connects to host:port until `deadline`; ctx ending aborts. Returns the fd.
Result<int> DialTcp(const Context& ctx, const std::string& hostport, TimePoint deadline, Duration keepAlive);
// accept4 with the socket options of served connections; -1 when none is
// waiting. Out of descriptors: an error with identity ErrNoDescriptors.
Result<int> AcceptOn(int listenFd);
extern const Error ErrNoDescriptors;
Error ErrnoFail(std::string_view op, int err);
// Whether the peer closed its side or sent something (for idle pooled connections).
bool PeerReadable(int fd);
// The process's limit of open descriptors (the soft limit).
size_t DescriptorLimit();

// Calls Close on a stream when a context ends, until Disarm (thread-safe: the
// stream pointer is dropped under a lock before its owner goes on).
class CloseOnDone {
 public:
  CloseOnDone() = default;
  CloseOnDone(const Context& ctx, Stream* s);
  CloseOnDone(CloseOnDone&&) noexcept = default;
  CloseOnDone& operator=(CloseOnDone&&) noexcept;
  ~CloseOnDone() { Disarm(); }
  void Disarm();

 private:
  struct State {
    std::mutex mu;
    Stream* s = nullptr;
  };
  std::shared_ptr<State> st_;
  DoneRegistration reg_;
};

}  // namespace tavik::http
