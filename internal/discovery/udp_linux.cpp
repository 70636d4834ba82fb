// Linux UDP sockets and interface addresses (getifaddrs). A receive waits in
// poll() on the socket and an eventfd, so Close can wake it from any thread.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/file.h"
#include "base/hostport.h"
#include "discovery/udp.h"

namespace tavik::discovery {

const Error ErrSocketClosed = Error::Sentinel("use of closed network connection");

namespace {

const Error ErrIOTimeout = Error::Sentinel("i/o timeout");

// The address bytes are already in network order and are copied as they stand; only the port needs
// converting.
sockaddr_in toSockaddr(const UdpAddr& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, a.ip.data(), 4);
  sa.sin_port = htons(a.port);
  return sa;
}

UdpAddr fromSockaddr(const sockaddr_in& sa) {
  UdpAddr a;
  std::memcpy(a.ip.data(), &sa.sin_addr, 4);
  a.port = ntohs(sa.sin_port);
  return a;
}

// The caller must have made sure that `sa` is an AF_INET address, since the cast doesn't check it.
std::array<uint8_t, 4> ipOf(const sockaddr* sa) {
  std::array<uint8_t, 4> ip{};
  std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  return ip;
}

}  // namespace

std::string UdpAddr::IPString() const { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

std::string UdpAddr::String() const { return fmt::format("{}:{}", IPString(), port); }

Result<UdpAddr> ResolveUdpAddr(std::string_view hostport) {
  TAVIK_ASSIGN(HostPort hp, SplitHostPort(hostport));
  UdpAddr a;
  int port = 0;
  // The digit and length checks come before stoi, so it can't throw: at most five digits fit an
  // int. "99999" gets through to the range check and fails there, while "+80", which stoi would
  // accept, is refused earlier.
  if (hp.port.empty() || hp.port.size() > 5 || hp.port.find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoi(hp.port)) > 65535)
    return Fail(Errorf("invalid port {}", hp.port));
  a.port = static_cast<uint16_t>(port);
  if (hp.host.empty()) return a;  // 0.0.0.0
  in_addr in{};
  // An IPv4 literal is taken directly, without asking the resolver.
  if (inet_pton(AF_INET, hp.host.c_str(), &in) == 1) {
    std::memcpy(a.ip.data(), &in, 4);
    return a;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(hp.host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) return Fail(Errorf("lookup {}: {}", hp.host, gai_strerror(rc)));
  // Only the first address found is used. It is copied out before the list that holds it is freed.
  a.ip = ipOf(res->ai_addr);
  freeaddrinfo(res);
  return a;
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::Listen(const UdpAddr& local, bool broadcast) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(ErrnoError("socket", errno));
  // Reads errno when called, so it must directly follow the failed system call.
  auto fail = [](std::string_view op) { return Fail(ErrnoError(op, errno)); };
  int one = 1;
  if (broadcast && ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)
    return fail("setsockopt");
  sockaddr_in sa = toSockaddr(local);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind");
  socklen_t len = sizeof sa;
  // Overwrites sa with the address really bound. For port 0 this is where the port picked by the
  // system becomes known to LocalAddr.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail("getsockname");
  // Non-blocking, so that the write in Close can't hang, however often Close is called.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail("eventfd");
  return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(fd), std::move(wake), fromSockaddr(sa)));
}

Status UdpSocket::SendTo(std::span<const uint8_t> data, const UdpAddr& to) {
  sockaddr_in sa = toSockaddr(to);
  for (;;) {
    ssize_t n = ::sendto(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
                         sizeof sa);
    if (n >= 0) return Ok();
    // A signal that interrupts the send leads to another try; other errors go to the caller.
    if (errno != EINTR) return Fail(ErrnoError("sendto", errno));
  }
}

Result<size_t> UdpSocket::ReceiveFrom(std::span<uint8_t> buf, UdpAddr* from) {
  // A negative timeout makes poll wait without limit, so only a datagram, an error or Close ends
  // the wait.
  return ReceiveFromFor(buf, from, -1);
}

Result<size_t> UdpSocket::ReceiveFromFor(std::span<uint8_t> buf, UdpAddr* from, int timeoutMs) {
  for (;;) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
    int rc = ::poll(fds, 2, timeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll", errno));
    }
    // Checked before the time-out and before the socket, so after Close even a datagram already
    // queued is not delivered. Nothing reads the eventfd, which is why later receives fail here
    // too.
    if (fds[1].revents != 0) return Fail(ErrSocketClosed);
    if (rc == 0) return Fail(ErrIOTimeout);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // poll can report a datagram that is gone by the time it is read, for example one with a bad
    // checksum. MSG_DONTWAIT then gives EAGAIN and the loop polls again; a blocking recvfrom would
    // wait where Close can't wake it.
    ssize_t n =
        ::recvfrom(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(ErrnoError("recvfrom", errno));
    }
    if (from) *from = fromSockaddr(sa);
    // A count of 0 is an empty datagram, which UDP allows, and not the end of a stream.
    return static_cast<size_t>(n);
  }
}

void UdpSocket::Close() {
  uint64_t one = 1;
  // The eventfd stays readable from now on: every poll sees it.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
}

Result<std::vector<InterfaceAddr>> ListInterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(ErrnoError("getifaddrs", errno));
  std::vector<InterfaceAddr> out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // getifaddrs gives one entry per address, so an interface can appear several times, and
    // ifa_addr may be null for an interface without an address.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddr a;
    a.name = it->ifa_name ? it->ifa_name : "";
    a.up = (it->ifa_flags & IFF_UP) != 0;
    a.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    a.broadcast = (it->ifa_flags & IFF_BROADCAST) != 0;
    a.ip = ipOf(it->ifa_addr);
    if (it->ifa_netmask) a.mask = ipOf(it->ifa_netmask);
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace tavik::discovery
