// yamux stream multiplexing over a secure connection: 12-byte frame headers
// (version 0, type, flags, stream ID, length), per-stream flow control with
// receive windows that start at 256 KiB and grow while the window, not the
// reader, holds the stream back.
// Internal to the p2p module.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "p2p/conn.h"

namespace tavik::p2p::detail {

inline constexpr uint32_t kInitialWindow = 256 * 1024;
inline constexpr size_t kYamuxHeader = 12;

enum class FrameType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum FrameFlags : uint16_t { kSYN = 1, kACK = 2, kFIN = 4, kRST = 8 };
enum GoAwayCode : uint32_t { kGoAwayNormal = 0, kGoAwayProtocolError = 1, kGoAwayInternalError = 2 };

struct FrameHeader {
  uint8_t version = 0;
  FrameType type = FrameType::kData;
  uint16_t flags = 0;
  uint32_t streamID = 0;
  uint32_t length = 0;
};
void EncodeHeader(const FrameHeader& h, uint8_t out[kYamuxHeader]);
FrameHeader DecodeHeader(const uint8_t in[kYamuxHeader]);

// Frame buffers. Large ones are blocks from a small process-wide free list:
// freed and allocated again for every frame, they cost the allocator page
// faults each time. Small ones are allocated to size.
inline constexpr size_t kBufferBlock = 128 * 1024;  // the largest buffer
struct BufferFree {
  uint8_t pooledClass = 0xff;  // the block size class, or allocated to size
  void operator()(uint8_t* p) const;
};
using Buffer = std::unique_ptr<uint8_t[], BufferFree>;
// A buffer of at least n bytes (n <= kBufferBlock).
Buffer NewBuffer(size_t n);

class Session;

}  // namespace tavik::p2p::detail

namespace tavik::p2p {

// The state of one yamux stream; every field below the constants is guarded
// by the session's mutex.
struct Stream::State {
  std::shared_ptr<detail::Session> session;
  uint32_t id = 0;
  bool inbound = false;
  std::string protocol;

  std::condition_variable readCv, writeCv;
  struct Chunk {
    detail::Buffer data;
    size_t size = 0;
    // A message of the chunk that the stream's reader decrypts first.
    std::optional<detail::SecureConn::Deferred> deferred;
  };
  std::mutex readMu;       // held by the one Read in progress
  std::deque<Chunk> recv;  // unread chunks, the first from recvOff on
  size_t recvOff = 0;
  size_t buffered = 0;                           // unread bytes
  uint32_t recvWindow = detail::kInitialWindow;  // what the peer may still send
  uint32_t targetWindow = detail::kInitialWindow;
  TimePoint epochStart{};
  uint64_t sendWindow = detail::kInitialWindow;
  bool localFin = false, remoteFin = false, readClosed = false, reset = false, removed = false;
  TimePoint closedAt{};
  TimePoint readDeadline = TimePoint::max(), writeDeadline = TimePoint::max();
};

}  // namespace tavik::p2p

namespace tavik::p2p::detail {

using StreamStatePtr = std::shared_ptr<Stream::State>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  struct Hooks {
    // A stream the peer opened (called on the reader thread; must not block).
    std::function<void(StreamStatePtr)> onStream;
    // The session ended (called once).
    std::function<void(const Error&)> onClose;
    // Starts a thread of the node (the reader, the writer); false if it could not.
    std::function<bool(std::function<void()>)> spawn;
  };

  Session(std::unique_ptr<SecureConn> conn, bool client, ConnInfo info, PeerID local, const Limits& limits,
          Logger log);
  ~Session();
  void Start(Hooks hooks);

  // Opens a stream (the SYN goes out at once).
  Result<StreamStatePtr> Open();
  // Ends the session: GoAway with `code`, then the socket closes.
  void Close(const Error& cause, GoAwayCode code = kGoAwayNormal);
  bool Closed() const;
  // One yamux ping; the round-trip time.
  Result<SteadyDuration> Ping(TimePoint deadline);
  // Keep-alive and clean-up, called every few seconds by the node.
  void Housekeep(TimePoint now);

