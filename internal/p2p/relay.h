// The messages of circuit relay v2 (hop and stop), hole punching (DCUtR) and
// signed envelopes, and the raw connection that runs through a relay.
// Internal to the p2p module.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "p2p/conn.h"

namespace tavik::p2p::detail {

inline constexpr size_t kMaxRelayMessage = 4096;

enum class HopType : uint32_t { kReserve = 0, kConnect = 1, kStatus = 2 };
enum class StopType : uint32_t { kConnect = 0, kStatus = 1 };
enum class RelayStatus : uint32_t {
  kOK = 100,
  kReservationRefused = 200,
  kResourceLimitExceeded = 201,
  kPermissionDenied = 202,
  kConnectionFailed = 203,
  kNoReservation = 204,
  kMalformedMessage = 400,
  kUnexpectedMessage = 401,
};
std::string_view RelayStatusName(uint32_t status);

// A HopMessage or a StopMessage (they differ in field numbers only; a stop
// message has no reservation).
struct RelayMessage {
  uint32_t type = 0;
  struct Peer {
    PeerID id;
    std::vector<Multiaddr> addrs;
  };
  std::optional<Peer> peer;
  struct Resv {
    uint64_t expire = 0;  // Unix seconds
    std::vector<Multiaddr> addrs;
    Bytes voucher;
  };
  std::optional<Resv> reservation;
  std::optional<RelayLimit> limit;
  std::optional<uint32_t> status;
};
Bytes EncodeRelayMessage(const RelayMessage& m, bool hop);
Result<RelayMessage> DecodeRelayMessage(std::span<const uint8_t> data, bool hop);

enum class HolePunchType : uint32_t { kConnect = 100, kSync = 300 };
struct HolePunchMessage {
  uint32_t type = 0;
  std::vector<Multiaddr> addrs;
};
Bytes EncodeHolePunch(const HolePunchMessage& m);
Result<HolePunchMessage> DecodeHolePunch(std::span<const uint8_t> data);

// Signed envelopes: a payload of a given type signed by a key in a domain.
struct Envelope {
  PublicKey key;
  Bytes payloadType;
  Bytes payload;
};
Result<Bytes> SealEnvelope(const PrivateKey& key, std::string_view domain,
                           std::span<const uint8_t> payloadType, std::span<const uint8_t> payload);
// Checks the signature for `domain`.
Result<Envelope> OpenEnvelope(std::span<const uint8_t> data, std::string_view domain);

// The reservation voucher a relay signs (domain "libp2p-relay-rsvp", payload
// type 0x0302).
inline constexpr std::string_view kVoucherDomain = "libp2p-relay-rsvp";
inline const Bytes kVoucherPayloadType = {0x82, 0x06};
struct Voucher {
  PeerID relay, peer;
  uint64_t expiration = 0;
};
Bytes EncodeVoucher(const Voucher& v);
Result<Voucher> DecodeVoucher(std::span<const uint8_t> data);

// A stream to a relay carrying a relayed connection.
class RelayedConn final : public RawConn {
 public:
  RelayedConn(std::unique_ptr<Stream> s, Multiaddr local, Multiaddr remote)
      : RawConn(std::move(local), std::move(remote)), s_(std::move(s)) {}
  ~RelayedConn() override { Shutdown(); }
  Result<size_t> ReadSome(std::span<uint8_t> buf) override;
  Status WriteAll(std::span<const uint8_t> data) override;
  void SetReadDeadline(TimePoint t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { s_->SetWriteDeadline(t); }
  void Shutdown() override;
  void CloseWrite() override { s_->CloseWrite(); }
  bool IsShut() const override { return shut_.load(); }
  bool Limited() const override { return true; }

 private:
  std::unique_ptr<Stream> s_;
  std::atomic<bool> shut_{false};
};

// Whether `addr` is a relayed route this node can dial
// ("<relay address>/p2p/<relay>/p2p-circuit", maybe "/p2p/<target>" after):
// the relay's address info.
std::optional<AddrInfo> RelayOfCircuit(const Multiaddr& addr);

}  // namespace tavik::p2p::detail
