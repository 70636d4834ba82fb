// The node's inner state, shared by node.cpp (connections, dialing, the
// address book) and services.cpp (identify and ping). Internal.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "p2p/conn.h"
#include "p2p/quic.h"
#include "p2p/yamux.h"

namespace tavik::p2p {

namespace detail {

// Threads of the node that Close waits for (a bounded time).
class TaskGroup {
 public:
  // Runs fn on a thread of its own; false when no thread could be started.
  bool Go(std::function<void()> fn);
  bool WaitFor(SteadyDuration d);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// Exact reads and whole writes on a stream (for multistream and the
// length-prefixed messages).
class StreamIO final : public ByteIO {
 public:
  explicit StreamIO(Stream& s) : s_(s) {}
  Status ReadFull(std::span<uint8_t> buf) override;
  Status WriteAll(std::span<const uint8_t> data) override { return s_.Write(data); }

 private:
  Stream& s_;
};

// Reads a uvarint-length-prefixed message of at most `limit` bytes.
Result<Bytes> ReadDelimited(ByteIO& io, size_t limit);
Bytes Delimited(std::span<const uint8_t> msg);

// The protobuf Identify message.
Bytes EncodeIdentify(const PeerInfo& info);
Result<PeerInfo> DecodeIdentify(std::span<const uint8_t> msg);

}  // namespace detail

struct Node::Impl : std::enable_shared_from_this<Node::Impl> {
  Options opts;
  PeerID self;
  std::shared_ptr<tavik::Clock> clock;
  Logger log;
  detail::TaskGroup tasks;
  // Ends when the node closes (for the node's own long-running work).
  Context life = Context::Background();
  CancelFunc endLife;

  std::vector<std::unique_ptr<detail::TcpListener>> listeners;  // fixed after Start
  // QUIC: the listening endpoints (fixed after Start), the certificate, and
  // the endpoints for dials no listener can carry (made when first needed,
  // one per address family; guarded by mu).
  std::vector<std::shared_ptr<detail::QuicEndpoint>> quicListeners;
  detail::TlsCertificate tlsCert;
  std::shared_ptr<detail::QuicEndpoint> quicDialers[2];

  mutable std::mutex mu;
  bool closed = false;
  std::map<PeerID, std::vector<std::shared_ptr<detail::Session>>> conns;
  std::map<std::string, StreamHandler> handlers;
  std::set<std::string> limitedHandlers;  // also served on limited connections
  std::map<PeerID, std::map<Multiaddr, Time>> addrBook;
  std::map<PeerID, PeerInfo> identified;
  mutable std::condition_variable identifiedCv;
  struct DialState {
    bool done = false;
    Status result;
    std::condition_variable cv;
  };
  // Dials under way, by peer and whether only a direct connection counts.
  std::map<std::pair<PeerID, bool>, std::shared_ptr<DialState>> dials;
  size_t pendingHandshakes = 0;
  std::atomic<size_t> handlers_running{0};  // incoming-stream threads
  std::condition_variable housekeepCv;

  // Addresses peers observed this node at: when last seen.
  std::map<Multiaddr, Time> observed;
  // Reservations held at relays, with the connection each depends on.
  struct HeldReservation {
    Reservation r;
    std::weak_ptr<detail::Session> conn;
  };
  std::map<PeerID, HeldReservation> held;
  mutable std::condition_variable heldCv;
  // Direct dials from the listening port under way, by address.
  struct InFlightDial {
    bool done = false;
    Result<std::shared_ptr<detail::Session>> result = Fail(ErrClosed);
    std::condition_variable cv;
  };
  std::map<Multiaddr, std::shared_ptr<InFlightDial>> inFlight;
  // Peers a hole punch runs towards.
  std::set<PeerID> punching;
  // The relay service (with opts.offerRelay).
  struct RelayServer;
  std::shared_ptr<RelayServer> relayServer;
  // The router port mappings (with opts.portMapping).
  struct PortMapper;
  std::shared_ptr<PortMapper> mapper;

