// Sockets on Linux: the socket stream with deadlines, TLS over a socket,
// listening and dialling.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/hostport.h"
#include "http/net.h"

namespace tavik::http {

namespace {

// System error texts as Go writes them: "connection refused".
std::string Errno(int e) {
  // strerror gives "Connection refused"; the first letter is lowered to make "connection refused".
  // A text that starts with two capitals is left alone, so an acronym keeps its spelling.
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = char(s[0] - 'A' + 'a');
  return s;
}

// Deadlines are kept as one integer so that they fit an atomic. INT64_MAX stands for no deadline
// and maps back to TimePoint::max() in FromNs.
int64_t ToNs(TimePoint t) {
  if (t == TimePoint::max()) return INT64_MAX;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
TimePoint FromNs(int64_t ns) {
  if (ns == INT64_MAX) return TimePoint::max();
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

// Gives "host:port" for IPv4 and IPv6, "@" for a Unix socket and an empty string for any other
// family.
std::string SockAddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    // A dual-stack socket reports an IPv4 peer as ::ffff:10.0.0.1. The last four of the 16 bytes,
    // from index 12, are the IPv4 address, so the text reads 10.0.0.1.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    }
    port = ntohs(a->sin6_port);
  } else if (ss.ss_family == AF_UNIX) {
    return "@";
  } else {
    return "";
  }
  return JoinHostPort(host, std::to_string(port));
}

// Empty when the kernel can't name the socket, so a failure here shows up only as a blank address
// in messages.
std::string LocalText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(ss);
}
std::string PeerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(ss);
}

// The flags are read first and O_NONBLOCK added to them, so the other status flags survive.
void SetNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace

// --- SocketStream

SocketStream::SocketStream(int fd) : fd_(fd) {
  // The read and write loops depend on EAGAIN to get back to their deadline checks; a blocking
  // descriptor would hold them inside recv or send.
  SetNonBlocking(fd_);
  // Both addresses are taken now because getpeername fails once the connection is gone, which is
  // when error messages need them.
  local_ = LocalText(fd_);
  remote_ = PeerText(fd_);
}

// The descriptor is released only here. Close() just shuts the connection down, so the number
// can't be reused for another socket while a thread still polls it.
SocketStream::~SocketStream() {
  if (fd_ >= 0) ::close(fd_);
}

// Relaxed order is enough: the deadline is a lone value that guards no other data. Wait and
// PastDeadline load it afresh on each round.
void SocketStream::SetReadDeadline(TimePoint t) { readDeadline_.store(ToNs(t), std::memory_order_relaxed); }
void SocketStream::SetWriteDeadline(TimePoint t) { writeDeadline_.store(ToNs(t), std::memory_order_relaxed); }

// The flag is set before the shutdown, so a thread woken from poll by it finds closed_ true and
// reports ErrClosed instead of an end of stream. The exchange makes a second call do nothing.
void SocketStream::Close() {
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

void SocketStream::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

// A local close outranks err, since the system error is then only a result of that close. Callers
// that have just seen closed_ set pass 0, which is not used.
Error SocketStream::OpError(std::string_view op, int err) const {
  if (closed_.load())
    return Error::Wrapped(fmt::format("{} tcp {}->{}: {}", op, local_, remote_, ErrClosed.Message()),
                          ErrClosed);
  return Errorf("{} tcp {}->{}: {}", op, local_, remote_, Errno(err));
}

Error SocketStream::TimeoutError(std::string_view op) const {
  return Error::Wrapped(fmt::format("{} tcp {}->{}: {}", op, local_, remote_, ErrTimeout.Message()),
                        ErrTimeout);
}

// Blocks until the socket reports one of the events, the deadline passes or the stream is closed.
// forWrite picks the deadline and the word in the error, not the direction polled: a TLS write may
// have to wait for input and still obey the write deadline.
Status SocketStream::Wait(short events, bool forWrite) {
  for (;;) {
    if (closed_.load()) return Fail(OpError(forWrite ? "write" : "read", 0));
    int64_t dl = (forWrite ? writeDeadline_ : readDeadline_).load(std::memory_order_relaxed);
    int timeoutMs = -1;
    if (dl != INT64_MAX) {
      auto left = FromNs(dl) - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) return Fail(TimeoutError(forWrite ? "write" : "read"));
      // Rounding up keeps 0.4 ms from becoming a zero timeout, which would spin. The cap keeps the
      // value within int; with 90 s left, poll runs for 60000 ms, then the loop works out the
      // remaining 30 s.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeoutMs = ms > 60000 ? 60000 : int(ms);
    }
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno != EINTR) return Fail(OpError(forWrite ? "write" : "read", errno));
    // Errors and hang-ups also count as ready. The caller's next recv or send brings out the
    // actual cause.
    if (r > 0) return Ok();
  }
}

