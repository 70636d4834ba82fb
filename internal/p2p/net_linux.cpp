// TCP for the node on Linux: non-blocking sockets, deadlines through poll.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "p2p/conn.h"

namespace tavik::p2p::detail {
namespace {

Error errnoError(std::string_view op, int err) { return Errorf("{}: {}", op, std::strerror(err)); }

// The code below treats these ticks as nanoseconds, on the same steady clock as the stored
// deadlines.
int64_t nowNs() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Turns a deadline into poll's milliseconds: -1 waits without limit and 0 means the deadline has
// passed. The rest is rounded up, so 1 ns left gives 1 ms and not 0, which callers would take for
// a timeout. The cap keeps the value within an int.
int pollTimeout(int64_t deadline) {
  if (deadline == INT64_MAX) return -1;
  int64_t left = deadline - nowNs();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, 1 << 30));
}

// Gives nullopt for families other than IPv4 and IPv6. The port is stored as two big-endian bytes,
// so 7422 becomes 1c fe.
std::optional<Multiaddr> sockaddrToMultiaddr(const sockaddr_storage& ss) {
  std::vector<Component> cs;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    const auto* ip = reinterpret_cast<const uint8_t*>(&a->sin_addr);
    cs.push_back({Proto::kIP4, Bytes(ip, ip + 4)});
    uint16_t port = ntohs(a->sin_port);
    cs.push_back({Proto::kTCP, Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}});
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    const auto* ip = reinterpret_cast<const uint8_t*>(&a->sin6_addr);
    // An IPv4 peer on an IPv6 socket appears as ::ffff:a.b.c.d. Its last four bytes are kept as a
    // plain IPv4 address, so the same peer has one form.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      cs.push_back({Proto::kIP4, Bytes(ip + 12, ip + 16)});
    } else {
      cs.push_back({Proto::kIP6, Bytes(ip, ip + 16)});
    }
    uint16_t port = ntohs(a->sin6_port);
    cs.push_back({Proto::kTCP, Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}});
  } else {
    return std::nullopt;
  }
  return Multiaddr::FromComponents(cs);
}

// An empty multiaddress stands for a failed lookup, so callers get no error from here.
Multiaddr localOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockaddrToMultiaddr(ss).value_or(Multiaddr());
}

Multiaddr remoteOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockaddrToMultiaddr(ss).value_or(Multiaddr());
}

// TCP_NODELAY sends small writes without waiting for more data. With these keepalive values a
// silent peer is given up after about 30 + 3 * 10 = 60 seconds. Results are ignored because the
// connection works without the options.
void tuneSocket(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = 30, intvl = 10, cnt = 3;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

struct SockTarget {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// The socket addresses of a TCP multiaddress (a name is looked up).
Result<std::vector<SockTarget>> resolve(const Multiaddr& addr) {
  auto cs = addr.Components();
  if (cs.size() < 2 || cs[1].proto != Proto::kTCP)
    return Fail(Errorf("not a tcp address: {}", addr.String()));
  // The value holds the port high byte first, so this gives host order and htons is applied again
  // below.
  uint16_t port = static_cast<uint16_t>((cs[1].value[0] << 8) | cs[1].value[1]);
  std::vector<SockTarget> out;
  if (cs[0].proto == Proto::kIP4 || cs[0].proto == Proto::kIP6) {
    SockTarget t;
    if (cs[0].proto == Proto::kIP4) {
      auto* a = reinterpret_cast<sockaddr_in*>(&t.ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      std::memcpy(&a->sin_addr, cs[0].value.data(), 4);
      t.len = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&t.ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      std::memcpy(&a->sin6_addr, cs[0].value.data(), 16);
      t.len = sizeof(sockaddr_in6);
    }
    out.push_back(t);
    return out;
  }
  if (cs[0].proto != Proto::kDNS && cs[0].proto != Proto::kDNS4 && cs[0].proto != Proto::kDNS6) {
    return Fail(Errorf("not a tcp address: {}", addr.String()));
  }
  // SOCK_STREAM keeps getaddrinfo from listing each address once per socket type. The dns4 and
  // dns6 forms limit the answer to one family, and dns accepts both.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = cs[0].proto == Proto::kDNS4   ? AF_INET
                    : cs[0].proto == Proto::kDNS6 ? AF_INET6
                                                  : AF_UNSPEC;
  addrinfo* res = nullptr;
  std::string host(AsText(cs[0].value));
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return Fail(Errorf("lookup {}: {}", host, gai_strerror(rc)));
  }
  // The resolver's order is kept, and DialTcp tries the addresses in that order.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    SockTarget t;
    std::memcpy(&t.ss, ai->ai_addr, ai->ai_addrlen);
    t.len = ai->ai_addrlen;
    out.push_back(t);
  }
  freeaddrinfo(res);
  if (out.empty()) return Fail(Errorf("lookup {}: no addresses", host));
  return out;
}

// Wakes a poll when the context ends.
class Waker {
 public:
  // The callback writes a byte to a pipe whose read end sits in the poll set next to the sockets.
  // If the pipe cannot be made both ends are -1, an entry that poll ignores.
  explicit Waker(const Context& ctx) {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
    int w = fds_[1];
    reg_ = ctx.OnDone([w] {
      // The end is non-blocking, and a failed write is harmless when the pipe is full, since it is
      // readable then anyway.
      if (w >= 0) (void)!write(w, "x", 1);
    });
  }
  ~Waker() {
    // The registration goes first: a callback running after the close could write into an
    // unrelated file that got the same descriptor number.
    reg_.Reset();
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2];
  DoneRegistration reg_;
};

}  // namespace

