/*
 * Carries many flow-controlled streams over one encrypted connection. Start launches two threads:
 * readLoop decodes frames and queues their data for Read, while writerLoop seals and sends what
 * control and enqueueData put in one queue. Write spends the credit the peer granted, and Read
 * grants the peer new credit as data is drained. mu_ guards the streams and outMu_ the send queue;
 * neither is taken here while the other is held. Failures on either thread end in Close, which
 * acts once and wakes the waiters.
 */
#include "p2p/yamux.h"

#include <cstring>

namespace tavik::p2p {

const Error ErrStreamReset = Error::Sentinel("stream reset");
const Error ErrTimeout = Error::Sentinel("i/o deadline reached");
const Error ErrClosed = Error::Sentinel("closed");

namespace detail {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A large data frame goes out as three Noise messages: its header, and its
// data in two parts of at most a message each.
constexpr size_t kMaxFrameData = 2 * kNoiseMaxPlaintext;
static_assert(kMaxFrameData <= kBufferBlock);
// Data frames from this size on may leave part of their decryption to the
// stream's reader.
constexpr size_t kMinSplitData = 16 * 1024;
// Free blocks kept for reuse (process-wide), in bytes.
constexpr size_t kMaxFreeBytes = 8 << 20;
// Counted in frames, not bytes. Control frames do not wait for room as data does, so this limit is
// what bounds them.
constexpr size_t kMaxQueuedControl = 16384;
// Data queued for the writer thread before writers wait, and one batch.
constexpr size_t kMaxQueuedBytes = 2 << 20;
constexpr size_t kMaxBatchBytes = 512 * 1024;
// How long a stream closed on this side may wait for the peer's FIN before Housekeep resets it.
constexpr SteadyDuration kHalfClosedLinger = 60s;
// Closing: how long the queue may take to drain behind a GoAway, and how long
// a peer cut off may still send before the socket closes.
constexpr SteadyDuration kGoAwayWait = 1s;
constexpr SteadyDuration kLinger = 500ms;

// These three are violations by the peer: returned from handleFrame, they make readLoop end the
// whole session, not just the stream concerned.
const Error ErrTooManyStreams = Error::Sentinel("yamux: peer exceeded the stream limit");
const Error ErrWindowExceeded = Error::Sentinel("yamux: peer sent beyond the receive window");
const Error ErrWindowOverflow = Error::Sentinel("yamux: window update beyond the limit");

// The steady clock's own tick count, which fits an atomic; Housekeep turns it back into a
// TimePoint.
int64_t nowNs() { return Clock::now().time_since_epoch().count(); }

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPoolBlocks = false;  // every block its own allocation, checked
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPoolBlocks = false;
#else
constexpr bool kPoolBlocks = true;
#endif
#else
constexpr bool kPoolBlocks = true;
#endif

// Blocks of 16, 32, 64 and 128 KiB; a buffer takes the smallest that fits
// (at most twice its size), one under 8 KiB is allocated to size.
constexpr size_t kBlockClasses = 4;
constexpr size_t kSmallestBlock = kBufferBlock >> (kBlockClasses - 1);
static_assert(kSmallestBlock == 16 * 1024);

// `mu` guards both fields, and freeBytes is the sum of the block sizes on the lists, so the two
// must change together.
struct BlockPool {
  std::mutex mu;
  std::vector<uint8_t*> free[kBlockClasses];
  size_t freeBytes = 0;
};

BlockPool& blockPool() {
  static BlockPool* pool = new BlockPool;  // never destroyed: buffers may outlive static destruction
  return *pool;
}

}  // namespace

// A block goes back to the list of its class unless that would take the pool over kMaxFreeBytes.
// Buffers allocated to size carry class 0xff, which fails the class check, and are deleted.
void BufferFree::operator()(uint8_t* p) const {
  if (!p) return;
  if (kPoolBlocks && pooledClass < kBlockClasses) {
    auto& pool = blockPool();
    size_t size = kSmallestBlock << pooledClass;
    std::lock_guard lock(pool.mu);
    if (pool.freeBytes + size <= kMaxFreeBytes) {
      pool.free[pooledClass].push_back(p);
      pool.freeBytes += size;
      return;
    }
  }
  delete[] p;
}

// Picks the smallest class that fits: 20000 bytes skip the 16 KiB class and get a 32 KiB block.
// The contents are not cleared, and a reused block still holds old data, so callers must fill what
// they use.
Buffer NewBuffer(size_t n) {
  if (!kPoolBlocks || n < kSmallestBlock / 2 || n > kBufferBlock) return Buffer(new uint8_t[n], BufferFree{});
  uint8_t cls = 0;
  while ((kSmallestBlock << cls) < n) ++cls;
  auto& pool = blockPool();
  {
    std::lock_guard lock(pool.mu);
    if (auto& list = pool.free[cls]; !list.empty()) {
      uint8_t* p = list.back();
      list.pop_back();
      pool.freeBytes -= kSmallestBlock << cls;
      return Buffer(p, BufferFree{cls});
    }
  }
  return Buffer(new uint8_t[kSmallestBlock << cls], BufferFree{cls});
}

// Twelve bytes, high byte first within each number: version, type, two of flags, four of stream
// ID, four of length. A length of 262144 is written as 00 04 00 00.
void EncodeHeader(const FrameHeader& h, uint8_t out[kYamuxHeader]) {
  out[0] = h.version;
  out[1] = static_cast<uint8_t>(h.type);
  out[2] = static_cast<uint8_t>(h.flags >> 8);
  out[3] = static_cast<uint8_t>(h.flags);
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<uint8_t>(h.streamID >> (24 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(h.length >> (24 - 8 * i));
  }
}

// Checks nothing: readLoop rejects a wrong version and handleFrame an unknown type. The casts to
// uint32_t keep a top byte of 0x80 or more from being shifted into the sign bit of an int.
FrameHeader DecodeHeader(const uint8_t in[kYamuxHeader]) {
  FrameHeader h;
  h.version = in[0];
  h.type = static_cast<FrameType>(in[1]);
  h.flags = static_cast<uint16_t>((in[2] << 8) | in[3]);
  h.streamID = (uint32_t(in[4]) << 24) | (uint32_t(in[5]) << 16) | (uint32_t(in[6]) << 8) | in[7];
  h.length = (uint32_t(in[8]) << 24) | (uint32_t(in[9]) << 16) | (uint32_t(in[10]) << 8) | in[11];
  return h;
}

YamuxSession::YamuxSession(std::unique_ptr<SecureConn> conn, bool client, ConnInfo info, PeerID local,
                           const Limits& limits, Logger log)
    : Session(std::move(info), std::move(local)),
      conn_(std::move(conn)),
      client_(client),
      limits_(limits),
      log_(std::move(log)),
      nextID_(client ? 1 : 2),
      lastRecv_(nowNs()) {}

YamuxSession::~YamuxSession() = default;

void YamuxSession::Start(Hooks hooks) {
  hooks_ = std::move(hooks);
  // Each thread holds a reference, so the session lives until both loops have returned. The hook
  // below captures only `this`, as the connection that keeps it belongs to the session.
  auto self = std::static_pointer_cast<YamuxSession>(shared_from_this());
  conn_->SetBeforeRawRead([this] { wakeReaders(); });
  bool writer = hooks_.spawn([self] { self->writerLoop(); });
  if (!writer || !hooks_.spawn([self] { self->readLoop(); }))
    Close(Error("yamux: could not start the connection's threads"));
}

bool YamuxSession::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t YamuxSession::NumStreams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

// ---------------------------------------------------------------------------
// Sending

// The messages of a frame: header and data in one, or (split) the header,
// the first part of the data (sealed by the thread that wrote it) and the
// rest.
size_t YamuxSession::OutFrame::Messages() const { return first > 0 ? 3 : 1; }
// Each message carries its own overhead, so a split frame is the sum of three sealed sizes, not
// one.
size_t YamuxSession::OutFrame::WireBytes() const {
  if (first == 0) return SecureConn::WireSize(kYamuxHeader + size);
  return SecureConn::WireSize(kYamuxHeader) + SecureConn::WireSize(first) +
         SecureConn::WireSize(size - first);
}

// Needs outMu_. Reserving the nonces and appending the frame under one lock keeps the queue in
// nonce order; if two threads could interleave here, messages would leave in an order the peer
// cannot decrypt. A split frame takes three nonces in a row: header, first part, rest.
bool YamuxSession::pushLocked(OutFrame f) {
  auto nonce = conn_->ReserveSend(f.Messages());
  if (!nonce) return false;
  f.nonce = *nonce;
  out_.push_back(std::move(f));
  return true;
}

// Queues a frame without data and never waits for room, so the reader thread can call it. Call it
// with neither mutex held, since a full queue closes the session, and Close takes both.
void YamuxSession::control(FrameType type, uint16_t flags, uint32_t id, uint32_t length) {
  OutFrame f;
  EncodeHeader({0, type, flags, id, length}, f.header.data());
  f.control = true;
  // Only noted under the lock and acted on after it, because Close locks outMu_ again.
  bool flood = false;
  {
    std::lock_guard lock(outMu_);
    if (outStop_) return;
    if (outControl_ >= kMaxQueuedControl) {
      flood = true;
    } else if (pushLocked(std::move(f))) {
      ++outControl_;
    }
  }
  if (flood) {
    fail(Error("yamux: control frames pile up (peer does not read)"), kGoAwayProtocolError);
    return;
  }
  outCv_.notify_one();
}

Status YamuxSession::enqueueData(uint32_t id, std::span<const uint8_t> data, TimePoint deadline) {
  const auto len = static_cast<uint32_t>(data.size());
  OutFrame f;
  EncodeHeader({0, FrameType::kData, 0, id, len}, f.header.data());
  f.size = len;
  // A frame too large for one message is split in two parts: this thread
  // encrypts the first, the writer thread the rest, so that one stream's
  // encryption runs on two threads. The first part is the smaller (about
  // 2/5): this thread also fills the data, and on the other side the reader
  // thread decrypts it next to reading the socket.
  if (kYamuxHeader + data.size() > kNoiseMaxPlaintext) {
    // With P for kNoiseMaxPlaintext, a full frame of 2P bytes gets first = P, as 2/5 of it is only
    // 0.8P, and the rest is exactly P. The first term keeps the rest within one message; below
    // about 1.67P the 2/5 is the larger and decides.
    f.first = std::max<uint32_t>(len - static_cast<uint32_t>(kNoiseMaxPlaintext), len * 2 / 5);
  }
  const size_t sealed = f.first > 0 ? SecureConn::WireSize(f.first) : 0;
  // The layout is room for the sealed first part, then the plain bytes of the rest. A frame that
  // is not split has only the plain bytes and is ready at once.
  f.data = NewBuffer(sealed + len - f.first);
  std::memcpy(f.data.get() + sealed, data.data() + f.first, len - f.first);
  f.ready = f.first == 0;
  const uint32_t first = f.first;
  Buffer buf;
  uint64_t nonce = 0;
  OutFrame* queued = nullptr;
  {
    std::unique_lock lock(outMu_);
    // Room is checked before the frame is added, so the queue can pass the limit by at most one
    // frame.
    auto room = [&] { return outStop_ || outBytes_ < kMaxQueuedBytes; };
    if (deadline == TimePoint::max()) {
      spaceCv_.wait(lock, room);
    } else if (!spaceCv_.wait_until(lock, deadline, room)) {
      return Fail(ErrTimeout);
    }
    if (outStop_) return Fail(ErrClosed);
    if (first > 0) buf = std::move(f.data);  // kept here while it is sealed
    if (!pushLocked(std::move(f))) return Fail("yamux: nonces exhausted");
    outBytes_ += len;
    queued = &out_.back();  // stays put: the writer takes no frame before it is ready
    nonce = queued->nonce;
  }
  if (first > 0) {
    std::span<const uint8_t> part[] = {data.subspan(0, first)};
    // Runs without the lock, so other frames can be queued meanwhile. They wait behind this one,
    // because the writer stops at a front frame that is not ready.
    Status st = conn_->SealAt(nonce + 1, part, buf.get());
    std::lock_guard lock(outMu_);
    if (!writerDone_) {  // (else the queue is gone)
      queued->data = std::move(buf);
      queued->ready = true;
      // A sealing error is not returned from here: the call still reports success, and the writer
      // ends the session when it reaches the frame.
      queued->failed = !st;
    }
  }
  outCv_.notify_one();
  return Ok();
}

// Takes ready frames from the front of the queue, seals what is still plain and hands the batch to
// the socket in one write. It ends when the queue is stopped and empty, or when a write fails.
void YamuxSession::writerLoop() {
  {
    std::lock_guard lock(outMu_);
    writerID_ = std::this_thread::get_id();
  }
  std::vector<OutFrame> batch;
  std::vector<uint8_t> wire;
  std::vector<std::span<const uint8_t>> parts;
  for (;;) {
    {
      std::unique_lock lock(outMu_);
      // A stop alone does not end the loop: queued frames, with the GoAway Close puts last, go out
      // first. A front frame still being sealed is waited for as well.
      outCv_.wait(lock, [&] { return (!out_.empty() && out_.front().ready) || (outStop_ && out_.empty()); });
      if (out_.empty()) break;  // stopped and drained
      size_t bytes = 0;
      // The byte limit is checked before each frame, so the last one may pass it. The batch also
      // keeps the frames' buffers alive until WriteRaw returns, as `parts` points into them.
      while (!out_.empty() && out_.front().ready && batch.size() < 64 && bytes < kMaxBatchBytes) {
        OutFrame& f = out_.front();
        bytes += f.size;
        if (f.control) {
          --outControl_;
        } else {
          outBytes_ -= f.size;
        }
        batch.push_back(std::move(f));
        out_.pop_front();
      }
    }
    spaceCv_.notify_all();
    // What the writer seals goes to `wire`; the parts sealed by the
    // writing threads go out from their frames' buffers.
    size_t total = 0;
    for (const auto& f : batch) total += f.WireBytes() - (f.first > 0 ? SecureConn::WireSize(f.first) : 0);
    // Sized in full before anything is sealed: growing it later could move the memory that `parts`
    // already refers to.
    if (wire.size() < total) wire.resize(total);
    parts.clear();
    Status st = Ok();
    uint8_t* at = wire.data();
    auto seal = [&](uint64_t n, std::span<const std::span<const uint8_t>> pieces, size_t plain) {
      if (st) st = conn_->SealAt(n, pieces, at);
      parts.emplace_back(at, SecureConn::WireSize(plain));
      at += SecureConn::WireSize(plain);
    };
    for (const auto& f : batch) {
      if (f.failed) st = Fail("yamux: a frame could not be encrypted");
      if (!st) break;
      if (f.first == 0) {
        std::span<const uint8_t> pieces[] = {f.header, {f.data.get(), f.size}};
        seal(f.nonce, pieces, kYamuxHeader + f.size);
        continue;
      }
      std::span<const uint8_t> header[] = {f.header};
      seal(f.nonce, header, kYamuxHeader);
      const size_t sealed = SecureConn::WireSize(f.first);
      parts.emplace_back(f.data.get(), sealed);
      std::span<const uint8_t> rest[] = {{f.data.get() + sealed, f.size - f.first}};
      seal(f.nonce + 2, rest, f.size - f.first);
    }
    if (st) {
      conn_->Raw().SetWriteDeadline(Clock::now() + limits_.writeTimeout);
      st = conn_->WriteRaw(parts);
    }
    batch.clear();
    if (!st) {
      fail(Wrap(st.error(), "yamux write"), kGoAwayNormal);
      break;
    }
  }
  {
    // Reached on a failed write too, where frames may be left. Setting writerDone_ under the same
    // lock that clears the queue tells a thread still sealing that its frame pointer is dead.
    std::lock_guard lock(outMu_);
    writerDone_ = true;
    outStop_ = true;
    out_.clear();
  }
  spaceCv_.notify_all();
  writerDoneCv_.notify_all();
}

// ---------------------------------------------------------------------------
// Reading

void YamuxSession::wakeReaders() {
  // Readers are woken in batches, just before the next raw read, rather than once a frame. Deliver
  // changed the queues under mu_, so notifying without it loses no wake-up.
  for (auto& s : wake_) s->readCv.notify_all();
  wake_.clear();
}

void YamuxSession::readLoop() {
  readerID_ = std::this_thread::get_id();
  uint8_t hdr[kYamuxHeader];
  for (;;) {
    if (auto st = conn_->ReadFull(hdr); !st) {
      // The reads stop here, so streams still waiting for their batched wake-up must get it now.
      wakeReaders();
      fail(Wrap(st.error(), "yamux read"), kGoAwayNormal);
      return;
    }
    lastRecv_.store(nowNs());
    FrameHeader h = DecodeHeader(hdr);
    Status st = h.version == 0 ? handleFrame(h) : Status(Fail("yamux: unknown version"));
    if (!st) {
      wakeReaders();
      log_.Debug("yamux protocol error", {{"peer", info_.remote.String()}, {"err", st.error()}});
      fail(st.error(), kGoAwayProtocolError);
      return;
    }
  }
}

// Data for a stream that is gone must still be read off the connection, or the next header would
// be taken from the middle of it.
Status YamuxSession::discard(uint32_t n) {
  uint8_t scratch[16384];
  while (n > 0) {
    uint32_t k = std::min<uint32_t>(n, sizeof scratch);
    TAVIK_TRY(conn_->ReadFull({scratch, k}));
    n -= k;
  }
  return Ok();
}

Result<StreamStatePtr> YamuxSession::incoming(const FrameHeader& h) {
  StreamStatePtr s;
  {
    std::lock_guard lock(mu_);
    // Each side opens IDs of one parity, so both can open streams without agreeing on numbers
    // first. A client therefore accepts only even IDs and a server only odd ones.
    const uint32_t peerParity = client_ ? 0 : 1;  // the client opens odd IDs
    if (h.streamID == 0 || (h.streamID & 1) != peerParity) return Fail("yamux: bad stream id");
    if (streams_.count(h.streamID)) return Fail("yamux: stream id reused");
    // Not an error: handleFrame then treats the frame as one for an unknown stream and drops its
    // data.
    if (closed_) return StreamStatePtr();
    if (inbound_ >= limits_.maxInboundStreams) return Fail(ErrTooManyStreams);
    s = std::make_shared<Stream::State>();
    s->session = shared_from_this();
    s->id = h.streamID;
    s->inbound = true;
    s->epochStart = Clock::now();
    streams_[s->id] = s;
    ++inbound_;
  }
  // Queued before the hook runs, so the ACK precedes anything a handler writes on the stream.
  control(FrameType::kWindowUpdate, kACK, s->id, 0);
  if (hooks_.onStream) hooks_.onStream(s);
  return s;
}

void YamuxSession::removeLocked(Stream::State& s) {
  if (s.removed) return;
  s.removed = true;
  streams_.erase(s.id);
  if (s.inbound) --inbound_;
}

// Once both sides have sent FIN the ID is dropped from the map. The state lives on with its
// Stream, and bytes already buffered can still be read, because WaitReadable looks at them before
// the flags.
void YamuxSession::maybeRemoveLocked(Stream::State& s) {
  if (s.localFin && s.remoteFin) removeLocked(s);
}

void YamuxSession::applyFlags(const StreamStatePtr& s, uint16_t flags) {
  if (!(flags & (kRST | kFIN))) return;
  std::lock_guard lock(mu_);
  // A reset takes precedence when both flags are set. Either one also wakes writers, whose stream
  // may just have ended.
  if (flags & kRST) {
    s->reset = true;
    removeLocked(*s);
  } else if (flags & kFIN) {
    s->remoteFin = true;
    maybeRemoveLocked(*s);
  }
  s->readCv.notify_all();
  s->writeCv.notify_all();
}

void YamuxSession::deliver(const StreamStatePtr& s, Stream::State::Chunk chunk) {
  bool resetIt = false;
  {
    std::lock_guard lock(mu_);
    // Three cases: a stream closed for reading is reset and the peer told; a live one gets the
    // chunk; for one already reset or removed the chunk is simply freed.
    if (s->readClosed && !s->reset && !s->removed) {
      // Closed here: the peer should stop sending.
      s->reset = true;
      removeLocked(*s);
      resetIt = true;
    } else if (!s->reset && !s->removed && !s->readClosed) {
      s->buffered += chunk.size;
      s->recv.push_back(std::move(chunk));
      // Skips only a repeat of the last entry, which covers a run of frames for one stream. Other
      // duplicates cost no more than an extra notification.
      if (wake_.empty() || wake_.back() != s) wake_.push_back(s);
    }
  }
  if (resetIt) control(FrameType::kWindowUpdate, kRST, s->id, 0);
}

Status YamuxSession::handleFrame(const FrameHeader& h) {
  switch (h.type) {
    case FrameType::kPing:
      if (h.flags & kSYN) {
        // The answer returns the number the peer sent in the length field; that is how Ping finds
        // its own entry again.
        control(FrameType::kPing, kACK, 0, h.length);
      } else if (h.flags & kACK) {
        std::lock_guard lock(mu_);
        if (auto it = pings_.find(h.length); it != pings_.end()) it->second = true;
        pingCv_.notify_all();
      }
      return Ok();
    case FrameType::kGoAway: {
      std::lock_guard lock(mu_);
      remoteGoAway_ = true;
      return Ok();
    }
    case FrameType::kData:
    case FrameType::kWindowUpdate:
      break;
    default:
      return Fail("yamux: unknown frame type");
  }

  StreamStatePtr s;
  if (h.flags & kSYN) {
    TAVIK_ASSIGN(s, incoming(h));
  } else {
    std::lock_guard lock(mu_);
    if (auto it = streams_.find(h.streamID); it != streams_.end()) s = it->second;
  }

  if (h.type == FrameType::kWindowUpdate) {
    // The stream may have ended here while the update was on its way, so this is no protocol
    // error.
    if (!s) return Ok();
    {
      std::lock_guard lock(mu_);
      s->sendWindow += h.length;
      // sendWindow is 64 bits wide, so the sum cannot wrap before this check catches it.
      if (s->sendWindow > UINT32_MAX) return Fail(ErrWindowOverflow);
      s->writeCv.notify_all();
    }
    applyFlags(s, h.flags);
    return Ok();
  }

  // Data.
  if (!s) return discard(h.length);
  {
    std::lock_guard lock(mu_);
    if (h.length > s->recvWindow) return Fail(ErrWindowExceeded);
    // The credit is taken before the data is read. It comes back only through windowUpdateLocked,
    // once the reader has made room.
    s->recvWindow -= h.length;
  }
  // The data in chunks of at most a block, each read straight into its
  // buffer. A large frame sent as two messages of its own leaves the second
  // to the stream's reader to decrypt (which shares the work of one stream
  // between two threads).
  for (uint32_t left = h.length; left > 0;) {
    size_t k = std::min<size_t>(left, kBufferBlock);
    // Only a frame that fits one block together with its tag qualifies. One of 100000 bytes does;
    // one of 200000 is read as chunks of 131072 and 68928, neither of which is the whole frame.
    const bool maySplit = k == h.length && k + kNoiseTagSize <= kBufferBlock && k >= kMinSplitData;
    Stream::State::Chunk chunk{NewBuffer(maySplit ? k + kNoiseTagSize : k), k};
    std::optional<SecureConn::Deferred> deferred;
    if (maySplit) {
      TAVIK_ASSIGN(deferred, conn_->ReadSplit({chunk.data.get(), k + kNoiseTagSize}));
    }
    if (deferred) {
      chunk.deferred = *deferred;
    } else {
      TAVIK_TRY(conn_->ReadFull({chunk.data.get(), chunk.size}));
    }
    left -= static_cast<uint32_t>(k);
    deliver(s, std::move(chunk));
  }
  // Comes after the data, so that a FIN on the same frame does not show the reader the end before
  // the last bytes.
  applyFlags(s, h.flags);
  return Ok();
}

// ---------------------------------------------------------------------------
// Session operations

Result<StreamStatePtr> YamuxSession::Open() {
  StreamStatePtr s;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrClosed);
    if (remoteGoAway_) return Fail("yamux: the peer is closing the connection");
    // Stops before adding 2 could wrap the counter and hand out low IDs again.
    if (nextID_ >= UINT32_MAX - 2) return Fail("yamux: stream ids exhausted");
    s = std::make_shared<Stream::State>();
    s->session = shared_from_this();
    s->id = nextID_;
    nextID_ += 2;
    s->epochStart = Clock::now();
    streams_[s->id] = s;
  }
  // The stream is returned without waiting for the peer's ACK; both sides start from the initial
  // window, so the SYN grants nothing extra.
  control(FrameType::kWindowUpdate, kSYN, s->id, 0);
  return s;
}

