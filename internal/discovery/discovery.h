// LAN discovery: every agent broadcasts a small signed JSON datagram over UDP
// (on the LAN peer port number) and listens for those of others. An
// announcement counts only when its signature verifies under the key it
// carries, the device ID belongs to that key and its time stamp is within two
// minutes of the receiver's clock. Devices heard stay listed for three minutes.
//
//   discovery::Service svc(id, "Laptop", 7421, log);
//   svc.onPeer = [&](const discovery::Peer& p) { ... };   // before Run
//   TAVIK_TRY(svc.Listen(ctx, ":7421"));
//   std::thread t([&] { svc.Run(ctx); });                  // until ctx ends
//   for (const auto& p : svc.Peers()) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/codec.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "discovery/udp.h"
#include "identity/identity.h"

namespace tavik::discovery {

inline constexpr std::string_view kMagic = "BBDISC1";
inline constexpr std::chrono::seconds kAnnounceInterval{30};
inline constexpr std::chrono::seconds kMaxClockSkew{120};  // both bounds accepted
inline constexpr std::chrono::seconds kPeerExpiry{180};
inline constexpr size_t kMaxDatagram = 1024;
inline constexpr size_t kMaxName = 64;  // bytes

extern const Error ErrInvalidAnnouncement;  // "invalid announcement"
extern const Error ErrAnnouncementTime;     // "announcement too old or from the future"

// One announcement datagram. JSON keys in this order: "m", "id", "n", "k"
// (base64), "p", "t" (Unix seconds), "s" (base64).
struct Announcement {
  std::string magic;
  std::string id;
  std::string name;
  identity::PublicKey publicKey{};
  int port = 0;
  int64_t timestamp = 0;
  identity::Signature signature{};
};

// The datagram of an announcement of `id` at `now`: the name cut to its first
// 64 bytes (never inside a UTF-8 sequence), signed with the device key.
// A name that isn't UTF-8 fails with "encode announcement: ...".
Result<Bytes> Build(const identity::Identity& id, std::string_view name, int port, Time now);

// The datagram of an announcement with its fields as they are (no signing).
Result<Bytes> Encode(const Announcement& a);

// The announcement in `datagram` if it is well-formed, correctly signed by the
// key it carries, names the device ID of that key, and was sent within ±120 s
// of `now`. Failures: ErrInvalidAnnouncement, or ErrAnnouncementTime for a
// good announcement of the wrong time.
Result<Announcement> Parse(std::span<const uint8_t> datagram, Time now);

// The bytes an announcement's signature covers.
Bytes SignedBytes(const Announcement& a);

// A device heard in the LAN.
struct Peer {
  std::string id;
  std::string name;
  identity::PublicKey publicKey{};
  std::string address;  // the datagram's source IP with the announced port
  Time lastSeen{};
};
// {"id","name","address","lastSeen"}: the key is not serialised.
void to_json(nlohmann::ordered_json& j, const Peer& p);

struct ServiceOptions {
  // Fixed destinations of announcements. Empty: the broadcast targets of the
  // service's port, computed anew at every announcement.
  std::vector<UdpAddr> targets;
  // Time between two announcements.
  std::chrono::steady_clock::duration interval = kAnnounceInterval;
  // The wall clock of time stamps, clock checks and expiry (default: system).
  std::shared_ptr<Clock> clock;
};

class Service {
 public:
  // `port` is this device's LAN peer port: announced as "p" and the UDP port
  // announcements are sent to.
  Service(identity::Identity id, std::string name, int port, Logger log, ServiceOptions opts = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Called on the receive task, outside the service's lock, for every accepted
  // announcement of another device. Set before Run; may be empty.
  std::function<void(const Peer&)> onPeer;

  // Opens the IPv4 UDP socket (broadcast on) bound to `addr` ("host:port",
  // ":7421" = every address) and returns the bound address.
  // Failure: "discovery listen <addr>: <cause>".
  Result<UdpAddr> Listen(const Context& ctx, std::string_view addr);
  // Announces now and every interval, receives announcements, until `ctx`
  // ends; then closes the socket and returns once its tasks have stopped.
  // Returns at once without a socket.
  void Run(const Context& ctx);
  // Sends one announcement now (nothing without a socket). Failed sends are
  // logged at debug level; the other targets are still tried.
  void Announce();
  // The peers heard within the last 180 s, sorted by name; older ones are
  // forgotten.
  std::vector<Peer> Peers();

 private:
  void receiveLoop(const Context& ctx, std::shared_ptr<UdpSocket> sock);

  const identity::Identity id_;
  const std::string ownID_;
  const std::string name_;
  const int port_;
  const Logger log_;
  const ServiceOptions opts_;
  const std::shared_ptr<Clock> clock_;

  std::mutex mu_;
  std::shared_ptr<UdpSocket> conn_;
  std::unordered_map<std::string, Peer> peers_;
};

}  // namespace tavik::discovery