// Lets callers fail on an expired deadline even when the socket is ready, a case in which they
// would not reach Wait.
bool SocketStream::PastDeadline(bool forWrite) const {
  int64_t dl = (forWrite ? writeDeadline_ : readDeadline_).load(std::memory_order_relaxed);
  return dl != INT64_MAX && FromNs(dl) <= std::chrono::steady_clock::now();
}

// Returns as soon as some bytes are there. Zero means the end of the stream, or an empty buffer.
Result<size_t> SocketStream::ReadSome(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (closed_.load()) return Fail(OpError("read", 0));
    if (PastDeadline(false)) return Fail(TimeoutError("read"));
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return size_t(n);
    if (n == 0) {
      // Our own shutdown also makes recv return 0, so the flag tells a local close from the peer's
      // end of stream.
      if (closed_.load()) return Fail(OpError("read", 0));
      return size_t{0};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(OpError("read", errno));
    TAVIK_TRY(Wait(POLLIN, false));
  }
}

// Returns Ok only when the kernel has taken all the data. After a failure an unknown part may
// already be sent, so the data can't simply be written again on this stream.
Status SocketStream::WriteAll(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (closed_.load()) return Fail(OpError("write", 0));
    if (PastDeadline(true)) return Fail(TimeoutError("write"));
    // With MSG_NOSIGNAL a vanished peer gives EPIPE here instead of a SIGPIPE that could end the
    // process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data = data.subspan(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(OpError("write", errno));
    TAVIK_TRY(Wait(POLLOUT, true));
  }
  return Ok();
}

// The non-waiting read, which ignores deadlines. A result of 0 has two meanings: with wait at
// kNone the stream has ended (or buf was empty), with kRead nothing has arrived yet.
Result<size_t> SocketStream::TryRead(std::span<uint8_t> buf, IoWait& wait) {
  wait = IoWait::kNone;
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (closed_.load()) return Fail(OpError("read", 0));
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) return size_t(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait = IoWait::kRead;
      return size_t{0};
    }
    return Fail(OpError("read", errno));
  }
}

// Sends what the kernel takes now and returns that count. If 5 of 8 bytes fit, the result is 5
// with wait at kWrite, and the caller keeps the other 3. On an error the count is lost.
Result<size_t> SocketStream::TryWrite(std::span<const uint8_t> data, IoWait& wait) {
  wait = IoWait::kNone;
  size_t done = 0;
  while (done < data.size()) {
    if (closed_.load()) return Fail(OpError("write", 0));
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait = IoWait::kWrite;
      break;
    }
    return Fail(OpError("write", errno));
  }
  return done;
}

// True for data, for an end of stream or for a socket error, so a true result doesn't promise
// bytes. A failed or interrupted poll counts as false.
bool SocketStream::WaitReadable(Duration d) {
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  int ms = int(std::chrono::ceil<std::chrono::milliseconds>(d).count());
  return ::poll(&p, 1, ms) > 0;
}

std::unique_ptr<Stream> NewSocketStream(int fd) { return std::make_unique<SocketStream>(fd); }

// The callback holds its own reference to the state, so it stays valid when this object is moved
// or destroyed. The stream itself is only borrowed through st->s.
CloseOnDone::CloseOnDone(const Context& ctx, Stream* s) : st_(std::make_shared<State>()) {
  st_->s = s;
  reg_ = ctx.OnDone([st = st_] {
    // The lock is held through Close(), so Disarm can't return, and the owner can't go on to
    // destroy the stream, while the callback is using it.
    std::lock_guard l(st->mu);
    if (st->s) st->s->Close();
  });
}

CloseOnDone& CloseOnDone::operator=(CloseOnDone&& o) noexcept {
  if (this != &o) {
    // Lets go of the stream guarded so far; otherwise its callback could still close it after this
    // object has moved on to another.
    Disarm();
    st_ = std::move(o.st_);
    reg_ = std::move(o.reg_);
  }
  return *this;
}

// After this returns the context can no longer close the stream. The pointer is cleared under the
// lock first, so a callback that runs late finds null. The lock is released before Reset, so a
// callback waiting for it can proceed.
void CloseOnDone::Disarm() {
  if (st_) {
    std::lock_guard l(st_->mu);
    st_->s = nullptr;
  }
  reg_.Reset();
  st_.reset();
}

// --- TLS over a socket