void YamuxSession::fail(const Error& cause, GoAwayCode code) { Close(cause, code); }

void YamuxSession::Close(const Error& cause, GoAwayCode code) {
  bool first = false;
  // The lambda only sets a flag, so a second caller returns at once instead of blocking until the
  // shutdown is done. This matters because the reader and writer threads can fail while another
  // thread is closing.
  std::call_once(closeOnce_, [&] { first = true; });
  if (!first) return;
  std::vector<StreamStatePtr> streams;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    closeCause_ = cause;
    for (auto& [id, s] : streams_) streams.push_back(s);
    streams_.clear();
    pingCv_.notify_all();
  }
  for (auto& s : streams) {
    std::lock_guard lock(mu_);
    s->removed = true;
    s->readCv.notify_all();
    s->writeCv.notify_all();
  }
  // The queue drains with a GoAway at its end if the socket takes it soon;
  // then the socket closes.
  {
    std::unique_lock lock(outMu_);
    // The flag is set in the same critical section that queues the GoAway, so no frame can be
    // queued behind it.
    if (!outStop_) {
      OutFrame f;
      EncodeHeader({0, FrameType::kGoAway, 0, 0, code}, f.header.data());
      f.control = true;
      (void)pushLocked(std::move(f));
      outStop_ = true;
    }
    outCv_.notify_all();
    spaceCv_.notify_all();
    // The writer itself gets here after a failed write and would only wait for its own end.
    if (writerID_ != std::this_thread::get_id()) {
      writerDoneCv_.wait_for(lock, kGoAwayWait, [&] { return writerDone_; });
    }
  }
  // On the reader thread (the peer broke the protocol): the GoAway is out;
  // end the sending side and read on briefly, so the peer gets the GoAway
  // rather than a reset for what it still had in flight.
  if (readerID_ == std::this_thread::get_id()) {
    conn_->Raw().CloseWrite();
    conn_->Raw().SetReadDeadline(Clock::now() + kLinger);
    uint8_t scratch[16384];
    for (;;) {
      auto n = conn_->Raw().ReadSome(scratch);
      if (!n || *n == 0) break;
    }
  }
  conn_->Raw().Shutdown();
  if (hooks_.onClose) hooks_.onClose(cause);
}

