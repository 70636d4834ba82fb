// UDP sockets for QUIC on Linux: non-blocking, an eventfd to wake the loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "p2p/quic.h"

namespace tavik::p2p::detail {

static_assert(sizeof(sockaddr_storage) <= sizeof(SockAddr::storage));

bool SockAddr::operator==(const SockAddr& o) const {
  return len == o.len && std::memcmp(storage, o.storage, len) == 0;
}

Result<SockAddr> UdpSockAddr(const Multiaddr& addr) {
  auto cs = addr.Components();
  if (cs.size() < 2 || cs[1].proto != Proto::kUDP ||
      (cs[0].proto != Proto::kIP4 && cs[0].proto != Proto::kIP6))
    return Fail(Errorf("not a udp address: {}", addr.String()));
  uint16_t port = static_cast<uint16_t>((cs[1].value[0] << 8) | cs[1].value[1]);
  SockAddr out;
  if (cs[0].proto == Proto::kIP4) {
    auto* a = reinterpret_cast<sockaddr_in*>(out.storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    std::memcpy(&a->sin_addr, cs[0].value.data(), 4);
    out.len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(out.storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    std::memcpy(&a->sin6_addr, cs[0].value.data(), 16);
    out.len = sizeof(sockaddr_in6);
  }
  return out;
}

Multiaddr QuicMultiaddr(const SockAddr& s) {
  std::vector<Component> cs;
  uint16_t port = 0;
  auto family = reinterpret_cast<const sockaddr*>(s.storage)->sa_family;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(s.storage);
    const auto* ip = reinterpret_cast<const uint8_t*>(&a->sin_addr);
    cs.push_back({Proto::kIP4, Bytes(ip, ip + 4)});
    port = ntohs(a->sin_port);
  } else if (family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(s.storage);
    const auto* ip = reinterpret_cast<const uint8_t*>(&a->sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      cs.push_back({Proto::kIP4, Bytes(ip + 12, ip + 16)});
    } else {
      cs.push_back({Proto::kIP6, Bytes(ip, ip + 16)});
    }
    port = ntohs(a->sin6_port);
  } else {
    return {};
  }
  cs.push_back({Proto::kUDP, Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}});
  cs.push_back({Proto::kQUICv1, {}});
  return Multiaddr::FromComponents(cs);
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::Bind(const SockAddr& addr) {
  auto family = reinterpret_cast<const sockaddr*>(addr.storage)->sa_family;
  int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("udp socket: {}", std::strerror(errno)));
  std::unique_ptr<UdpSocket> s(new UdpSocket());
  s->fd_ = fd;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // Bursts of a fast sender are absorbed by the kernel rather than lost
  // (the forced form needs privileges and is tried first).
  int buf = 4 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  if (bind(fd, reinterpret_cast<const sockaddr*>(addr.storage), addr.len) != 0)
    return Fail(Errorf("udp bind {}: {}", QuicMultiaddr(addr).String(), std::strerror(errno)));
  socklen_t len = sizeof s->local_.storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(s->local_.storage), &len) != 0)
    return Fail(Errorf("udp socket: {}", std::strerror(errno)));
  s->local_.len = len;
  s->wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->wake_ < 0) return Fail(Errorf("udp socket: eventfd: {}", std::strerror(errno)));
  return s;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) close(fd_);
  if (wake_ >= 0) close(wake_);
}

UdpSocket::Ready UdpSocket::Wait(SteadyDuration timeout, bool wantWrite) {
  pollfd fds[2] = {{fd_, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0}, {wake_, POLLIN, 0}};
  int ms = timeout.count() <= 0 ? 0
                                : static_cast<int>(std::min<int64_t>(
                                      std::chrono::ceil<std::chrono::milliseconds>(timeout).count(), 1000));
  Ready r;
  if (poll(fds, 2, ms) <= 0) return r;
  if (fds[1].revents & POLLIN) {
    uint64_t v;
    (void)!read(wake_, &v, sizeof v);
  }
  r.readable = (fds[0].revents & (POLLIN | POLLERR)) != 0;
  r.writable = (fds[0].revents & POLLOUT) != 0;
  return r;
}

void UdpSocket::Wake() {
  uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
}

std::optional<size_t> UdpSocket::Recv(std::span<uint8_t> buf, SockAddr& from) {
  for (;;) {
    socklen_t len = sizeof from.storage;
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(from.storage), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      // ICMP errors of earlier sends surface here: skip them.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return std::nullopt;
    }
    from.len = len;
    if (static_cast<size_t>(n) > buf.size()) continue;  // truncated: not a packet of ours
    return static_cast<size_t>(n);
  }
}

UdpSocket::Sent UdpSocket::Send(std::span<const uint8_t> data, const SockAddr& to) {
  for (;;) {
    ssize_t n = sendto(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(to.storage), to.len);
    if (n >= 0) return Sent::kOk;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return Sent::kBlocked;
    return Sent::kFailed;
  }
}

}  // namespace tavik::p2p::detail