namespace {
// Empties this thread's OpenSSL error queue, oldest entry first, joined by "; ". The entries are
// gone afterwards, so a second call gives an empty string.
std::string SslErrors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}
}  // namespace

// Takes over both arguments: io_ closes fd and the destructor frees ssl.
TlsStream::TlsStream(int fd, SSL* ssl) : io_(fd), ssl_(ssl) {}

TlsStream::~TlsStream() {
  if (ssl_) {
    // A close_notify when the stream ended in order; never block here.
    if (handshakeDone_ && !io_.IsClosed() && !broken_) {
      io_.SetWriteDeadline(std::chrono::steady_clock::now());
      (void)SSL_shutdown(ssl_);
    }
    // The destructor body runs before the members are destroyed, so the SSL object goes while io_
    // still holds the descriptor open.
    SSL_free(ssl_);
  }
}

// Repeats the OpenSSL call until it finishes, waiting for whichever direction it asks for. Both
// deadlines get the same value because a handshake reads and writes in turn.
Status TlsStream::Handshake(bool server, TimePoint deadline) {
  io_.SetReadDeadline(deadline);
  io_.SetWriteDeadline(deadline);
  for (;;) {
    // SSL_get_error looks at the thread's error queue as well as at r. An entry left by an earlier
    // call would make a plain "want read" look like a failure.
    ERR_clear_error();
    int r = server ? SSL_accept(ssl_) : SSL_connect(ssl_);
    if (r == 1) break;
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ) {
      TAVIK_TRY(io_.Wait(POLLIN, false));
    } else if (err == SSL_ERROR_WANT_WRITE) {
      TAVIK_TRY(io_.Wait(POLLOUT, true));
    } else {
      broken_ = true;
      if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
        std::string q = SslErrors();
        if (io_.IsClosed()) return Fail(Error::Wrapped("tls handshake: " + ErrClosed.Message(), ErrClosed));
        return Fail(Errorf("tls handshake: {}", q.empty() ? (errno ? Errno(errno) : "EOF") : q));
      }
      return Fail(Errorf("tls handshake: {}", SslErrors()));
    }
  }
  // The handshake limit must not cut off later traffic. This also drops deadlines set before the
  // handshake; after a failure they stay as they are.
  io_.SetReadDeadline(TimePoint::max());
  io_.SetWriteDeadline(TimePoint::max());
  return FinishHandshake();
}

// Shared by Handshake and HandshakeStep. Sets the flag that permits a close_notify later and
// records the version and the peer's certificate.
Status TlsStream::FinishHandshake() {
  handshakeDone_ = true;
  info_.version = SSL_get_version(ssl_);
  if (X509* peer = SSL_get0_peer_certificate(ssl_)) {
    // The first call only measures the DER encoding. The second writes it and moves the pointer it
    // is given, hence the separate p.
    int len = i2d_X509(peer, nullptr);
    if (len > 0) {
      info_.peerCertificate.resize(size_t(len));
      unsigned char* p = info_.peerCertificate.data();
      i2d_X509(peer, &p);
    }
  }
  return Ok();
}

// One step of a server-side handshake for callers that do their own polling. kNone means finished;
// otherwise call again once the socket is ready in the returned direction. Deadlines are not
// checked here.
Result<IoWait> TlsStream::HandshakeStep() {
  if (handshakeDone_) return IoWait::kNone;
  if (broken_ || io_.IsClosed())
    return Fail(Error::Wrapped("tls handshake: " + ErrClosed.Message(), ErrClosed));
  ERR_clear_error();
  int r = SSL_accept(ssl_);
  if (r == 1) {
    TAVIK_TRY(FinishHandshake());
    return IoWait::kNone;
  }
  int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_WANT_READ) return IoWait::kRead;
  if (err == SSL_ERROR_WANT_WRITE) return IoWait::kWrite;
  broken_ = true;
  std::string q = SslErrors();
  if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN)
    return Fail(Errorf("tls handshake: {}", q.empty() ? (errno ? Errno(errno) : "EOF") : q));
  return Fail(Errorf("tls handshake: {}", q));
}

// Marks the stream broken, which stops a later close_notify, then picks the most telling cause: a
// local close, then a system error, then OpenSSL's queue. EPIPE fills in when errno is 0.
Error TlsStream::SslError(std::string_view op, int err) {
  broken_ = true;
  if (io_.IsClosed()) return io_.OpError(op, 0);
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return io_.OpError(op, errno ? errno : EPIPE);
  return Errorf("{} tls {}->{}: {}", op, io_.LocalAddr(), io_.RemoteAddr(), SslErrors());
}