bool IsTcpAddr(const Multiaddr& addr) {
  auto cs = addr.Components();
  if (cs.size() < 2 || cs[1].proto != Proto::kTCP) return false;
  switch (cs[0].proto) {
    case Proto::kIP4:
    case Proto::kIP6:
    case Proto::kDNS:
    case Proto::kDNS4:
    case Proto::kDNS6:
      break;
    default:
      return false;
  }
  // Beyond host and port only a trailing peer ID is accepted, so a route through a relay does not
  // count as a TCP address.
  return cs.size() == 2 || (cs.size() == 3 && cs[2].proto == Proto::kP2P);
}

// Takes ownership of the descriptor, which must be non-blocking: the read and write loops below
// rely on EAGAIN to get to their deadline checks.
TcpConn::TcpConn(int fd, Multiaddr local, Multiaddr remote)
    : RawConn(std::move(local), std::move(remote)), fd_(fd) {}

TcpConn::~TcpConn() { close(fd_); }

void TcpConn::Shutdown() {
  // The exchange makes repeated calls harmless. The descriptor stays open until the destructor, so
  // a thread still inside recv or poll cannot end up on a reused number.
  if (!shut_.exchange(true)) shutdown(fd_, SHUT_RDWR);
}

void TcpConn::CloseWrite() {
  // Sends the end of stream to the peer while reading goes on.
  if (!shut_.load()) shutdown(fd_, SHUT_WR);
}

// Waits until the socket is ready, the deadline passes or the connection is shut. A poll that
// times out returns 0 and goes round again, where the timeout is then 0 and ErrTimeout results.
// Error events count as ready too, and the caller's next recv or send reports them.
Status TcpConn::wait(short events, bool forWrite) {
  for (;;) {
    if (shut_.load()) return Fail(ErrClosed);
    int64_t deadline = forWrite ? writeDeadline_.load() : readDeadline_.load();
    int timeout = pollTimeout(deadline);
    if (timeout == 0) return Fail(ErrTimeout);
    pollfd p{fd_, events, 0};
    int rc = poll(&p, 1, timeout);
    if (rc < 0 && errno != EINTR) return Fail(errnoError("poll", errno));
    if (rc > 0) return Ok();
  }
}

// Tries the read first and polls only when nothing is there, so data already received is delivered
// even after the deadline. A result of 0 for a non-empty buffer means that the peer has finished
// sending.
Result<size_t> TcpConn::ReadSome(std::span<uint8_t> buf) {
  for (;;) {
    if (shut_.load()) return Fail(ErrClosed);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errnoError("read", errno));
    TAVIK_TRY(wait(POLLIN, false));
  }
}

// Consumes nothing. True means that a read would not block, which also covers an end of stream or
// a socket error.
bool TcpConn::WaitReadable(TimePoint deadline) {
  int64_t d = deadline.time_since_epoch().count();
  for (;;) {
    if (shut_.load()) return false;
    int timeout = pollTimeout(d);
    if (timeout == 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // Short slices, so a Shutdown from another thread is seen.
    int rc = poll(&p, 1, std::min(timeout, 100));
    if (rc < 0 && errno != EINTR) return false;
    if (rc > 0) return !shut_.load();
  }
}

Status TcpConn::WriteAll(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (shut_.load()) return Fail(ErrClosed);
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the process.
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errnoError("write", errno));
    TAVIK_TRY(wait(POLLOUT, true));
  }
  return Ok();
}

