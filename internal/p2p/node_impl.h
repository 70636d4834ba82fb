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

  std::vector<std::unique_ptr<detail::TcpListener>> listeners;  // fixed after Start

  mutable std::mutex mu;
  bool closed = false;
  std::map<PeerID, std::vector<std::shared_ptr<detail::Session>>> conns;
  std::map<std::string, StreamHandler> handlers;
  std::map<PeerID, std::map<Multiaddr, Time>> addrBook;
  std::map<PeerID, PeerInfo> identified;
  mutable std::condition_variable identifiedCv;
  std::set<detail::TcpConn*> handshaking;
  struct DialState {
    bool done = false;
    Status result;
    std::condition_variable cv;
  };
  std::map<PeerID, std::shared_ptr<DialState>> dials;
  size_t pendingHandshakes = 0;
  std::atomic<size_t> handlers_running{0};  // incoming-stream threads
  std::condition_variable housekeepCv;

  // node.cpp
  void acceptLoop(detail::TcpListener* ln);
  void upgradeInbound(std::unique_ptr<detail::TcpConn> conn);
  Result<std::shared_ptr<detail::Session>> dialAddr(const Context& ctx, const PeerID& peer,
                                                    const Multiaddr& addr);
  Status dialPeer(const Context& ctx, const PeerID& peer, bool directOnly);
  Result<std::shared_ptr<detail::Session>> addSession(std::unique_ptr<detail::SecureConn> sc, bool inbound);
  void removeSession(detail::Session* s);
  std::shared_ptr<detail::Session> bestSession(const PeerID& peer, bool allowLimited) const;
  void handleInbound(const detail::StreamStatePtr& st);
  void housekeep();
  size_t connCountLocked() const;
  void addAddrs(const PeerID& peer, const std::vector<Multiaddr>& addrs, SteadyDuration ttl);
  std::vector<Multiaddr> peerAddrs(const PeerID& peer) const;
  std::vector<Multiaddr> addrs() const;

  // services.cpp
  void registerServices();
  void identifyPeer(const std::shared_ptr<detail::Session>& s);
  PeerInfo ownInfo(const ConnInfo& conn) const;
  void storeIdentify(const PeerID& peer, PeerInfo info);
};

}  // namespace tavik::p2p