// Sends a ping with a fresh number and waits until handleFrame marks that number answered, the
// session closes or the deadline passes. The time is kept in rtt_, where windowUpdateLocked uses
// it to judge how fast a window was used up.
Result<SteadyDuration> YamuxSession::Ping(TimePoint deadline) {
  uint32_t id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrClosed);
    id = nextPing_++;
    pings_[id] = false;
  }
  auto start = Clock::now();
  control(FrameType::kPing, kSYN, 0, id);
  std::unique_lock lock(mu_);
  // The second look at the entry tells an answer from a wake-up caused by closing.
  bool answered = pingCv_.wait_until(lock, deadline, [&] { return pings_[id] || closed_; }) && pings_[id];
  pings_.erase(id);
  if (!answered) return Fail(closed_ ? ErrClosed : ErrTimeout);
  auto rtt = Clock::now() - start;
  rtt_.store(rtt.count());
  return rtt;
}

void YamuxSession::Housekeep(TimePoint now) {
  // Silence is measured from the last header received. With an idleTimeout of 90 seconds, a ping
  // goes out after 30 silent seconds, at most one in 30, and the session closes after 90. The
  // peer's answer is itself a frame and so ends the silence.
  auto idle = now - TimePoint(SteadyDuration(lastRecv_.load()));
  if (idle > limits_.idleTimeout) {
    Close(Error("yamux: connection idle"), kGoAwayNormal);
    return;
  }
  if (idle > limits_.idleTimeout / 3 && now - lastKeepAlive_ > limits_.idleTimeout / 3) {
    lastKeepAlive_ = now;
    control(FrameType::kPing, kSYN, 0, 0);
  }
  std::vector<uint32_t> stale;
  {
    std::lock_guard lock(mu_);
    for (auto it = streams_.begin(); it != streams_.end();) {
      auto& s = *it->second;
      ++it;
      if (s.readClosed && !s.remoteFin && now - s.closedAt > kHalfClosedLinger) {
        s.reset = true;
        stale.push_back(s.id);
        removeLocked(s);
      }
    }
  }
  for (uint32_t id : stale) control(FrameType::kWindowUpdate, kRST, id, 0);
}