Result<size_t> TlsStream::TryRead(std::span<uint8_t> buf, IoWait& wait) {
  wait = IoWait::kNone;
  if (buf.empty()) return size_t{0};
  if (io_.IsClosed()) return Fail(io_.OpError("read", 0));
  ERR_clear_error();
  // SSL_read takes an int length, so larger buffers are cut to 1 GiB per call.
  int n = SSL_read(ssl_, buf.data(), int(std::min<size_t>(buf.size(), 1 << 30)));
  if (n > 0) return size_t(n);
  int err = SSL_get_error(ssl_, n);
  if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    // The direction can be the opposite of the call's: a read may first have to send a protocol
    // message of its own.
    wait = err == SSL_ERROR_WANT_READ ? IoWait::kRead : IoWait::kWrite;
    return size_t{0};
  }
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0 && !io_.IsClosed()) {
    broken_ = true;
    return size_t{0};  // closed without close_notify: the end of the stream
  }
  return Fail(SslError("read", err));
}

// The count covers completed SSL_write calls only. Bytes of a stalled call are left out, although
// OpenSSL may already hold them encrypted, which is why the stream is then marked broken.
Result<size_t> TlsStream::TryWrite(std::span<const uint8_t> data, IoWait& wait) {
  wait = IoWait::kNone;
  size_t done = 0;
  while (done < data.size()) {
    if (io_.IsClosed()) return Fail(io_.OpError("write", 0));
    ERR_clear_error();
    int n = SSL_write(ssl_, data.data() + done, int(std::min<size_t>(data.size() - done, 1 << 30)));
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
      // OpenSSL wants the same buffer again; callers of TryWrite give up.
      wait = err == SSL_ERROR_WANT_WRITE ? IoWait::kWrite : IoWait::kRead;
      broken_ = true;
      break;
    }
    return Fail(SslError("write", err));
  }
  return done;
}

// Bytes that OpenSSL has already taken off the socket don't show up in poll, so a caller must ask
// here before waiting. They may be part of an unfinished record, so true doesn't promise that a
// read yields data.
bool TlsStream::HasBuffered() const { return SSL_has_pending(ssl_) == 1; }

// The certificate still belongs to the SSL object: don't free it or use it after the stream. Null
// when the peer sent none.
X509* TlsStream::PeerCertificate() const { return SSL_get0_peer_certificate(ssl_); }

// Blocks until there is decrypted data, the stream ends or the read deadline passes. Zero means
// the end of the stream, or an empty buffer.
Result<size_t> TlsStream::ReadSome(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (io_.IsClosed()) return Fail(io_.OpError("read", 0));
    if (io_.PastDeadline(false)) return Fail(io_.TimeoutError("read"));
    ERR_clear_error();
    int n = SSL_read(ssl_, buf.data(), int(std::min<size_t>(buf.size(), 1 << 30)));
    if (n > 0) return size_t(n);
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (err == SSL_ERROR_WANT_READ) {
      TAVIK_TRY(io_.Wait(POLLIN, false));
      continue;
    }
    if (err == SSL_ERROR_WANT_WRITE) {
      // Waits for room to send, yet passes false so that the read deadline and the word "read"
      // still apply.
      TAVIK_TRY(io_.Wait(POLLOUT, false));
      continue;
    }
    broken_ = true;
    if (io_.IsClosed()) return Fail(io_.OpError("read", 0));
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      // The peer closed the socket without close_notify: the end of the stream.
      if (errno == 0) return size_t{0};
      return Fail(io_.OpError("read", errno));
    }
    return Fail(Errorf("read tls {}->{}: {}", io_.LocalAddr(), io_.RemoteAddr(), SslErrors()));
  }
}

// OpenSSL requires a stalled write to be repeated with the same bytes and length. That holds
// because data moves on only after success and chunk is worked out from it again.
Status TlsStream::WriteAll(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (io_.IsClosed()) return Fail(io_.OpError("write", 0));
    if (io_.PastDeadline(true)) return Fail(io_.TimeoutError("write"));
    ERR_clear_error();
    int chunk = int(std::min<size_t>(data.size(), 1 << 30));
    int n = SSL_write(ssl_, data.data(), chunk);
    if (n > 0) {
      data = data.subspan(size_t(n));
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_WRITE) {
      TAVIK_TRY(io_.Wait(POLLOUT, true));
      continue;
    }
    if (err == SSL_ERROR_WANT_READ) {
      // The wait is for input, but it is still a write to the caller, so the write deadline
      // counts.
      TAVIK_TRY(io_.Wait(POLLIN, true));
      continue;
    }
    broken_ = true;
    if (io_.IsClosed()) return Fail(io_.OpError("write", 0));
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      return Fail(io_.OpError("write", errno ? errno : EPIPE));
    return Fail(Errorf("write tls {}->{}: {}", io_.LocalAddr(), io_.RemoteAddr(), SslErrors()));
  }
  return Ok();
}

