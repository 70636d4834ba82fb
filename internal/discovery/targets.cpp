// Broadcast destinations of announcements.
#include "discovery/udp.h"

namespace tavik::discovery {

std::vector<UdpAddr> BroadcastTargets(uint16_t port, const Result<std::vector<InterfaceAddr>>& ifaces) {
  std::vector<UdpAddr> out{UdpAddr{{255, 255, 255, 255}, port}};
  if (!ifaces) return out;
  for (const InterfaceAddr& a : *ifaces) {
    if (!a.up || a.loopback || !a.broadcast) continue;
    UdpAddr t{.port = port};
    for (size_t i = 0; i < 4; ++i) t.ip[i] = static_cast<uint8_t>(a.ip[i] | ~a.mask[i]);
    out.push_back(t);
  }
  return out;
}

}  // namespace tavik::discovery