// ---------------------------------------------------------------------------
// Stream operations

uint32_t YamuxSession::windowUpdateLocked(Stream::State& s) {
  // Nothing more is expected or wanted on such a stream, so it gets no credit.
  if (s.reset || s.removed || s.remoteFin || s.readClosed) return 0;
  // What the peer may still send plus what lies unread. Keeping this sum at or below targetWindow
  // bounds the stream's memory.
  uint64_t used = uint64_t(s.recvWindow) + s.buffered;
  if (used >= s.targetWindow) return 0;
  uint64_t delta = s.targetWindow - used;
  // Waits until half the window can be given back, so that small reads do not each send an update.
  // With a target of 256 KiB, 100 KiB of credit left and nothing buffered, delta is 156 KiB and
  // passes; if the target may then double to 512 KiB, delta becomes 412 KiB.
  if (delta < s.targetWindow / 2) return 0;
  auto now = Clock::now();
  auto rtt = SteadyDuration(rtt_.load());
  // The window grows while it, not the reader, limits the stream: the reader
  // has drained everything that came, or the window was used up within a few
  // round trips.
  bool windowBound = s.buffered == 0 || (rtt.count() > 0 && now - s.epochStart < 4 * rtt);
  if (windowBound && s.targetWindow < limits_.maxStreamWindow) {
    s.targetWindow = std::min<uint64_t>(uint64_t(s.targetWindow) * 2, limits_.maxStreamWindow);
    delta = s.targetWindow - used;
  }
  s.epochStart = now;
  s.recvWindow += static_cast<uint32_t>(delta);
  return static_cast<uint32_t>(delta);
}

