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
#include "p2p/session.h"

namespace tavik::p2p::detail {

inline constexpr size_t kYamuxHeader = 12;

enum class FrameType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum FrameFlags : uint16_t { kSYN = 1, kACK = 2, kFIN = 4, kRST = 8 };

struct FrameHeader {
  uint8_t version = 0;
  FrameType type = FrameType::kData;
  uint16_t flags = 0;
  uint32_t streamID = 0;
  uint32_t length = 0;
};
void EncodeHeader(const FrameHeader& h, uint8_t out[kYamuxHeader]);
FrameHeader DecodeHeader(const uint8_t in[kYamuxHeader]);

}  // namespace tavik::p2p::detail

namespace tavik::p2p::detail {

class YamuxSession final : public Session {
 public:
  YamuxSession(std::unique_ptr<SecureConn> conn, bool client, ConnInfo info, PeerID local,
               const Limits& limits, Logger log);
  ~YamuxSession() override;
  void Start(Hooks hooks) override;

  Result<StreamStatePtr> Open() override;  // the SYN goes out at once
  // GoAway with `code`, then the socket closes.
  void Close(const Error& cause, GoAwayCode code = kGoAwayNormal) override;
  bool Closed() const override;
  // One yamux ping.
  Result<SteadyDuration> Ping(TimePoint deadline) override;
  void Housekeep(TimePoint now) override;
  size_t NumStreams() const override;
  SteadyDuration RTT() const override { return SteadyDuration(rtt_.load()); }

  Result<size_t> Read(Stream::State& s, std::span<uint8_t> buf) override;
  Status Write(Stream::State& s, std::span<const uint8_t> data) override;
  void CloseWrite(Stream::State& s) override;
  void CloseStream(Stream::State& s) override;
  void Reset(Stream::State& s) override;
  void SetDeadlines(Stream::State& s, std::optional<TimePoint> read, std::optional<TimePoint> write) override;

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