  const ConnInfo& Info() const { return info_; }
  const PeerID& LocalPeer() const { return local_; }
  size_t NumStreams() const;
  SteadyDuration RTT() const { return SteadyDuration(rtt_.load()); }

  // Stream operations (Stream forwards here).
  Result<size_t> Read(Stream::State& s, std::span<uint8_t> buf);
  Status Write(Stream::State& s, std::span<const uint8_t> data);
  void CloseWrite(Stream::State& s);
  void CloseStream(Stream::State& s);
  void Reset(Stream::State& s);
  void SetDeadlines(Stream::State& s, std::optional<TimePoint> read, std::optional<TimePoint> write);

 private:
  void readLoop();
  // Wakes the readers of the streams that got data since the last call
  // (reader thread, before it reads from the socket).
  void wakeReaders();
  Status handleFrame(const FrameHeader& h);
  // Hands a chunk of data to its stream (or drops it, resetting a stream
  // closed here).
  void deliver(const StreamStatePtr& s, Stream::State::Chunk chunk);
  Result<StreamStatePtr> incoming(const FrameHeader& h);  // SYN
  void applyFlags(const StreamStatePtr& s, uint16_t flags);
  void removeLocked(Stream::State& s);
  void maybeRemoveLocked(Stream::State& s);
  Status discard(uint32_t n);
  // Queues a control frame (never blocks, so the reader never stalls behind
  // a full send buffer).
  void control(FrameType type, uint16_t flags, uint32_t id, uint32_t length);
  // Queues a data frame, waiting for room until `deadline`.
  Status enqueueData(uint32_t id, std::span<const uint8_t> data, TimePoint deadline);
  // The writer thread: encrypts and sends the queued frames in order.
  void writerLoop();
  // The window update a read makes due (0: none yet).
  uint32_t windowUpdateLocked(Stream::State& s);
  void fail(const Error& cause, GoAwayCode code);

  std::unique_ptr<SecureConn> conn_;
  const bool client_;
  const ConnInfo info_;
  const PeerID local_;
  const Limits limits_;
  Logger log_;
  Hooks hooks_;

  mutable std::mutex mu_;  // streams_, stream states, pings_, closed_
  std::map<uint32_t, StreamStatePtr> streams_;
  uint32_t nextID_;
  size_t inbound_ = 0;
  bool closed_ = false, remoteGoAway_ = false;
  std::optional<Error> closeCause_;
  std::condition_variable pingCv_;
  std::map<uint32_t, bool> pings_;  // sent pings: answered?
  uint32_t nextPing_ = 1;
  std::vector<StreamStatePtr> wake_;  // the reader thread's
  std::atomic<int64_t> lastRecv_;
  std::atomic<int64_t> rtt_{0};
  TimePoint lastKeepAlive_{};

  // The send queue, emptied by the writer thread.
  // Each frame's messages have their nonces from the moment it is queued, so
  // the thread that queues it can encrypt a part while the writer sends what
  // is before it.
  struct OutFrame {
    std::array<uint8_t, kYamuxHeader> header{};
    Buffer data;         // the data; split: the first part sealed, then the rest
    uint32_t size = 0;   // data bytes
    uint32_t first = 0;  // split frames: data bytes in the sealed first part
    uint64_t nonce = 0;  // of the first message
    bool control = false;
    bool ready = true, failed = false;  // the sealed part is done (or could not be)
    size_t Messages() const;
    size_t WireBytes() const;
  };
  // Queues a frame with the nonces of its messages (under outMu_).
  bool pushLocked(OutFrame f);
  std::mutex outMu_;
  std::condition_variable outCv_, spaceCv_, writerDoneCv_;
  std::deque<OutFrame> out_;
  size_t outBytes_ = 0, outControl_ = 0;
  bool outStop_ = false, writerDone_ = false;
  std::thread::id writerID_;
  std::atomic<std::thread::id> readerID_{};
  std::once_flag closeOnce_;
};

}  // namespace tavik::p2p::detail
