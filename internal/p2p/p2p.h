// A peer-to-peer node that speaks the libp2p wire protocols: TCP, multistream-
// select 1.0, the Noise XX secure channel with the libp2p identity payload,
// yamux stream multiplexing, identify and ping. Peers are named by peer IDs
// (the identity multihash of their public key) and reached at multiaddresses.
//
//   TAVIK_ASSIGN(auto key, p2p::PrivateKey::FromEd25519(id.privateKey));
//   TAVIK_ASSIGN(auto node, p2p::Node::Start({.key = key, .listenAddrs = {...}}));
//   node->SetStreamHandler("/x/1.0.0", [](std::unique_ptr<p2p::Stream> s) {...});
//   node->AddAddrs(peer, addrs, 1h);
//   TAVIK_TRY(node->Connect(ctx, {peer, {}}));
//   TAVIK_ASSIGN(auto s, node->NewStream(ctx, peer, {"/x/1.0.0"}));
//
// A stream's remote peer is proven: the Noise handshake checks that the other
// side holds the private key of the peer ID. Blocking calls take a Context;
// its deadline bounds them and ending it aborts them.
#pragma once

#include <algorithm>
#include <chrono>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "base/clock.h"
#include "base/codec.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace tavik::p2p {

using SteadyDuration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// Byte-wise order of two byte strings (a shorter prefix first).
inline std::strong_ordering CompareBytes(const Bytes& a, const Bytes& b) {
  size_t n = std::min(a.size(), b.size());
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size() <=> b.size();
}

extern const Error ErrInvalidPeerID;          // "invalid peer id"
extern const Error ErrNoInlineKey;            // "peer id does not contain its public key"
extern const Error ErrInvalidKey;             // "invalid public key"
extern const Error ErrInvalidMultiaddr;       // "invalid multiaddr"
extern const Error ErrNoAddresses;            // "no addresses"
extern const Error ErrPeerIDMismatch;         // "peer id mismatch"
extern const Error ErrDialSelf;               // "dial to self attempted"
extern const Error ErrProtocolsNotSupported;  // "protocols not supported"
extern const Error ErrStreamReset;            // "stream reset"
extern const Error ErrTimeout;                // "i/o deadline reached"
extern const Error ErrClosed;                 // "closed"
extern const Error ErrRelayRefused;           // "relay refused" (a circuit or reservation)
extern const Error ErrNoRelayTransport;       // "relay transport is off"

// ---------------------------------------------------------------------------
// Keys

enum class KeyType : uint8_t { kRSA = 0, kEd25519 = 1, kSecp256k1 = 2, kECDSA = 3 };

// A peer's public key: its type and raw form (Ed25519: 32 bytes; secp256k1:
// the 33-byte compressed point; RSA, ECDSA: DER SubjectPublicKeyInfo).
class PublicKey {
 public:
  PublicKey() = default;
  PublicKey(KeyType type, Bytes raw) : type_(type), raw_(std::move(raw)) {}
  KeyType Type() const { return type_; }
  const Bytes& Raw() const { return raw_; }
  // The protobuf form (KeyType Type = 1; bytes Data = 2) that peer IDs hash.
  Bytes Marshal() const;
  static Result<PublicKey> Unmarshal(std::span<const uint8_t> data);
  // Whether `sig` signs `msg` under this key (Ed25519 plain; the others over
  // SHA-256: ECDSA with a DER signature, RSA PKCS#1 v1.5).
  bool Verify(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const;
  bool operator==(const PublicKey&) const = default;

 private:
  KeyType type_ = KeyType::kEd25519;
  Bytes raw_;
};

class PrivateKey {
 public:
  PrivateKey() = default;
  // The 64-byte Ed25519 private key (seed followed by the public key); the
  // public half must match the seed.
  static Result<PrivateKey> FromEd25519(std::span<const uint8_t> key);
  // A new key of `type` (Ed25519, secp256k1, ECDSA P-256; others fail).
  static Result<PrivateKey> Generate(KeyType type);
  const PublicKey& Public() const { return pub_; }
  Result<Bytes> Sign(std::span<const uint8_t> msg) const;
  bool Empty() const { return !pkey_; }