void TlsStream::CloseWrite() {
  // close_notify first, then the socket's sending side. Only called from the
  // thread that owns the stream.
  if (handshakeDone_ && !io_.IsClosed() && !broken_) {
    io_.SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    (void)SSL_shutdown(ssl_);
    io_.SetWriteDeadline(TimePoint::max());
  }
  // Runs even if the close_notify was skipped, so the peer sees the end of the stream either way.
  // Reading stays possible.
  io_.CloseWrite();
}

namespace {

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE when the
// peer is gone (also for writes OpenSSL makes on its own, e.g. an alert
// inside SSL_read). This one sends with MSG_NOSIGNAL; the rest is the
// socket BIO's.
int SendNoSignal(BIO* b, const char* data, int len) {
  int fd = -1;
  BIO_get_fd(b, &fd);
  // Cleared so that an errno seen after a failure comes from this send and not from an older call.
  errno = 0;
  int n = int(::send(fd, data, size_t(len), MSG_NOSIGNAL));
  // The retry flag is what turns a full socket buffer into SSL_ERROR_WANT_WRITE; without it the
  // stall would count as a fatal error.
  BIO_clear_retry_flags(b);
  if (n <= 0 && BIO_sock_should_retry(n)) BIO_set_retry_write(b);
  return n;
}

// Built once, on first use, and shared by all TLS streams. It is not freed, since any live BIO may
// still point to it.
const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    const BIO_METHOD* sock = BIO_s_socket();
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "tavik socket");
    BIO_meth_set_write(m, SendNoSignal);
    BIO_meth_set_read(m, BIO_meth_get_read(sock));
    BIO_meth_set_puts(m, BIO_meth_get_puts(sock));
    // Taking over the socket BIO's ctrl keeps BIO_set_fd and BIO_get_fd working, which
    // SendNoSignal relies on.
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(sock));
    BIO_meth_set_create(m, BIO_meth_get_create(sock));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(sock));
    return m;
  }();
  return method;
}

}  // namespace

// Owns fd from the start: it is closed here on failure and by the stream otherwise, so the caller
// must not close it in either case. No handshake is done yet.
Result<std::unique_ptr<TlsStream>> NewTlsStream(int fd, SSL_CTX* ctx, const std::string& serverName) {
  SSL* ssl = SSL_new(ctx);
  BIO* bio = ssl ? BIO_new(SocketMethod()) : nullptr;
  if (!ssl || !bio) {
    if (ssl) SSL_free(ssl);
    ::close(fd);
    return Fail(Errorf("tls: {}", SslErrors()));
  }
  // BIO_NOCLOSE leaves closing to the SocketStream inside TlsStream; otherwise the descriptor
  // would be closed twice.
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  // One BIO serves both directions. SSL_set_bio takes over its single reference, so freeing the
  // SSL object frees it too.
  SSL_set_bio(ssl, bio, bio);
  // An idle server connection keeps no record buffers (about 34 KiB).
  if (SSL_is_server(ssl)) SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  auto s = std::make_unique<TlsStream>(fd, ssl);
  if (!serverName.empty()) {
    in6_addr a6;
    in_addr a4;
    bool isIp =
        inet_pton(AF_INET, serverName.c_str(), &a4) == 1 || inet_pton(AF_INET6, serverName.c_str(), &a6) == 1;
    // The name or address takes part only when the context verifies certificates.
    if (isIp) {
      // An address is matched against the certificate's IP entries and is not sent as SNI, which
      // carries DNS names only.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, serverName.c_str());
      SSL_set1_host(ssl, serverName.c_str());
    }
  }
  return s;
}

namespace {
// Returning 1 overrides a failed check, so any certificate chain passes. Judging the peer is then
// left to code outside OpenSSL, such as verifyPeer in TcpDialer.
int AcceptAny(int, X509_STORE_CTX*) { return 1; }
}  // namespace

