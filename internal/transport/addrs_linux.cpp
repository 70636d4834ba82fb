// The device's LAN addresses from the kernel's interface list.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "transport/transport.h"

namespace tavik::transport {

// Walks the interface list once and keeps its order. When the list can't be read the result is
// empty, the same as for a device with no usable address.
std::vector<std::string> LocalAddresses() {
  std::vector<std::string> out;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (struct ifaddrs* a = list; a; a = a->ifa_next) {
    // An entry may carry no address at all, so the pointer is tested before its family is read.
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    in_addr v4{};
    if (a->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      std::memcpy(&v4, v6.s6_addr + 12, 4);
    } else {
      continue;
    }
    const auto* b = reinterpret_cast<const uint8_t*>(&v4);
    if (b[0] == 169 && b[1] == 254) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &v4, text, sizeof text)) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace tavik::transport