 private:
  std::shared_ptr<EVP_PKEY> pkey_;
  PublicKey pub_;
};

// A peer ID: the multihash of the protobuf public key (the identity multihash
// when that is at most 42 bytes, as for Ed25519, else SHA-256).
class PeerID {
 public:
  PeerID() = default;
  static Result<PeerID> FromPublicKey(const PublicKey& key);
  // The peer ID of a 32-byte Ed25519 public key.
  static Result<PeerID> FromEd25519(std::span<const uint8_t> raw);
  // The multihash bytes.
  static Result<PeerID> FromBytes(std::span<const uint8_t> data);
  // The base58btc text ("12D3KooW...", "Qm...") or a CIDv1 with the
  // libp2p-key codec in multibase ("bafz...").
  static Result<PeerID> Parse(std::string_view text);
  // The standard text form: base58btc of the multihash.
  std::string String() const;
  const Bytes& ToBytes() const { return mh_; }
  // The key an identity multihash holds (ErrNoInlineKey for a hashed one).
  Result<PublicKey> ExtractPublicKey() const;
  // Whether this ID names `key`.
  bool Matches(const PublicKey& key) const;
  bool Empty() const { return mh_.empty(); }
  bool operator==(const PeerID& o) const { return mh_ == o.mh_; }
  std::strong_ordering operator<=>(const PeerID& o) const { return CompareBytes(mh_, o.mh_); }

 private:
  Bytes mh_;
};

// ---------------------------------------------------------------------------
// Multiaddresses

enum class Proto : uint32_t {
  kIP4 = 4,
  kTCP = 6,
  kDNS = 53,
  kDNS4 = 54,
  kDNS6 = 55,
  kIP6 = 41,
  kIP6Zone = 42,
  kUDP = 273,
  kP2PCircuit = 290,
  kP2P = 421,
  kQUICv1 = 461,
};

struct Component {
  Proto proto;
  Bytes value;  // binary form of the value (empty for value-less protocols)
  std::string_view Name() const;
  std::string ValueString() const;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  // "/ip4/1.2.3.4/tcp/7422/p2p/12D3KooW..." (every protocol of Proto).
  static Result<Multiaddr> Parse(std::string_view text);
  static Result<Multiaddr> FromBytes(std::span<const uint8_t> data);
  static Multiaddr FromComponents(const std::vector<Component>& cs);
  std::string String() const;
  const Bytes& ToBytes() const { return b_; }
  std::vector<Component> Components() const;
  // This address followed by `tail`.
  Multiaddr Join(const Multiaddr& tail) const;
  // Splits off a trailing "/p2p/<id>": the rest and the ID (none when the
  // address does not end in one).
  std::pair<Multiaddr, std::optional<PeerID>> SplitP2P() const;
  // Whether some component is "/p2p-circuit" (a relayed route).
  bool IsRelayed() const;
  bool Empty() const { return b_.empty(); }
  bool operator==(const Multiaddr& o) const { return b_ == o.b_; }
  std::strong_ordering operator<=>(const Multiaddr& o) const { return CompareBytes(b_, o.b_); }

