// The IPv4 UDP layer under discovery: a socket that can send broadcasts and
// whose blocking receive can be woken from another thread, and the list of
// the machine's IPv4 interface addresses. The Linux implementation is in
// udp_linux.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"

namespace tavik::discovery {

// "use of closed network connection": a receive after (or woken by) Close.
extern const Error ErrSocketClosed;

// An IPv4 address and port.
struct UdpAddr {
  std::array<uint8_t, 4> ip{};
  uint16_t port = 0;

  // "10.0.0.1:7421"
  std::string String() const;
  // "10.0.0.1"
  std::string IPString() const;
  bool operator==(const UdpAddr&) const = default;
};

// "host:port" with an IPv4 literal or a name that resolves to IPv4 (an empty
// host: every address, 0.0.0.0); port 0 to 65535.
Result<UdpAddr> ResolveUdpAddr(std::string_view hostport);

class UdpSocket {
 public:
  // Opens an IPv4 UDP socket, switches broadcasting on when asked (before the
  // bind) and binds it to `local`.
  static Result<std::unique_ptr<UdpSocket>> Listen(const UdpAddr& local, bool broadcast);

  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // The bound address (with the port the system picked for port 0).
  UdpAddr LocalAddr() const { return local_; }
  // Sends one datagram.
  Status SendTo(std::span<const uint8_t> data, const UdpAddr& to);
  // Waits for one datagram and copies at most buf.size() bytes of it into
  // `buf` (the rest of a longer datagram is dropped); returns the count and
  // fills `from`. Fails with ErrSocketClosed once Close was called.
  Result<size_t> ReceiveFrom(std::span<uint8_t> buf, UdpAddr* from);
  // Like ReceiveFrom but gives up after `timeoutMs` (0: don't wait) with
  // the error "i/o timeout".
  Result<size_t> ReceiveFromFor(std::span<uint8_t> buf, UdpAddr* from, int timeoutMs);
  // Wakes every blocked and later receive (they fail with ErrSocketClosed).
  // Thread-safe and idempotent; the descriptor itself is released by the
  // destructor, so a send racing with Close never hits a reused descriptor.
  void Close();

 private:
  UdpSocket(Fd fd, Fd wakeFd, UdpAddr local)
      : fd_(std::move(fd)), wakeFd_(std::move(wakeFd)), local_(local) {}
  Fd fd_;
  Fd wakeFd_;
  UdpAddr local_;
};

// One IPv4 address of a network interface.
struct InterfaceAddr {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool broadcast = false;  // the interface can broadcast
  std::array<uint8_t, 4> ip{};
  std::array<uint8_t, 4> mask{};
};

// Every IPv4 address of every interface of the calling thread's network namespace.
Result<std::vector<InterfaceAddr>> ListInterfaceAddrs();

// Where announcements go without fixed targets: first the limited broadcast
// 255.255.255.255, then the directed broadcast of every IPv4 address on an
// interface that is up, not loopback and broadcast-capable, all at `port`.
// When the interfaces couldn't be listed, only the limited broadcast.
std::vector<UdpAddr> BroadcastTargets(uint16_t port, const Result<std::vector<InterfaceAddr>>& ifaces);

}  // namespace tavik::discovery
