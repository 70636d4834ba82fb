// A connection to a peer with its streams: yamux over a secure channel
// (yamux.cpp) or a QUIC connection (quic.cpp). The node and the Stream type
// see only this interface. Internal to the p2p module.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "p2p/conn.h"
#include "p2p/p2p.h"

namespace tavik::p2p::detail {

// The window a stream starts with in each direction.
inline constexpr uint32_t kInitialWindow = 256 * 1024;

// Why a connection ends, as the peer is told (a yamux GoAway code; a QUIC
// application error code).
enum GoAwayCode : uint32_t { kGoAwayNormal = 0, kGoAwayProtocolError = 1, kGoAwayInternalError = 2 };

// Frame buffers. Large ones are blocks from a small process-wide free list:
// freed and allocated again for every frame, they cost the allocator page
// faults each time. Small ones (and any above kBufferBlock) are allocated to
// size.
inline constexpr size_t kBufferBlock = 128 * 1024;  // the largest pooled buffer
struct BufferFree {
  uint8_t pooledClass = 0xff;  // the block size class, or allocated to size
  void operator()(uint8_t* p) const;
};
using Buffer = std::unique_ptr<uint8_t[], BufferFree>;
// A buffer of at least n bytes.
Buffer NewBuffer(size_t n);

class Session;

}  // namespace tavik::p2p::detail

namespace tavik::p2p {

// The state of one stream; every field below the constants is guarded by
// the session's mutex.
struct Stream::State {
  std::shared_ptr<detail::Session> session;
  uint32_t id = 0;
  bool inbound = false;
  std::string protocol;

  std::condition_variable readCv, writeCv;
  struct Chunk {
    detail::Buffer data;
    size_t size = 0;
    // A message of the chunk that the stream's reader decrypts first (yamux).
    std::optional<detail::SecureConn::Deferred> deferred;
  };
  std::mutex readMu;       // held by the one Read in progress
  std::deque<Chunk> recv;  // unread chunks, the first from recvOff on
  size_t recvOff = 0;
  size_t buffered = 0;  // unread bytes
  // Moves unread bytes into buf, up to the first chunk with a deferred
  // message; the number moved.
  size_t TakeReceived(std::span<uint8_t> buf) {
    size_t n = 0;
    while (n < buf.size() && !recv.empty() && !recv.front().deferred) {
      auto& front = recv.front();
      size_t k = std::min(buf.size() - n, front.size - recvOff);
      std::memcpy(buf.data() + n, front.data.get() + recvOff, k);
      n += k;
      recvOff += k;
      if (recvOff == front.size) {
        recv.pop_front();
        recvOff = 0;
      }
    }
    buffered -= n;
    return n;
  }
  // Waits, holding `lock` on the session's mutex, until there are bytes to
  // read: true then, false at the peer's end of the stream, else why reading
  // cannot go on. `sessionClosed` is the session's own flag.
  Result<bool> WaitReadable(std::unique_lock<std::mutex>& lock, const bool& sessionClosed) {
    for (;;) {
      if (buffered > 0) return true;
      if (reset) return Fail(ErrStreamReset);
      if (remoteFin) return false;
      if (readClosed || sessionClosed || removed) return Fail(ErrClosed);
      if (std::chrono::steady_clock::now() >= readDeadline) return Fail(ErrTimeout);
      if (readDeadline == TimePoint::max()) {
        readCv.wait(lock);
      } else {
        readCv.wait_until(lock, readDeadline);
      }
    }
  }
  uint32_t recvWindow = detail::kInitialWindow;  // what the peer may still send
  uint32_t targetWindow = detail::kInitialWindow;
  TimePoint epochStart{};
  uint64_t sendWindow = detail::kInitialWindow;
  bool localFin = false, remoteFin = false, readClosed = false, reset = false, removed = false;
  TimePoint closedAt{};
  TimePoint readDeadline = TimePoint::max(), writeDeadline = TimePoint::max();

  // QUIC streams: the stream ID, and the data written and not yet
  // acknowledged (`sendq` starts at stream offset `sendBase`; up to `sent`
  // it was handed to the QUIC stack, up to `queued` it was written).
  int64_t quicID = -1;
  std::deque<Chunk> sendq;
  uint64_t sendBase = 0, sent = 0, queued = 0;
  bool finSent = false;
  bool sendStopped = false;  // the peer asked this side to stop sending
};

}  // namespace tavik::p2p

namespace tavik::p2p::detail {

using StreamStatePtr = std::shared_ptr<Stream::State>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  struct Hooks {
    // A stream the peer opened (called on the session's own thread, with
    // no lock held; must not block).
    std::function<void(StreamStatePtr)> onStream;
    // The session ended (called once).
    std::function<void(const Error&)> onClose;
    // Starts a thread of the node; false if it could not.
    std::function<bool(std::function<void()>)> spawn;
  };

  Session(ConnInfo info, PeerID local) : info_(std::move(info)), local_(std::move(local)) {}
  virtual ~Session() = default;
  virtual void Start(Hooks hooks) = 0;

  // Opens a stream.
  virtual Result<StreamStatePtr> Open() = 0;
  // Ends the session (the peer is told `code`).
  virtual void Close(const Error& cause, GoAwayCode code = kGoAwayNormal) = 0;
  virtual bool Closed() const = 0;
  // A round trip to the peer; its time.
  virtual Result<SteadyDuration> Ping(TimePoint deadline) = 0;
  // Keep-alive and clean-up, called every few seconds by the node.
  virtual void Housekeep(TimePoint now) = 0;
  virtual size_t NumStreams() const = 0;
  virtual SteadyDuration RTT() const = 0;

  const ConnInfo& Info() const { return info_; }
  const PeerID& LocalPeer() const { return local_; }

  // Stream operations (Stream forwards here).
  virtual Result<size_t> Read(Stream::State& s, std::span<uint8_t> buf) = 0;
  virtual Status Write(Stream::State& s, std::span<const uint8_t> data) = 0;
  virtual void CloseWrite(Stream::State& s) = 0;
  virtual void CloseStream(Stream::State& s) = 0;
  virtual void Reset(Stream::State& s) = 0;
  virtual void SetDeadlines(Stream::State& s, std::optional<TimePoint> read,
                            std::optional<TimePoint> write) = 0;

 protected:
  ConnInfo info_;  // fixed once the session is handed out
  const PeerID local_;
};

}  // namespace tavik::p2p::detail