Result<std::shared_ptr<SSL_CTX>> NewTlsContext(const TlsContextOptions& opts) {
  SSL_CTX* raw = SSL_CTX_new(opts.server ? TLS_server_method() : TLS_client_method());
  if (!raw) return Fail(Errorf("tls context: {}", SslErrors()));
  // Owned from here on, so the early returns below free the context.
  std::shared_ptr<SSL_CTX> ctx(raw, SSL_CTX_free);
  if (opts.tls13Only)
    SSL_CTX_set_min_proto_version(raw, TLS1_3_VERSION);
  else
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_mode(raw, SSL_MODE_AUTO_RETRY);
  if (opts.certificate) {
    if (SSL_CTX_use_certificate(raw, opts.certificate) != 1)
      return Fail(Errorf("tls certificate: {}", SslErrors()));
    if (!opts.key) return Fail(Error("tls certificate: no private key"));
    if (SSL_CTX_use_PrivateKey(raw, opts.key) != 1) return Fail(Errorf("tls key: {}", SslErrors()));
    // Catches a key that doesn't belong to the certificate now instead of at the first handshake.
    if (SSL_CTX_check_private_key(raw) != 1) return Fail(Errorf("tls key: {}", SslErrors()));
  }
  if (opts.disableSessionTickets) SSL_CTX_set_options(raw, SSL_OP_NO_TICKET);
  if (opts.server) {
    // SSL_OP_NO_TICKET alone doesn't stop a TLS 1.3 server from sending session messages after the
    // handshake; a count of 0 does.
    SSL_CTX_set_num_tickets(raw, opts.disableSessionTickets ? 0 : 2);
    if (opts.requireClientCertificate) {
      // The two flags together refuse a client without a certificate. acceptAnyPeerCertificate
      // loosens only the check of the certificate, not the demand for one.
      SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                         opts.acceptAnyPeerCertificate ? AcceptAny : nullptr);
    } else if (opts.acceptAnyPeerCertificate) {
      // Ask for a certificate but take the connection without one.
      SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, AcceptAny);
    }
  } else {
    if (opts.acceptAnyPeerCertificate) {
      SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, AcceptAny);
    } else {
      // The normal client case: the chain must lead to the system's default trust store, and
      // NewTlsStream adds the name or address to match.
      SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
      if (SSL_CTX_set_default_verify_paths(raw) != 1) return Fail(Errorf("tls trust store: {}", SslErrors()));
    }
    // ALPN wire format: a length byte, then the name. The 8 counts the characters of "http/1.1"
    // and must change with it.
    static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(raw, kAlpn, sizeof kAlpn);
  }
  return ctx;
}

// --- Listening

Listener::Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), addr_(std::move(o.addr_)) {}
Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    // Closes the socket held so far, which would leak once fd_ is overwritten.
    Close();
    fd_ = std::exchange(o.fd_, -1);
    addr_ = std::move(o.addr_);
  }
  return *this;
}
Listener::~Listener() { Close(); }
std::string Listener::Addr() const { return addr_; }
// Setting fd_ to -1 makes repeated calls harmless, including the one from the destructor.
void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// Frees the getaddrinfo result on every way out of Resolve.
struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head) freeaddrinfo(head);
  }
};

// Resolves host:port; `passive` for listening (empty host: every address).
Result<std::vector<sockaddr_storage>> Resolve(const std::string& host, const std::string& port, bool passive,
                                              std::string_view op, std::string_view addr) {
  addrinfo hints{};
  // Without a socket type getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  if (passive) hints.ai_flags = AI_PASSIVE;
  // A literal address gets AI_NUMERICHOST, so it is parsed without asking a name service.
  in6_addr a6;
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1)
    hints.ai_flags |= AI_NUMERICHOST;
  auto p = ParsePort(port);
  // Port "0" is let through even if ParsePort refuses it; when listening it lets the kernel choose
  // a free port.
  if (!p && port != "0") return Fail(Errorf("{} tcp {}: unknown port", op, addr));
  AddrInfoList list;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list.head);
  if (rc != 0) return Fail(Errorf("{} tcp {}: lookup {}: {}", op, addr, host, gai_strerror(rc)));
  std::vector<sockaddr_storage> out;
  for (addrinfo* ai = list.head; ai; ai = ai->ai_next) {
    sockaddr_storage ss{};
    // The entries are copied because the list is freed on return.
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out.push_back(ss);
  }
  if (out.empty()) return Fail(Errorf("{} tcp {}: no address", op, addr));
  return out;
}

socklen_t AddrLen(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

}  // namespace