Result<size_t> YamuxSession::Read(Stream::State& s, std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  // Also keeps the byte order: a second reader could otherwise take later chunks while the first
  // one is being decrypted outside the lock.
  std::lock_guard reading(s.readMu);  // one reader at a time (the chunk in hand is its own)
  size_t n = 0;
  uint32_t delta = 0;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      TAVIK_ASSIGN(bool readable, s.WaitReadable(lock, closed_));
      if (!readable) return size_t{0};
      if (!s.recv.front().deferred) break;
      // The first chunk still has a message to decrypt: taken out of the
      // queue for that, outside the lock, then put back in front.
      auto chunk = std::move(s.recv.front());
      // `buffered` still counts the chunk while it is out of the queue, so the next WaitReadable
      // returns at once and finds it back in front.
      s.recv.pop_front();
      lock.unlock();
      Status st = conn_->OpenDeferred(*chunk.deferred, chunk.data.get());
      if (!st) {
        fail(st.error(), kGoAwayProtocolError);
        return Fail(st.error());
      }
      chunk.deferred.reset();
      lock.lock();
      if (s.readClosed) return Fail(ErrClosed);  // (the chunk went with the rest)
      s.recv.push_front(std::move(chunk));
    }
    n = s.TakeReceived(buf);
    delta = windowUpdateLocked(s);
  }
  if (delta > 0) control(FrameType::kWindowUpdate, 0, s.id, delta);
  return n;
}