 private:
  Bytes b_;
};

// A peer and its addresses, e.g. a relay from "/ip4/.../tcp/4001/p2p/<id>".
struct AddrInfo {
  PeerID id;
  std::vector<Multiaddr> addrs;
};
// Parses a relay address record: a multiaddress ending in "/p2p/<id>" (the
// address before it may be empty: "/p2p/<id>" alone has no addresses).
Result<AddrInfo> ParseAddrInfo(std::string_view text);

// ---------------------------------------------------------------------------
// Context flags of Connect and NewStream (each carries a reason text)

// A relayed ("limited") connection is good enough.
Context WithAllowLimitedConn(const Context& ctx, std::string reason);
// Dial the peer directly even when a connection to it exists.
Context WithForceDirectDial(const Context& ctx, std::string reason);
std::optional<std::string> AllowLimitedConn(const Context& ctx);
std::optional<std::string> ForceDirectDial(const Context& ctx);

// ---------------------------------------------------------------------------
// Streams and connections

struct ConnInfo {
  PeerID remote;
  Multiaddr localAddr, remoteAddr;
  bool limited = false;  // relayed: not a direct path
  bool inbound = false;
};

// A reliable, ordered, two-way, encrypted byte stream to a proven peer.
// Read and Write may be called from different threads; Close and Reset from
// any thread (they wake blocked calls).
class Stream {
 public:
  struct State;
  explicit Stream(std::shared_ptr<State> st);
  ~Stream();  // closes
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Reads at least one byte (blocking); 0 at the end of the stream.
  // ErrStreamReset, ErrTimeout (read deadline), ErrClosed.
  Result<size_t> Read(std::span<uint8_t> buf);
  // Writes all of `data` as the peer's receive window allows.
  Status Write(std::span<const uint8_t> data);
  Status Write(std::string_view s) { return Write(AsBytes(s)); }
  // Ends the sending side (the peer reads the end of the stream).
  void CloseWrite();
  // Ends both sides; data still arriving is dropped.
  void Close();
  // Aborts the stream at both ends.
  void Reset();
  void SetReadDeadline(TimePoint t);
  void SetWriteDeadline(TimePoint t);
  void SetDeadline(TimePoint t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  const PeerID& LocalPeer() const;
  const PeerID& RemotePeer() const;
  // The negotiated protocol ID.
  const std::string& Protocol() const;
  void SetProtocol(std::string p);
  const ConnInfo& Conn() const;

 private:
  std::shared_ptr<State> st_;
};

// Called once per incoming stream, on a thread of its own.
using StreamHandler = std::function<void(std::unique_ptr<Stream>)>;

// What identify told about a peer.
struct PeerInfo {
  std::string protocolVersion, agentVersion;
  std::vector<std::string> protocols;
  std::vector<Multiaddr> listenAddrs;
  std::optional<Multiaddr> observedAddr;  // how the peer sees us
  PublicKey key;
};

// ---------------------------------------------------------------------------
// The node

struct Limits {
  // Streams a peer may have open towards us on one connection; a peer that
  // opens more is cut off (the connection closes).
  size_t maxInboundStreams = 256;
  // Incoming streams being handled at once, all connections together; more
  // are reset.
  size_t maxStreamHandlers = 2048;
  // Largest receive window a stream grows to (the start is 256 KiB).
  uint32_t maxStreamWindow = 16u << 20;
  // Inbound connections still in their handshake; more are closed at once.
  size_t maxPendingHandshakes = 64;
  // Connections in all.
  size_t maxConnections = 512;
  // Time for the security and muxer handshakes of a connection.
  SteadyDuration handshakeTimeout = std::chrono::seconds(15);
  // Time to negotiate a stream's protocol.
  SteadyDuration negotiateTimeout = std::chrono::seconds(10);
  // A connection that sent nothing (not even a keep-alive answer) for this
  // long is closed; keep-alive pings go out after a third of it.
  SteadyDuration idleTimeout = std::chrono::seconds(90);
  // A connection whose socket takes no bytes for this long is closed.
  SteadyDuration writeTimeout = std::chrono::seconds(60);
};

// What a relay allows one relayed connection (zero: no limit). The data limit
// holds for each direction.
struct RelayLimit {
  std::chrono::seconds duration{0};
  uint64_t data = 0;
};

// The relay service (circuit relay v2 "hop") a node offers others: it keeps
// reservations of peers that want to be reached through it and connects
// others to them, within limits.
struct RelayServiceOptions {
  // Reservations in all, and from one IP address.
  size_t maxReservations = 128;
  size_t maxReservationsPerIP = 8;
  // Relayed connections at once to or from one peer, and in all.
  size_t maxCircuitsPerPeer = 16;
  size_t maxCircuits = 1024;
  // How long a reservation lasts (the client renews it before).
  SteadyDuration reservationTTL = std::chrono::hours(1);
  // The limits of each relayed connection.
  RelayLimit limit{std::chrono::minutes(2), 128 * 1024};
};

// Counters of the relay service.
struct RelayStats {
  size_t reservations = 0;  // active now
  size_t circuits = 0;      // open now
  uint64_t reservationsAccepted = 0, reservationsRefused = 0;
  uint64_t circuitsOpened = 0, circuitsRefused = 0;
  // Bytes carried through circuits, both directions, including those of
  // circuits still open.
  uint64_t bytesRelayed = 0;
};

// A reservation this node holds at a relay.
struct Reservation {
  PeerID relay;
  // The relayed routes to this node ("<relay address>/p2p/<relay>/p2p-circuit").
  std::vector<Multiaddr> addrs;
  Time expires;
  RelayLimit limit;
};

struct Options {
  PrivateKey key;
  // Where to listen: TCP ("/ip4/0.0.0.0/tcp/7422") and QUIC
  // ("/ip4/0.0.0.0/udp/7422/quic-v1"); port 0 picks one.
  std::vector<Multiaddr> listenAddrs;
  // Addresses others reach this node at that it cannot see itself (a
  // public address in front of the node); announced with its own.
  std::vector<Multiaddr> announceAddrs;
  // Router port mapping (UPnP IGD, NAT-PMP/PCP): the listen ports are mapped
  // on the home router and the mapped addresses announced.
  bool portMapping = false;
  // Relayed connections (circuit relay v2): dialing "/p2p-circuit" routes
  // and accepting connections relayed to this node.
  bool relayTransport = false;
  // Relays to hold reservations at (with RelayTransport), so that others
  // reach this node through them.
  std::vector<AddrInfo> staticRelays;
  // Hole punching (DCUtR) over relayed connections.
  bool holePunching = false;
  // Offer the relay service to others.
  bool offerRelay = false;
  RelayServiceOptions relayService;
  std::string agentVersion = "tavik/0.9.0";
  Logger log;
  std::shared_ptr<tavik::Clock> clock;  // address-book lifetimes; default the system clock
  Limits limits;
};

class Node {
 public:
  // Listens on every supported listen address (a failure to listen fails the
  // start) and starts the node's threads.
  static Result<std::shared_ptr<Node>> Start(Options opts);
  ~Node();  // Close()