// Tries the candidates in order and returns the first socket that binds and listens. If all fail,
// the error is that of the last one tried.
Result<Listener> Listen(std::string_view addrText) {
  std::string addr(addrText);
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(Errorf("listen tcp {}: {}", addr, hp.error().Message()));
  std::vector<sockaddr_storage> candidates;
  if (hp->host.empty()) {
    // Every address: IPv6 dual-stack, else IPv4.
    sockaddr_storage s6{}, s4{};
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&s6);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    auto* a4 = reinterpret_cast<sockaddr_in*>(&s4);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    // An empty port counts as "0", so ":" listens on a port the kernel chooses.
    auto port = hp->port == "0" || hp->port.empty() ? std::optional<int>(0) : ParsePort(hp->port);
    if (!port) return Fail(Errorf("listen tcp {}: unknown port", addr));
    a6->sin6_port = htons(uint16_t(*port));
    a4->sin_port = htons(uint16_t(*port));
    // IPv6 comes first because its dual-stack socket also takes IPv4 clients. The IPv4 entry is
    // reached only if that fails, for instance on a host without IPv6.
    candidates = {s6, s4};
  } else {
    TAVIK_ASSIGN(candidates, Resolve(hp->host, hp->port.empty() ? "0" : hp->port, true, "listen", addr));
  }
  Error last("listen: no address");
  for (const auto& ss : candidates) {
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = Errorf("listen tcp {}: socket: {}", addr, Errno(errno));
      continue;
    }
    int one = 1, zero = 0;
    // Allows a restart to bind while connections of the previous process are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set explicitly because the system default may be IPv6 only. A host given by the caller keeps
    // that default.
    if (ss.ss_family == AF_INET6 && hp->host.empty())
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), AddrLen(ss)) != 0) {
      last = Errorf("listen tcp {}: bind: {}", addr, Errno(errno));
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last = Errorf("listen tcp {}: listen: {}", addr, Errno(errno));
      ::close(fd);
      continue;
    }
    Listener ln;
    ln.fd_ = fd;
    // Read back from the socket, so a request for port 0 shows the port actually chosen.
    ln.addr_ = LocalText(fd);
    return ln;
  }
  return Fail(last);
}

const Error ErrNoDescriptors = Error::Sentinel("too many open files");

// Returns a non-blocking descriptor that the caller must close, or -1 when no connection is
// waiting, which is not an error.
Result<int> AcceptOn(int listenFd) {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      return fd;
    }
    // ECONNABORTED means that one client left before it was accepted; the next in the queue may be
    // fine.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    // Running out of descriptors is wrapped in its own sentinel, so callers can tell it from a
    // failure of the listening socket.
    if (errno == EMFILE || errno == ENFILE)
      return Fail(Error::Wrapped(ErrnoFail("accept", errno).Message(), ErrNoDescriptors));
    return Fail(ErrnoFail("accept", errno));
  }
}

Error ErrnoFail(std::string_view op, int err) { return Errorf("{}: {}", op, Errno(err)); }

// --- Dialling

namespace {

class TcpDialer final : public Dialer {
 public:
  explicit TcpDialer(TcpDialerOptions o) : o_(std::move(o)) {}

  Result<std::unique_ptr<Stream>> Dial(const Context& ctx, const std::string& hostport) override {
    auto start = std::chrono::steady_clock::now();
    TimePoint deadline = TimePoint::max();
    // A dialTimeout of zero or less sets no limit. The earlier deadline wins: with 30 s here and
    // 10 s left in the context, the dial gets 10 s.
    if (o_.dialTimeout > Duration::zero()) deadline = start + o_.dialTimeout;
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    TAVIK_ASSIGN(int fd, DialTcp(ctx, hostport, deadline, o_.keepAlive));
    if (!o_.tls) return NewSocketStream(fd);
    // The handshake has its own limit, counted from the end of the connect. With 30 s for dialling
    // and 10 s for the handshake, the whole may take 40 s unless the context ends sooner.
    TimePoint hsDeadline = TimePoint::max();
    if (o_.tlsHandshakeTimeout > Duration::zero())
      hsDeadline = std::chrono::steady_clock::now() + o_.tlsHandshakeTimeout;
    if (auto d = ctx.Deadline(); d && *d < hsDeadline) hsDeadline = *d;
    // A configured name takes precedence; otherwise the dialled host is the one sent and checked.
    std::string sni = o_.serverName;
    if (sni.empty()) {
      auto hp = SplitHostPort(hostport);
      if (hp) sni = hp->host;
    }
    TAVIK_ASSIGN(auto s, NewTlsStream(fd, o_.tls.get(), sni));
    // Cancelling the context aborts the handshake.
    CloseOnDone abort(ctx, s.get());
    Status hs = s->Handshake(false, hsDeadline);
    // Disarmed before the stream is handed out, so a later cancellation of this context can't
    // close a connection already in use.
    abort.Disarm();
    if (!hs) {
      // A cancelled handshake fails with a closed-stream error; the context's cause is reported in
      // its place.
      if (ctx.Done()) return Fail(Wrap(ctx.Cause(), "tls handshake"));
      return Fail(hs.error());
    }
    // Runs after OpenSSL's own checks. A refusal destroys s, which closes the connection.
    if (o_.verifyPeer) {
      if (auto v = o_.verifyPeer(s->PeerCertificate()); !v) return Fail(v.error());
    }
    return std::unique_ptr<Stream>(std::move(s));
  }