// Cuts the data into frames of at most kMaxFrameData, each paid for from sendWindow, and waits
// when the window is empty. Success means queued, not delivered; after an error, earlier frames
// may already be on their way.
Status YamuxSession::Write(Stream::State& s, std::span<const uint8_t> data) {
  while (!data.empty()) {
    size_t n;
    TimePoint deadline;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (s.reset) return Fail(ErrStreamReset);
        if (s.localFin || closed_ || s.removed) return Fail(ErrClosed);
        if (s.sendWindow > 0) break;
        if (Clock::now() >= s.writeDeadline) return Fail(ErrTimeout);
        if (s.writeDeadline == TimePoint::max()) {
          s.writeCv.wait(lock);
        } else {
          s.writeCv.wait_until(lock, s.writeDeadline);
        }
      }
      n = std::min<size_t>({static_cast<size_t>(s.sendWindow), data.size(), kMaxFrameData});
      s.sendWindow -= n;
      // Copied while mu_ is held, because enqueueData waits under the other mutex. A deadline
      // changed later applies from the next frame on.
      deadline = s.writeDeadline;
    }
    if (auto st = enqueueData(s.id, data.subspan(0, n), deadline); !st) {
      std::lock_guard lock(mu_);
      // The frame was never queued, so its credit is returned.
      s.sendWindow += n;
      return st;
    }
    data = data.subspan(n);
  }
  return Ok();
}