  // node.cpp
  void acceptLoop(detail::TcpListener* ln);
  // The security and muxer handshakes on a raw connection: `initiator` runs
  // the dialer's side; `expected` must be the remote peer when set.
  Result<std::shared_ptr<detail::Session>> upgrade(const Context& ctx, std::unique_ptr<detail::RawConn> conn,
                                                   bool initiator, const std::optional<PeerID>& expected,
                                                   bool inbound);
  void upgradeInbound(std::unique_ptr<detail::RawConn> conn);
  // The port TCP dials leave from (the listener's of that family), 0: none.
  uint16_t dialPort(bool v6) const;
  Result<std::shared_ptr<detail::Session>> dialAddr(const Context& ctx, const PeerID& peer,
                                                    const Multiaddr& addr);
  // With `serverWait` above zero, the dial takes the responder's part of
  // the handshakes when the peer speaks first within that time.
  Result<std::shared_ptr<detail::Session>> dialDirect(const Context& ctx, const PeerID& peer,
                                                      const Multiaddr& addr, bool holePunch,
                                                      SteadyDuration serverWait);
  Result<std::shared_ptr<detail::Session>> dialDirectOnce(const Context& ctx, const PeerID& peer,
                                                          const Multiaddr& addr,
                                                          const detail::DialOptions& dopts,
                                                          SteadyDuration serverWait);
  Status dialPeer(const Context& ctx, const PeerID& peer, bool directOnly);
  Status connect(const Context& ctx, const AddrInfo& peer);
  Result<std::shared_ptr<detail::Session>> addSession(std::unique_ptr<detail::SecureConn> sc, bool inbound,
                                                      bool initiator);
  // Starts a session and adds it to the connections.
  Result<std::shared_ptr<detail::Session>> registerSession(std::shared_ptr<detail::Session> s);
  // QUIC (node_quic.cpp, on quic_endpoint.cpp's endpoints): opening them, and a dial.
  Status startQuic(const Multiaddr& addr);
  detail::QuicEndpoint::Config quicConfig(bool accept);
  Result<std::shared_ptr<detail::Session>> dialQuic(const Context& ctx, const PeerID& peer,
                                                    const Multiaddr& addr);
  // The endpoint a QUIC dial to `addr` leaves from (a listener when one can
  // carry it; else the node's own, made when first needed).
  Result<std::shared_ptr<detail::QuicEndpoint>> quicEndpointFor(const Multiaddr& addr);
  // The UDP punch: random datagrams from the QUIC socket to each address
  // every 10-200 ms until `ctx` ends or a direct connection exists.
  void sprayUdp(const Context& ctx, const PeerID& peer, const std::vector<Multiaddr>& addrs);
  // Opens a stream on one connection and negotiates one of `protocols`.
  Result<std::unique_ptr<Stream>> openOn(const Context& ctx, const std::shared_ptr<detail::Session>& s,
                                         const std::vector<std::string>& protocols);
  void removeSession(detail::Session* s);
  std::shared_ptr<detail::Session> bestSession(const PeerID& peer, bool allowLimited) const;
  void handleInbound(const detail::StreamStatePtr& st);
  void housekeep();
  size_t connCountLocked() const;
  void addAddrs(const PeerID& peer, const std::vector<Multiaddr>& addrs, SteadyDuration ttl);
  std::vector<Multiaddr> peerAddrs(const PeerID& peer) const;
  std::vector<Multiaddr> addrs() const;

  // relay.cpp
  void startRelayClient();
  void reserveLoop(const AddrInfo& relay);
  Result<std::shared_ptr<detail::Session>> dialRelayed(const Context& ctx, const PeerID& peer,
                                                       const Multiaddr& addr);
  void handleStop(std::unique_ptr<Stream> s);
  void startRelayServer();
  void handleHop(std::unique_ptr<Stream> s);
  std::vector<Multiaddr> relayAddrs() const;

  // holepunch.cpp
  void maybeHolePunch(const std::shared_ptr<detail::Session>& s);
  void holePunch(std::shared_ptr<detail::Session> s);
  void handleHolePunch(std::unique_ptr<Stream> s);
  // The addresses a peer may reach this node at directly.
  std::vector<Multiaddr> punchAddrs() const;
  // Dials every address at once (no stagger): true once a direct
  // connection to the peer exists.
  bool punchDial(const Context& ctx, const PeerID& peer, const std::vector<Multiaddr>& addrs,
                 SteadyDuration serverWait);
  bool hasDirect(const PeerID& peer) const;
  // Whether the router in front of this node gives its connections public
  // ports of its own choosing (peers observed the listening port as another).
  bool portsTranslated() const;
  // The punch past a router that translates ports (holepunch.cpp), one per
  // hole punch: stops the previous attempt's sockets.
  struct TranslatedPunch {
    CancelFunc stopPrevious;
  };
  void punchTranslated(const PeerID& peer, const std::vector<Multiaddr>& theirs, int attempt,
                       TranslatedPunch& state);

  // portmap.cpp
  void startPortMapping();
  void stopPortMapping();
  std::vector<Multiaddr> mappedAddrs() const;

  // services.cpp
  void registerServices();
  void identifyPeer(const std::shared_ptr<detail::Session>& s);
  PeerInfo ownInfo(const ConnInfo& conn) const;
  void storeIdentify(const PeerID& peer, PeerInfo info);
};

}  // namespace tavik::p2p