  const PeerID& ID() const;
  const PrivateKey& Key() const;
  // Addresses the node can be reached at: the bound listen addresses, an
  // unspecified IP (0.0.0.0, ::) expanded into the interfaces' addresses.
  std::vector<Multiaddr> Addrs() const;
  // The bound listen addresses as they are.
  std::vector<Multiaddr> ListenAddrs() const;

  // The address book: addresses of a peer, each until its lifetime ends
  // (adding an address again extends it to the later end).
  void AddAddrs(const PeerID& peer, const std::vector<Multiaddr>& addrs, SteadyDuration ttl);
  std::vector<Multiaddr> PeerAddrs(const PeerID& peer) const;

  // Makes sure a connection to the peer exists: returns at once when one does
  // (a limited one counts only with WithAllowLimitedConn; with
  // WithForceDirectDial only a direct one counts), else dials the given
  // addresses and those of the address book. Fails when every dial failed
  // (ErrNoAddresses without any) or the context ended.
  Status Connect(const Context& ctx, const AddrInfo& peer);
  // The open connections to the peer.
  std::vector<ConnInfo> Conns(const PeerID& peer) const;
  // Every open connection.
  std::vector<ConnInfo> AllConns() const;
  // Closes every connection to the peer.
  void ClosePeer(const PeerID& peer);

  // Opens a stream for the first of `protocols` the peer accepts, on an
  // existing direct connection when there is one (connecting when there is
  // none; a limited connection only with WithAllowLimitedConn).
  Result<std::unique_ptr<Stream>> NewStream(const Context& ctx, const PeerID& peer,
                                            const std::vector<std::string>& protocols);
  // Streams of other protocols than the node's own (identify, ping, hole
  // punching) are refused on limited connections unless `allowLimited`.
  void SetStreamHandler(const std::string& protocol, StreamHandler h, bool allowLimited = false);
  void RemoveStreamHandler(const std::string& protocol);

  // One round of the ping protocol; the round-trip time.
  Result<SteadyDuration> Ping(const Context& ctx, const PeerID& peer);
  // What identify told about the peer (after a connection's identify ran).
  std::optional<PeerInfo> Identified(const PeerID& peer) const;
  // Waits until identify of the peer is known or ctx ends.
  Result<PeerInfo> WaitIdentified(const Context& ctx, const PeerID& peer) const;

  // The reservations held at relays now.
  std::vector<Reservation> Reservations() const;
  // Waits until a reservation at `relay` is held or ctx ends.
  Status WaitReservation(const Context& ctx, const PeerID& relay) const;
  // The counters of the relay service (zero without it).
  RelayStats RelayServiceStats() const;
  // Addresses peers observed this node at (from identify), the freshest
  // first.
  std::vector<Multiaddr> ObservedAddrs() const;
  // Addresses mapped on the router (port mapping).
  std::vector<Multiaddr> MappedAddrs() const;

  // Closes listeners and connections, removes port mappings and waits (a
  // bounded time) for the node's threads. Idempotent.
  void Close();

  struct Impl;

 private:
  explicit Node(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Protocol IDs the node speaks itself.
inline constexpr std::string_view kIdentifyProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kIdentifyPushProtocol = "/ipfs/id/push/1.0.0";
inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";
inline constexpr std::string_view kNoiseProtocol = "/noise";
inline constexpr std::string_view kYamuxProtocol = "/yamux/1.0.0";
inline constexpr std::string_view kRelayHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kRelayStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";
inline constexpr std::string_view kHolePunchProtocol = "/libp2p/dcutr";

}  // namespace tavik::p2p