// Sends the pieces in order without joining them, and advances the iovec entries after a partial
// send. After an error part of the data may already be out.
Status TcpConn::WriteAllV(std::span<const std::span<const uint8_t>> parts) {
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (auto p : parts) {
    // Empty pieces are dropped: if only such were left, sendmsg would return 0 each time and the
    // loop would make no progress.
    if (!p.empty()) iov.push_back({const_cast<uint8_t*>(p.data()), p.size()});
  }
  size_t at = 0;  // the first piece not fully sent
  while (at < iov.size()) {
    if (shut_.load()) return Fail(ErrClosed);
    msghdr msg{};
    msg.msg_iov = iov.data() + at;
    // The kernel refuses more than IOV_MAX entries in one call, so longer lists go out over
    // several rounds.
    msg.msg_iovlen = std::min<size_t>(iov.size() - at, IOV_MAX);
    ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errnoError("write", errno));
    if (n <= 0) {
      TAVIK_TRY(wait(POLLOUT, true));
      continue;
    }
    // With pieces of 10 and 20 bytes and n = 15, the first piece is used up and `at` moves to the
    // second, which then starts 5 bytes in with 15 left.
    for (auto left = static_cast<size_t>(n); left > 0;) {
      size_t k = std::min(left, iov[at].iov_len);
      iov[at].iov_base = static_cast<uint8_t*>(iov[at].iov_base) + k;
      iov[at].iov_len -= k;
      left -= k;
      if (iov[at].iov_len == 0) ++at;
    }
  }
  return Ok();
}

namespace {

// Binds `fd` to `port` of the any-address of `family`, sharing the port with
// the listener.
bool bindReused(int fd, int family, uint16_t port) {
  // Both options must be set before bind to have an effect on it.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else {
    // Keeps an IPv6 socket off the IPv4 side, so both families can use the same port number.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  }
  return bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0;
}

// One connect attempt; the socket (connected) or the errno.
Result<int> connectOne(const Context& ctx, const Waker& waker, const SockTarget& t, uint16_t localPort,
                       int& err) {
  // `err` gives the caller the bare errno next to the readable error, because DialTcp decides on
  // its retry by the number.
  int fd = socket(t.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    return Fail(errnoError("socket", errno));
  }
  if (localPort != 0 && !bindReused(fd, t.ss.ss_family, localPort)) {
    err = errno;
    // The message is built before close, which may overwrite errno.
    Error e = errnoError("bind", errno);
    close(fd);
    return Fail(e);
  }
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&t.ss), t.len);
  if (rc != 0 && errno != EINPROGRESS) {
    err = errno;
    Error e = errnoError("connect", errno);
    close(fd);
    return Fail(e);
  }
  if (rc != 0) {
    // The connect is under way: wait for writability, the context's end or its deadline, whichever
    // comes first.
    int64_t deadline = ctx.Deadline() ? ctx.Deadline()->time_since_epoch().count() : INT64_MAX;
    for (;;) {
      pollfd p[2] = {{fd, POLLOUT, 0}, {waker.fd(), POLLIN, 0}};
      int timeout = pollTimeout(deadline);
      int n = timeout == 0 ? 0 : poll(p, 2, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (ctx.Done() || n == 0) {
        close(fd);
        // ETIMEDOUT is not one of the codes that make DialTcp try again from another port.
        err = ETIMEDOUT;
        return Fail(ctx.Done() ? ctx.Cause() : ErrDeadlineExceeded);
      }
      if (p[0].revents) break;
    }
    // Writability only says that the attempt is over. SO_ERROR tells whether it succeeded.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) {
      err = soErr;
      close(fd);
      return Fail(errnoError("connect", soErr));
    }
  }
  err = 0;
  return fd;
}

}  // namespace