 private:
  TcpDialerOptions o_;
};

}  // namespace

// Tries the resolved addresses one after another under a single shared deadline, so a slow first
// address leaves less time for the rest. The caller owns the returned non-blocking descriptor.
Result<int> DialTcp(const Context& ctx, const std::string& hostport, TimePoint deadline, Duration keepAlive) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return Fail(Errorf("dial tcp {}: {}", hostport, hp.error().Message()));
  // Checked before the lookup, which blocks without regard to the context or the deadline.
  if (ctx.Done()) return Fail(Wrap(ctx.Cause(), fmt::format("dial tcp {}", hostport)));
  TAVIK_ASSIGN(auto addrs,
               Resolve(hp->host.empty() ? "localhost" : hp->host, hp->port, false, "dial", hostport));
  // The callback may outlive this call: it owns the wake-up descriptor.
  struct Wake {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Wake() {
      if (fd >= 0) ::close(fd);
    }
  };
  // Shared with the callback, so a late cancellation writes to a descriptor that is still open and
  // not to a number that has been reused.
  auto wakeState = std::make_shared<Wake>();
  int wake = wakeState->fd;
  if (wake < 0) return Fail(Errorf("dial tcp {}: eventfd: {}", hostport, Errno(errno)));
  auto reg = ctx.OnDone([wakeState] {
    uint64_t one = 1;
    (void)!::write(wakeState->fd, &one, sizeof one);
  });
  Error last = Errorf("dial tcp {}: no address", hostport);
  for (const auto& ss : addrs) {
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = Errorf("dial tcp {}: socket: {}", hostport, Errno(errno));
      continue;
    }
    // On a non-blocking socket connect normally returns EINPROGRESS, and the outcome is collected
    // below. A result of 0 means it is already connected and skips the loop.
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&ss), AddrLen(ss));
    if (rc != 0 && errno != EINPROGRESS) {
      last = Errorf("dial tcp {}: connect: {}", hostport, Errno(errno));
      ::close(fd);
      continue;
    }
    bool connected = rc == 0;
    while (!connected) {
      int timeoutMs = -1;
      if (deadline != TimePoint::max()) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= Duration::zero()) {
          ::close(fd);
          reg.Reset();
          return Fail(
              Error::Wrapped(fmt::format("dial tcp {}: {}", hostport, ErrTimeout.Message()), ErrTimeout));
        }
        // Rounded up and capped at 60 s as in SocketStream::Wait; the loop works out the rest of
        // the time again.
        timeoutMs = int(std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60000));
      }
      // The second entry lets a cancellation end the wait even when the connect stays silent.
      pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
      int r = ::poll(p, 2, timeoutMs);
      if (r < 0 && errno != EINTR) {
        last = Errorf("dial tcp {}: poll: {}", hostport, Errno(errno));
        break;
      }
      // Looked at before the socket, so a cancellation wins over a connect that finishes at the
      // same moment. It ends the whole dial and tries no further address.
      if (p[1].revents) {
        ::close(fd);
        reg.Reset();
        if (ctx.Done()) return Fail(Wrap(ctx.Cause(), fmt::format("dial tcp {}", hostport)));
        return Fail(Wrap(ErrCanceled, fmt::format("dial tcp {}", hostport)));
      }
      if (p[0].revents) {
        // Poll reports a refused connect as ready too. SO_ERROR holds the real outcome, and 0
        // means connected.
        int soerr = 0;
        socklen_t len = sizeof soerr;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0) {
          last = Errorf("dial tcp {}: connect: {}", hostport, Errno(soerr));
          break;
        }
        connected = true;
      }
    }
    if (!connected) {
      ::close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (keepAlive > Duration::zero()) {
      // The options take whole seconds and refuse 0, so 500 ms, cut to 0, becomes 1.
      int secs =
          int(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(keepAlive).count()));
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    return fd;
  }
  return Fail(last);
}

std::shared_ptr<Dialer> NewTcpDialer(TcpDialerOptions opts) {
  return std::make_shared<TcpDialer>(std::move(opts));
}

size_t DescriptorLimit() {
  rlimit rl{};
  // An unlimited or unreadable limit is given as 1048576, so callers get a finite number to work
  // with. Otherwise it is the soft limit.
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return size_t(rl.rlim_cur);
}

// A zero timeout makes this a check that doesn't wait. On an idle connection true means that data,
// an end of stream or an error is pending, without telling which.
bool PeerReadable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace tavik::http