// The FIN goes through the same queue as the data, so it cannot overtake frames written before it.
void YamuxSession::CloseWrite(Stream::State& s) {
  {
    std::lock_guard lock(mu_);
    if (s.localFin || s.reset || s.removed) return;
    s.localFin = true;
    maybeRemoveLocked(s);
  }
  control(FrameType::kWindowUpdate, kFIN, s.id, 0);
}

// Closes both directions: unread data is dropped, and a FIN goes out unless CloseWrite already
// sent one. The stream stays in the map until the peer's FIN arrives; data that still comes makes
// deliver reset it, and Housekeep ends it after kHalfClosedLinger.
void YamuxSession::CloseStream(Stream::State& s) {
  bool sendFin = false;
  {
    std::lock_guard lock(mu_);
    if (s.reset || s.removed) return;
    s.readClosed = true;
    s.recv.clear();
    s.buffered = 0;
    s.closedAt = Clock::now();
    sendFin = !s.localFin;
    s.localFin = true;
    if (s.remoteFin) removeLocked(s);
    s.readCv.notify_all();
    s.writeCv.notify_all();
  }
  if (sendFin) control(FrameType::kWindowUpdate, kFIN, s.id, 0);
}

// Drops the stream at once in both directions, without waiting for the peer. Bytes already
// buffered remain readable.
void YamuxSession::Reset(Stream::State& s) {
  {
    std::lock_guard lock(mu_);
    if (s.reset || s.removed) return;
    s.reset = true;
    removeLocked(s);
    s.readCv.notify_all();
    s.writeCv.notify_all();
  }
  control(FrameType::kWindowUpdate, kRST, s.id, 0);
}