Result<std::unique_ptr<TcpConn>> DialTcp(const Context& ctx, const Multiaddr& addr, DialOptions opts) {
  TAVIK_TRY(ctx.Err());
  TAVIK_ASSIGN(auto targets, resolve(addr));
  Waker waker(ctx);
  Error last("dial: no address");
  for (const auto& t : targets) {
    // Addresses are tried one after another and the first that connects wins. If none does, the
    // error of the last attempt is returned.
    int err = 0;
    auto fd = connectOne(ctx, waker, t, opts.localPort, err);
    // The shared port is taken for this destination (a connection between
    // the same addresses exists or has just ended): an ephemeral port.
    if (!fd && opts.localPort != 0 && !opts.mustReuse && !ctx.Done() &&
        (err == EADDRINUSE || err == EADDRNOTAVAIL)) {
      fd = connectOne(ctx, waker, t, 0, err);
    }
    if (!fd) {
      // Once the context has ended, further addresses would fail the same way.
      if (ctx.Done()) return Fail(fd.error());
      last = fd.error();
      continue;
    }
    tuneSocket(*fd);
    return std::make_unique<TcpConn>(*fd, localOf(*fd), remoteOf(*fd));
  }
  return Fail(last);
}

Result<std::unique_ptr<TcpConn>> DialTcpRace(const Context& ctx, const std::vector<Multiaddr>& targets,
                                             uint16_t localPort, bool firstData) {
  // Starts a connect to each target at once and keeps the first that succeeds. With `firstData` a
  // connection must also have bytes from the peer waiting before it wins.
  TAVIK_TRY(ctx.Err());
  // At most half the descriptors this process may still open: the rest of
  // the node (and the program around it) goes on meanwhile.
  size_t cap = targets.size();
  // With a soft limit of 1024 descriptors at most 512 attempts start, however many targets are
  // given.
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    cap = std::min<size_t>(cap, lim.rlim_cur / 2);
  }
  std::vector<int> fds;
  std::vector<bool> connected;
  // Closes the remaining sockets except `keep`. Passing -1 closes them all, as entries already
  // closed are marked -1.
  auto closeAll = [&](int keep) {
    for (int fd : fds) {
      if (fd != keep && fd >= 0) close(fd);
    }
  };
  for (const auto& addr : targets) {
    if (fds.size() >= cap) break;
    auto t = resolve(addr);
    if (!t) continue;
    // Only the first address of a name takes part in the race.
    const SockTarget& st = t->front();
    int fd = socket(st.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;  // out of descriptors: go on with those made
    // A failed bind skips the connect. A connect still in progress counts as started.
    if ((localPort != 0 && !bindReused(fd, st.ss.ss_family, localPort)) ||
        (connect(fd, reinterpret_cast<const sockaddr*>(&st.ss), st.len) != 0 && errno != EINPROGRESS)) {
      close(fd);
      continue;
    }
    // `fds` and `connected` grow together, so one index serves both.
    fds.push_back(fd);
    connected.push_back(false);
  }
  if (fds.empty()) return Fail(Errorf("dial: no connection attempt could start"));
  Waker waker(ctx);
  int64_t deadline = ctx.Deadline() ? ctx.Deadline()->time_since_epoch().count() : INT64_MAX;
  std::vector<pollfd> ps;
  std::vector<size_t> index;
  for (;;) {
    // The poll set is rebuilt in each round without the failed sockets, and `index` leads from a
    // poll entry back to its place in `fds`.
    ps.clear();
    index.clear();
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] < 0) continue;
      // An unfinished attempt waits for writability. A connected socket waits for data, since it
      // would be writable straight away and make the loop spin.
      ps.push_back({fds[i], static_cast<short>(connected[i] ? POLLIN : POLLOUT), 0});
      index.push_back(i);
    }
    if (ps.empty()) return Fail(Errorf("dial: every connection attempt failed"));
    ps.push_back({waker.fd(), POLLIN, 0});
    int timeout = pollTimeout(deadline);
    int n = timeout == 0 ? 0 : poll(ps.data(), ps.size(), timeout);
    if (n < 0 && errno == EINTR) continue;
    if (ctx.Done() || n == 0) {
      closeAll(-1);
      return Fail(ctx.Done() ? ctx.Cause() : ErrDeadlineExceeded);
    }
    // The last entry is the waker, which the bound leaves out.
    for (size_t i = 0; i + 1 < ps.size(); ++i) {
      if (!ps[i].revents) continue;
      const size_t k = index[i];
      int fd = ps[i].fd;
      int soErr = 0;
      socklen_t len = sizeof soErr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      char peek = 0;
      bool failed = soErr != 0;
      // Peeking leaves the byte in the socket for the handshake that reads it later. A result of 0
      // or less means that the peer closed or the connection broke before any data came.
      if (!failed && connected[k]) failed = recv(fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
      if (failed) {
        close(fd);
        fds[k] = -1;
        continue;
      }
      if (firstData && !connected[k]) {
        connected[k] = true;  // now wait for the peer's first bytes
        continue;
      }
      // The winner is kept and the other attempts are closed before it is handed over.
      closeAll(fd);
      tuneSocket(fd);
      return std::make_unique<TcpConn>(fd, localOf(fd), remoteOf(fd));
    }
  }
}

