// The NAT laboratory: two home networks behind routers built with nftables,
// each a router namespace and a device namespace, on a public network with a
// relay (tavik-relay, or a js-libp2p relay) and the coordinator. Each cell
// puts one router kind on each side, starts a device in each home, hands
// each device the other's announced addresses (the coordinator's job once the
// agent asks it for them) and lets one device connect to the other through
// the internet transport: a direct connection within 20 s, or "no direct
// connection to buddy (relay only)". After a direct connection a backup blob
// goes across; the relay's own counters then tell what crossed the relay.
// Needs root, `ip netns` and `nft` (test only).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavik::transport::natlab {

enum class Nat {
  kFullCone,           // endpoint-independent mapping and filtering
  kAddressRestricted,  // endpoint-independent mapping, address-dependent filtering
  kPortRestricted,     // endpoint-independent mapping, address- and port-dependent filtering
  kSymmetric,          // a random port per destination, address- and port-dependent filtering
  kUPnP,               // port-restricted, with miniupnpd on the router (a's: UPnP IGD and
                       // NAT-PMP/PCP, b's: UPnP IGD only)
};
std::string_view NatName(Nat n);
inline constexpr Nat kAllNats[] = {Nat::kFullCone, Nat::kAddressRestricted, Nat::kPortRestricted,
                                   Nat::kSymmetric, Nat::kUPnP};

struct Programs {
  std::string peer;         // transport_natlab_peer
  std::string relay;        // tavik-relay
  std::string coordinator;  // tavik-coordinator (empty: none)
  std::string interopDir;   // the js-libp2p helpers (relay.mjs), empty: no js relay
};

struct Cell {
  Nat a, b;              // a's router, b's router; a connects to b
  bool jsRelay = false;  // the js-libp2p relay instead of tavik-relay
  uint64_t blobMiB = 8;  // sent after a direct connection
  // What the devices listen on (and so punch over): "tcp", "quic" or "both".
  std::string transports = "tcp";
};

struct CellResult {
  Cell cell;
  bool direct = false;
  double seconds = 0;        // until the direct connection, or until connect gave up
  std::string error;         // connect's error when not direct
  std::string route;         // the direct connection's remote address at a
  uint64_t blobBytes = 0;    // backup bytes b received
  uint64_t relayBytes = 0;   // bytes the relay carried through circuits
  std::string relayCounter;  // whose counter relayBytes is
  bool mapped = false;       // a router mapping was made
};

class Lab {
 public:
  // `dir` holds the lab's files (logs, keys, rules).
  Lab(Programs programs, std::string dir);
  ~Lab();
  // Why the lab cannot run here (not root, no ip or nft), or nothing.
  static std::optional<std::string> Unavailable();
  // The public network with the coordinator (once).
  Status Setup();
  Result<CellResult> Run(const Cell& c);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The table of results (rows: a's router, columns: b's router) and the
// relay's counter per cell.
std::string Matrix(const std::vector<CellResult>& results);

}  // namespace tavik::transport::natlab