// An empty optional leaves that deadline as it is. The waiters are woken because one that slept
// without a deadline, or with a later one, must start again with the new value.
void YamuxSession::SetDeadlines(Stream::State& s, std::optional<TimePoint> read,
                                std::optional<TimePoint> write) {
  std::lock_guard lock(mu_);
  if (read) s.readDeadline = *read;
  if (write) s.writeDeadline = *write;
  s.readCv.notify_all();
  s.writeCv.notify_all();
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Stream

Stream::Stream(std::shared_ptr<State> st) : st_(std::move(st)) {}
// Dropping a Stream closes it gracefully; after an earlier Reset the call does nothing.
Stream::~Stream() { Close(); }
Result<size_t> Stream::Read(std::span<uint8_t> buf) { return st_->session->Read(*st_, buf); }
Status Stream::Write(std::span<const uint8_t> data) { return st_->session->Write(*st_, data); }
void Stream::CloseWrite() { st_->session->CloseWrite(*st_); }
void Stream::Close() { st_->session->CloseStream(*st_); }
void Stream::Reset() { st_->session->Reset(*st_); }
void Stream::SetReadDeadline(TimePoint t) { st_->session->SetDeadlines(*st_, t, std::nullopt); }
void Stream::SetWriteDeadline(TimePoint t) { st_->session->SetDeadlines(*st_, std::nullopt, t); }
const PeerID& Stream::LocalPeer() const { return st_->session->LocalPeer(); }
const PeerID& Stream::RemotePeer() const { return st_->session->Info().remote; }
const std::string& Stream::Protocol() const { return st_->protocol; }
void Stream::SetProtocol(std::string p) { st_->protocol = std::move(p); }
const ConnInfo& Stream::Conn() const { return st_->session->Info(); }

}  // namespace tavik::p2p