TcpListener::~TcpListener() {
  // Close marks the listener closed before the descriptors go. Accept must have returned by then,
  // as it polls these very descriptors.
  Close();
  if (fd_ >= 0) close(fd_);
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
}

void TcpListener::Close() {
  if (closed_.exchange(true)) return;
  // Stops listening at once (connects are refused from here on); the
  // descriptor itself closes with the listener.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  // The byte is left in the pipe, so the read end stays ready and an Accept that starts to poll
  // later wakes too.
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
}

Result<std::unique_ptr<TcpConn>> TcpListener::Accept() {
  for (;;) {
    if (closed_.load()) return Fail(ErrClosed);
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0 && errno != EINTR) return Fail(errnoError("poll", errno));
    // Checked again after the poll, because the wake-up may have come from Close.
    if (closed_.load()) return Fail(ErrClosed);
    if (n <= 0 || !(p[0].revents & POLLIN)) continue;
    int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // A poll without descriptors is a 100 ms sleep. The waiting connection keeps the listener
        // readable, so without the pause the loop would use a full core.
        poll(nullptr, 0, 100);  // out of descriptors: breathe, then go on
        continue;
      }
      return Fail(errnoError("accept", errno));
    }
    tuneSocket(fd);
    return std::make_unique<TcpConn>(fd, localOf(fd), remoteOf(fd));
  }
}

Result<std::unique_ptr<TcpListener>> ListenTcp(const Multiaddr& addr) {
  auto cs = addr.Components();
  if (cs.size() != 2 || (cs[0].proto != Proto::kIP4 && cs[0].proto != Proto::kIP6) ||
      cs[1].proto != Proto::kTCP) {
    return Fail(Errorf("listen {}: not an ip/tcp address", addr.String()));
  }
  TAVIK_ASSIGN(auto targets, resolve(addr));
  SockTarget t = targets.front();
  int one = 1;
  // Outgoing connections leave from the listening port too (DialTcp), so
  // routers map them as the listener and simultaneous opens meet it: the
  // listener shares its port (SO_REUSEPORT). First a plain bind proves that
  // nobody else listens there (sharing would split the connections) and
  // picks the port when none is given.
  {
    int probe = socket(t.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return Fail(Wrap(errnoError("socket", errno), "listen " + addr.String()));
    setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (t.ss.ss_family == AF_INET6) setsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(probe, reinterpret_cast<const sockaddr*>(&t.ss), t.len) != 0) {
      Error e = errnoError("bind", errno);
      close(probe);
      return Fail(Wrap(e, "listen " + addr.String()));
    }
    socklen_t len = t.len;
    // Reads the bound address back into `t.ss`. If port 0 was asked for, it now holds the port the
    // kernel picked, and the second bind takes that same port.
    getsockname(probe, reinterpret_cast<sockaddr*>(&t.ss), &len);
    close(probe);
  }
  int fd = socket(t.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Wrap(errnoError("socket", errno), "listen " + addr.String()));
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (t.ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&t.ss), t.len) != 0 || listen(fd, 128) != 0) {
    Error e = errnoError("bind", errno);
    close(fd);
    return Fail(Wrap(e, "listen " + addr.String()));
  }
  std::unique_ptr<TcpListener> ln(new TcpListener());
  // The listener owns the socket from here, so a failed pipe2 below closes it through the
  // destructor.
  ln->fd_ = fd;
  if (pipe2(ln->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(errnoError("pipe", errno));
  // Taken from the socket, so Addr shows the real port even when 0 was asked for.
  ln->addr_ = localOf(fd);
  return ln;
}

// Returns raw 4-byte or 16-byte addresses of interfaces that are up, loopback included, sorted and
// without duplicates. The list is empty if the system call fails.
std::vector<Bytes> InterfaceAddrs(bool v6) {
  std::vector<Bytes> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (!v6 && i->ifa_addr->sa_family == AF_INET) {
      const auto* ip =
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
      out.emplace_back(ip, ip + 4);
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      const auto* ip =
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr);
      out.emplace_back(ip, ip + 16);
    }
  }
  freeifaddrs(list);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tavik::p2p::detail
