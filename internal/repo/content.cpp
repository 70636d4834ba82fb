#include "repo/content.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "base/format.h"
#include "repo/cache.h"
#include "repo/crypto.h"
#include "repo/index.h"
#include "repo/pack.h"

namespace tavik::repo {

const Error ErrContentNotFound = Error::Sentinel("content not found");
const Error ErrCorruptContent = Error::Sentinel("corrupt content");
const Error ErrCorruptIndex = Error::Sentinel("corrupt index blob");
const Error ErrCorruptPack = Error::Sentinel("corrupt pack");
const Error ErrCorruptManifest = Error::Sentinel("corrupt manifest");
const Error ErrManifestNotFound = Error::Sentinel("manifest not found");
const Error ErrReadOnly = Error::Sentinel("repository is open read-only");
const Error ErrClosed = Error::Sentinel("content manager is closed");
const Error ErrForeignBlob = Error::Sentinel("blob of another repository");

std::string ContentID::String() const { return HexEncode(b_); }

Result<ContentID> ContentID::Parse(std::string_view hex) {
  if (hex.size() != 2 * kSize) return Fail(Errorf("invalid content ID {}", Quote(hex)));
  auto b = HexDecode(hex);
  if (!b) return Fail(Errorf("invalid content ID {}", Quote(hex)));
  ContentID id;
  std::copy(b->begin(), b->end(), id.b_.begin());
  return id;
}

ContentID ContentID::FromBytes(std::span<const uint8_t, kSize> b) {
  ContentID id;
  std::copy(b.begin(), b.end(), id.b_.begin());
  return id;
}

bool ContentID::IsZero() const {
  return std::all_of(b_.begin(), b_.end(), [](uint8_t c) { return c == 0; });
}

namespace {

constexpr uint32_t kNoPack = UINT32_MAX;
// Range reads of one data pack are merged when the gap between two wanted
// contents is at most this, up to kMaxRange bytes per request.
constexpr uint64_t kMaxGap = 256 << 10;
constexpr uint64_t kMaxRange = 16 << 20;
constexpr size_t kMaxManifestSize = 256u << 20;

enum class PackState : uint8_t {
  kOpen,     // being filled
  kSealed,   // waiting for or in upload; bytes in memory
  kStored,   // uploaded, not yet in an index blob
  kIndexed,  // listed by an index blob
  kDropped,  // upload failed or pack deleted
};

struct PackRecord {
  BlobID id;
  ContentKind kind = ContentKind::kData;
  PackState state = PackState::kOpen;
  std::shared_ptr<const struct PackData> data;  // while kSealed
  std::vector<PackEntry> entries;               // while not yet indexed
};

// The bytes of a pack being filled: allocated once at their final capacity
// (never moved while writers seal contents into them) and not zeroed.
struct PackData {
  std::unique_ptr<uint8_t[]> buf;
  size_t cap = 0;
  size_t size = 0;
  std::span<const uint8_t> Span() const { return {buf.get(), size}; }
  std::span<const uint8_t> Slice(size_t off, size_t n) const { return {buf.get() + off, n}; }
};

// Pack buffers are recycled: tens of MiB allocated and freed per pack would
// otherwise leave the allocator's per-thread arenas holding freed memory, so
// that the process grows with the amount of data written.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  explicit BufferPool(size_t keep) : keep_(keep) {}
  std::unique_ptr<PackData> Get(size_t cap) {
    {
      std::lock_guard lock(mu_);
      while (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        if (b->cap >= cap) {
          b->size = 0;
          return b;
        }
      }
    }
    auto b = std::make_unique<PackData>();
    b->buf = std::make_unique_for_overwrite<uint8_t[]>(cap);
    b->cap = cap;
    return b;
  }
  // Shares a filled buffer read-only; when the last holder lets go it comes
  // back here.
  std::shared_ptr<const PackData> Share(std::unique_ptr<PackData> b) {
    auto self = shared_from_this();
    return std::shared_ptr<const PackData>(b.release(), [self](const PackData* p) {
      std::unique_ptr<PackData> owned(const_cast<PackData*>(p));
      std::lock_guard lock(self->mu_);
      if (self->free_.size() < self->keep_) self->free_.push_back(std::move(owned));
    });
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<PackData>> free_;
  size_t keep_;
};

// The pack of one kind being filled. Writers reserve their place under `mu`
// and seal their content into it outside the lock; `writers` counts those
// still sealing. A pack is finished only when none is left, and readers of
// its bytes wait for the same.
struct OpenPack {
  std::mutex mu;
  std::condition_variable idle;  // writers reached 0, or sealing ended
  uint32_t num = kNoPack;
  std::unique_ptr<PackData> buf;
  std::vector<PackEntry> entries;
  int writers = 0;
  bool sealing = false;
};

struct Counters {
  std::atomic<uint64_t> contentsWritten{0}, bytesWritten{0}, contentsDeduped{0}, bytesDeduped{0};
  std::atomic<uint64_t> packsUploaded{0}, bytesUploaded{0}, contentsRead{0}, bytesRead{0};
  std::atomic<uint64_t> storageReads{0}, storageBytesRead{0}, cacheHits{0};
};

char packPrefix(ContentKind k) { return k == ContentKind::kData ? kDataPackPrefix : kMetadataPackPrefix; }

void sleepUnlessDone(const Context& ctx, int attempt) {
  (void)ctx.WaitFor(std::chrono::milliseconds(100 << std::min(attempt, 5)));
}

}  // namespace

struct ContentManager::Impl {
  std::shared_ptr<BlobStorage> storage;
  Format format;
  ContentOptions opts;
  const KeySet& keys;
  BlobCache cache;
  ContentIndex index;
  Counters stats;

  // The pack table: stable numbers for every pack the index mentions.
  mutable std::shared_mutex packsMu;
  std::deque<PackRecord> packs;
  std::unordered_map<BlobID, uint32_t> packNums;
  std::vector<uint32_t> unindexed;  // stored packs waiting for the next index blob

  OpenPack open[2];
  std::shared_ptr<BufferPool> pool[2];

  // Upload queue and workers.
  Context bg;
  CancelFunc cancelBg;
  std::mutex queueMu;
  std::condition_variable queueCv;  // queue changed
  std::condition_variable doneCv;   // a pack finished
  std::deque<uint32_t> queue;
  int pending = 0;              // finished packs not yet uploaded (or failed)
  int pendingKind[2] = {0, 0};  // the same per kind
  int maxPending = 2;           // per kind; a new pack waits while this many are pending
  bool stopping = false;
  std::vector<std::thread> workers;

  std::mutex errMu;
  std::atomic<bool> hasError{false};
  std::optional<Error> stickyError;

  std::mutex flushMu;  // one Flush (or maintenance step) at a time
  std::atomic<bool> closed{false};

  // Index blobs in effect, and those known to be superseded.
  std::mutex indexesMu;
  std::unordered_set<BlobID> loadedIndexes;
  std::unordered_set<BlobID> supersededIndexes;
  std::map<BlobID, Error> unreadableIndexes;
  std::unordered_set<BlobID> foreignIndexes;
  // Indexed packs the storage lacks (true) or holds shorter than indexed
  // (false), with the number of contents forgotten.
  std::map<BlobID, std::pair<bool, uint64_t>> packProblems;
  std::unordered_set<BlobID> loggedPackProblems;

  // Metadata packs being fetched into the cache (one fetch per pack at a time).
  std::mutex fetchMu;
  std::condition_variable fetchCv;
  std::unordered_set<BlobID> fetching;

  Impl(std::shared_ptr<BlobStorage> st, const Format& f, ContentOptions o)
      : storage(std::move(st)),
        format(f),
        opts(std::move(o)),
        keys(*format.keys),
        cache(opts.cacheDir,
              opts.cacheDir.empty() ? std::min<uint64_t>(opts.maxCacheBytes, 64u << 20) : opts.maxCacheBytes),
        bg(Context::Background()) {
    auto [c, cancel] = WithCancel(Context::Background());
    bg = c;
    cancelBg = cancel;
    int n = std::max(1, opts.uploadParallelism);
    // One finished pack may wait while all uploads run: with the pack being
    // filled, memory stays at (uploads + 2) packs per kind whatever the data size.
    maxPending = n + 1;
    for (auto& p : pool) p = std::make_shared<BufferPool>(static_cast<size_t>(n) + 2);
    if (!opts.readOnly) {
      for (int i = 0; i < n; i++) workers.emplace_back([this] { uploadLoop(); });
    }
  }

  ~Impl() { stop(); }

  void stop() {
    {
      std::lock_guard lock(queueMu);
      if (stopping) return;
      stopping = true;
    }
    cancelBg();
    queueCv.notify_all();
    for (auto& w : workers) w.join();
    workers.clear();
  }

  uint32_t packTarget(ContentKind k) const {
    return k == ContentKind::kData ? format.params.dataPackSize : format.params.metadataPackSize;
  }

  // ---- errors

  void setError(const Error& e) {
    std::lock_guard lock(errMu);
    if (!stickyError) stickyError = e;
    hasError = true;
  }
  Status checkError() {
    if (!hasError) return Ok();
    std::lock_guard lock(errMu);
    if (stickyError) return Fail(*stickyError);
    return Ok();
  }
  Status takeError() {
    std::lock_guard lock(errMu);
    hasError = false;
    if (!stickyError) return Ok();
    Error e = *stickyError;
    stickyError.reset();
    return Fail(e);
  }

  // ---- pack table

  uint32_t addPack(BlobID id, ContentKind kind, PackState state) {
    std::unique_lock lock(packsMu);
    auto it = packNums.find(id);
    if (it != packNums.end()) return it->second;
    uint32_t n = static_cast<uint32_t>(packs.size());
    packs.push_back(PackRecord{id, kind, state, nullptr, {}});
    packNums.emplace(std::move(id), n);
    return n;
  }

  BlobID packID(uint32_t n) const {
    std::shared_lock lock(packsMu);
    return packs[n].id;
  }

  // ---- writing

  // Finishes the open pack of `op` (the caller holds `lock` on op.mu): waits
  // until no writer is still sealing into it, writes the trailer and moves it
  // to the upload state. Returns its number.
  uint32_t sealLocked(std::unique_lock<std::mutex>& lock, OpenPack& op, ContentKind kind) {
    op.sealing = true;
    op.idle.wait(lock, [&] { return op.writers == 0; });
    uint32_t n = op.num;
    BlobID id = packID(n);
    WriteTrailer(keys, id, kind, op.entries, op.buf->buf.get() + op.buf->size);
    op.buf->size += TrailerSize(op.entries.size());
    auto data = pool[static_cast<int>(kind)]->Share(std::move(op.buf));
    {
      std::unique_lock plock(packsMu);
      packs[n].data = std::move(data);
      packs[n].entries = std::move(op.entries);
      packs[n].state = PackState::kSealed;
    }
    op.num = kNoPack;
    op.entries.clear();
    op.sealing = false;
    op.idle.notify_all();
    {
      std::lock_guard qlock(queueMu);
      pending++;
      pendingKind[static_cast<int>(kind)]++;
    }
    return n;
  }

  // Queues a finished pack for upload (the bound on pending packs is kept
  // where new packs start, see waitForRoom).
  void enqueue(uint32_t n) {
    {
      std::lock_guard lock(queueMu);
      queue.push_back(n);
    }
    queueCv.notify_all();
  }

  // Back-pressure: a new pack of `kind` starts only when fewer than maxPending
  // packs of that kind wait for or are in upload. (Waiting after finishing a
  // pack instead would let every writer thread hold one finished pack.)
  void waitForRoom(const Context& ctx, ContentKind kind) {
    std::unique_lock lock(queueMu);
    while (pendingKind[static_cast<int>(kind)] >= maxPending && !stopping && !ctx.Done()) {
      doneCv.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

  void uploadLoop() {
    for (;;) {
      uint32_t n;
      {
        std::unique_lock lock(queueMu);
        queueCv.wait(lock, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;  // stopping
        n = queue.front();
        queue.pop_front();
      }
      queueCv.notify_all();
      ContentKind kind = upload(n);
      {
        std::lock_guard lock(queueMu);
        pending--;
        pendingKind[static_cast<int>(kind)]--;
      }
      doneCv.notify_all();
    }
  }

  Status putWithRetry(const BlobID& id, std::span<const uint8_t> data) {
    Status st;
    int attempts = std::max(1, opts.uploadAttempts);
    for (int a = 0; a < attempts; a++) {
      if (a > 0) sleepUnlessDone(bg, a);
      st = storage->PutBlob(bg, id, data);
      if (st || bg.Done()) break;
    }
    return st;
  }

  ContentKind upload(uint32_t n) {
    BlobID id;
    ContentKind kind;
    std::shared_ptr<const PackData> data;
    {
      std::shared_lock lock(packsMu);
      id = packs[n].id;
      kind = packs[n].kind;
      data = packs[n].data;
    }
    Status st = putWithRetry(id, data->Span());
    if (st) {
      stats.packsUploaded++;
      stats.bytesUploaded += data->size;
      if (kind == ContentKind::kMetadata) cache.Put(id, data->Span());
      std::unique_lock lock(packsMu);
      packs[n].state = PackState::kStored;
      packs[n].data.reset();
      unindexed.push_back(n);
      return kind;
    }
    opts.log.Warn("pack upload failed", {{"pack", id}, {"err", st.error()}});
    setError(Wrap(st.error(), fmt::format("upload pack {}", id)));
    // Forget the pack's contents so that a later write stores them again.
    std::vector<PackEntry> entries;
    {
      std::unique_lock lock(packsMu);
      packs[n].state = PackState::kDropped;
      packs[n].data.reset();
      entries = std::move(packs[n].entries);
    }
    for (const auto& e : entries) {
      IndexEntry cur;
      if (index.Get(e.id, cur) && cur.pack == n) index.Erase(e.id);
    }
    return kind;
  }

  Status waitPending(const Context& ctx) {
    std::unique_lock lock(queueMu);
    while (pending > 0) {
      if (ctx.Done()) return ctx.Err();
      doneCv.wait_for(lock, std::chrono::milliseconds(20));
    }
    return Ok();
  }

  Result<ContentID> write(const Context& ctx, std::span<const uint8_t> data, ContentKind kind, bool force,
                          const ContentID* knownID, const std::span<const uint8_t>* sealedIn, uint8_t flagsIn,
                          uint32_t origLenIn) {
    if (opts.readOnly) return Fail(ErrReadOnly);
    if (closed) return Fail(ErrClosed);
    TAVIK_TRY(checkError());
    ContentID id = knownID ? *knownID : ContentID(keys.idHash.Sum(data));
    uint32_t origLen = sealedIn ? origLenIn : static_cast<uint32_t>(data.size());
    if (!force && index.Contains(id)) {
      stats.contentsDeduped++;
      stats.bytesDeduped += origLen;
      return id;
    }
    thread_local Bytes compressed;
    std::span<const uint8_t> payload;
    uint8_t flags;
    if (sealedIn) {
      payload = *sealedIn;
      flags = flagsIn;
    } else {
      flags = ChooseCompression(data, format.params.compressionLevel, compressed, payload);
    }
    size_t sealedLen = sealedIn ? payload.size() : payload.size() + kSealOverhead;
    OpenPack& op = open[static_cast<int>(kind)];
    uint32_t target = packTarget(kind);
    uint8_t* dst;
    {
      std::unique_lock lock(op.mu);
      op.idle.wait(lock, [&] { return !op.sealing; });
      // A content that doesn't fit the open pack's buffer closes it.
      if (op.num != kNoPack && op.buf->size + sealedLen + TrailerSize(op.entries.size() + 1) > op.buf->cap) {
        enqueue(sealLocked(lock, op, kind));
      }
      if (op.num == kNoPack) {
        // Other writers of this kind wait here too: there is no pack to fill.
        waitForRoom(ctx, kind);
        op.num = addPack(NewBlobID(packPrefix(kind)), kind, PackState::kOpen);
        // Room for the target, the largest content that may end the pack, and
        // the trailer of a pack of small contents.
        size_t cap = std::max<size_t>(target + (target >> 2), sealedLen + TrailerSize(1));
        op.buf = pool[static_cast<int>(kind)]->Get(cap);
      }
      PackEntry pe{id, static_cast<uint32_t>(op.buf->size), static_cast<uint32_t>(sealedLen), origLen, flags};
      IndexEntry e{op.num, pe.offset, pe.packedLength, pe.originalLength, pe.flags};
      if (force) {
        index.Assign(id, e);
      } else if (!index.TryInsert(id, e)) {
        lock.unlock();
        stats.contentsDeduped++;
        stats.bytesDeduped += origLen;
        return id;
      }
      dst = op.buf->buf.get() + op.buf->size;
      op.buf->size += sealedLen;
      op.entries.push_back(pe);
      op.writers++;
    }
    // Sealing (the expensive part) runs outside the lock, straight into the pack.
    if (sealedIn) {
      std::memcpy(dst, payload.data(), payload.size());
    } else {
      SealPayload(keys, id, flags, payload, dst);
    }
    {
      std::unique_lock lock(op.mu);
      if (--op.writers == 0) op.idle.notify_all();
      if (!op.sealing && op.num != kNoPack && op.buf->size >= target) enqueue(sealLocked(lock, op, kind));
    }
    stats.contentsWritten++;
    stats.bytesWritten += origLen;
    return id;
  }

  Status sealAndUploadAll(const Context& ctx) {
    for (int k = 0; k < 2; k++) {
      uint32_t n = kNoPack;
      {
        std::unique_lock lock(open[k].mu);
        open[k].idle.wait(lock, [&] { return !open[k].sealing; });
        if (open[k].num != kNoPack && !open[k].entries.empty()) {
          n = sealLocked(lock, open[k], static_cast<ContentKind>(k));
        }
      }
      if (n != kNoPack) enqueue(n);
    }
    return waitPending(ctx);
  }

  // Writes index blob(s) for `nums`; the last one names `supersede`.
  Result<std::vector<BlobID>> writeIndexes(const Context& ctx, const std::vector<IndexPack>& packsIn,
                                           const std::vector<BlobID>& supersede) {
    // Split large indexes so that one blob stays a few MiB.
    constexpr size_t kMaxEntriesPerBlob = 100000;
    std::vector<IndexBlob> blobs(1);
    size_t count = 0;
    for (const auto& p : packsIn) {
      if (count > 0 && count + p.entries.size() > kMaxEntriesPerBlob) {
        blobs.emplace_back();
        count = 0;
      }
      blobs.back().packs.push_back(p);
      count += p.entries.size();
    }
    blobs.back().superseded = supersede;
    std::vector<BlobID> ids;
    for (auto& b : blobs) {
      b.created = std::chrono::system_clock::now();
      BlobID id = NewBlobID(kIndexPrefix);
      Bytes enc = EncodeIndexBlob(keys, format.repositoryID, id, b);
      auto st = storage->PutBlob(ctx, id, enc);
      if (!st) return Fail(Wrap(st.error(), fmt::format("write index {}", id)));
      stats.bytesUploaded += enc.size();
      cache.Put(id, enc);
      ids.push_back(id);
    }
    std::lock_guard lock(indexesMu);
    for (const auto& id : ids) loadedIndexes.insert(id);
    return ids;
  }

  Status flush(const Context& ctx) {
    if (opts.readOnly) return Ok();
    std::lock_guard flushLock(flushMu);
    TAVIK_TRY(sealAndUploadAll(ctx));
    TAVIK_TRY(takeError());
    std::vector<uint32_t> nums;
    std::vector<IndexPack> ip;
    {
      std::shared_lock lock(packsMu);
      nums = unindexed;
      for (uint32_t n : nums) ip.push_back(IndexPack{packs[n].id, packs[n].kind, packs[n].entries});
    }
    if (nums.empty()) return Ok();
    TAVIK_TRY(writeIndexes(ctx, ip, {}));
    std::unique_lock lock(packsMu);
    for (uint32_t n : nums) {
      packs[n].state = PackState::kIndexed;
      packs[n].entries.clear();
      packs[n].entries.shrink_to_fit();
    }
    std::erase_if(unindexed,
                  [&](uint32_t n) { return std::find(nums.begin(), nums.end(), n) != nums.end(); });
    return Ok();
  }

  // ---- reading

  // Fetches a metadata pack into the cache (once, however many readers ask).
  Status fetchToCache(const Context& ctx, const BlobID& id) {
    {
      std::unique_lock lock(fetchMu);
      fetchCv.wait(lock, [&] { return !fetching.contains(id); });
      if (cache.Has(id)) return Ok();
      fetching.insert(id);
    }
    Bytes b;
    stats.storageReads++;
    auto st = storage->GetBlob(ctx, id, 0, -1, b);
    if (st) {
      stats.storageBytesRead += b.size();
      cache.Put(id, b);
    }
    {
      std::lock_guard lock(fetchMu);
      fetching.erase(id);
    }
    fetchCv.notify_all();
    return st;
  }

  // The sealed bytes of one content; `fromCache` tells where they came from.
  Status readSealed(const Context& ctx, const IndexEntry& e, Bytes& out, bool& fromCache, bool skipCache) {
    fromCache = false;
    ContentKind kind;
    BlobID id;
    {
      std::shared_lock lock(packsMu);
      const PackRecord& r = packs[e.pack];
      kind = r.kind;
      id = r.id;
      if (r.state == PackState::kSealed && r.data) {
        auto sl = r.data->Slice(e.offset, e.packedLength);
        out.assign(sl.begin(), sl.end());
        return Ok();
      }
      if (r.state == PackState::kDropped)
        return Fail(Wrap(ErrContentNotFound, fmt::format("pack {} was not stored", id)));
    }
    {
      OpenPack& op = open[static_cast<int>(kind)];
      std::unique_lock lock(op.mu);
      // A content may be indexed while its writer still seals it: wait for
      // the pack's writers to finish.
      op.idle.wait(lock, [&] { return op.num != e.pack || op.writers == 0; });
      if (op.num == e.pack) {
        auto sl = op.buf->Slice(e.offset, e.packedLength);
        out.assign(sl.begin(), sl.end());
        return Ok();
      }
    }
    {
      // Sealed between the two looks above.
      std::shared_lock lock(packsMu);
      const PackRecord& r = packs[e.pack];
      if (r.state == PackState::kSealed && r.data) {
        auto sl = r.data->Slice(e.offset, e.packedLength);
        out.assign(sl.begin(), sl.end());
        return Ok();
      }
    }
    if (kind == ContentKind::kMetadata && !skipCache) {
      if (cache.GetRange(id, e.offset, e.packedLength, out)) {
        stats.cacheHits++;
        fromCache = true;
        return Ok();
      }
      auto st = fetchToCache(ctx, id);
      if (!st) return Fail(Wrap(st.error(), fmt::format("read pack {}", id)));
      if (cache.GetRange(id, e.offset, e.packedLength, out)) {
        fromCache = true;
        return Ok();
      }
      // Too big for the cache or the pack is shorter than indexed: read directly.
    }
    stats.storageReads++;
    auto st = storage->GetBlob(ctx, id, e.offset, e.packedLength, out);
    if (!st) {
      if (st.error().Is(ErrInvalidOffsetOrLength)) {
        return Fail(Wrap(ErrCorruptPack, fmt::format("pack {} is shorter than its index says", id)));
      }
      return Fail(Wrap(st.error(), fmt::format("read pack {}", id)));
    }
    stats.storageBytesRead += out.size();
    return Ok();
  }

  Result<Bytes> read(const Context& ctx, const ContentID& id) {
    IndexEntry e;
    if (!index.Get(id, e)) return Fail(Wrap(ErrContentNotFound, id.String()));
    Bytes sealed;
    bool fromCache = false;
    TAVIK_TRY(readSealed(ctx, e, sealed, fromCache, false));
    auto r = OpenContent(keys, id, e.flags, e.originalLength, sealed, opts.verifyOnRead);
    if (!r && fromCache) {
      // A damaged cache file: drop it and read from the storage.
      cache.Remove(packID(e.pack));
      TAVIK_TRY(readSealed(ctx, e, sealed, fromCache, true));
      r = OpenContent(keys, id, e.flags, e.originalLength, sealed, opts.verifyOnRead);
    }
    if (r) {
      stats.contentsRead++;
      stats.bytesRead += r->size();
    }
    return r;
  }

  // ---- index loading

  using PackLengths = std::unordered_map<BlobID, int64_t>;

  Result<PackLengths> listPackLengths(const Context& ctx) {
    PackLengths lengths;
    for (char pre : {kDataPackPrefix, kMetadataPackPrefix}) {
      TAVIK_TRY_WRAP(storage->ListBlobs(ctx, std::string(1, pre),
                                        [&](const BlobMetadata& m) -> Status {
                                          lengths[m.id] = m.length;
                                          return Ok();
                                        }),
                     "list packs");
    }
    return lengths;
  }

  void notePackProblem(const BlobID& pack, bool missing, uint64_t count) {
    std::lock_guard lock(indexesMu);
    auto& p = packProblems[pack];
    p.first = missing;
    p.second += count;
  }

  // Reads the index blobs not loaded yet and merges them. With `lengths` (the
  // packs in the storage), entries of missing or too short packs are left out
  // and recorded, so that they can't hide a good entry for the same content
  // in another index.
  Status loadIndexes(const Context& ctx, const PackLengths* lengths) {
    TAVIK_ASSIGN_WRAP(auto metas, ListAllBlobs(ctx, *storage, std::string(1, kIndexPrefix)), "list indexes");
    std::unordered_set<BlobID> present;
    std::vector<BlobMetadata> todo;
    {
      std::lock_guard lock(indexesMu);
      for (const auto& m : metas) {
        present.insert(m.id);
        if (!loadedIndexes.contains(m.id) && !supersededIndexes.contains(m.id) &&
            !unreadableIndexes.contains(m.id) && !foreignIndexes.contains(m.id)) {
          todo.push_back(m);
        }
      }
    }
    std::vector<std::pair<BlobID, IndexBlob>> decoded;
    for (const auto& m : todo) {
      TAVIK_TRY(ctx.Err());
      std::optional<IndexBlob> ib;
      if (auto c = cache.Get(m.id); c && static_cast<int64_t>(c->size()) == m.length) {
        auto d = DecodeIndexBlob(keys, format.repositoryID, m.id, *c);
        if (d) {
          stats.cacheHits++;
          ib = std::move(*d);
        } else {
          cache.Remove(m.id);
        }
      }
      if (!ib) {
        Bytes b;
        stats.storageReads++;
        auto st = storage->GetBlob(ctx, m.id, 0, -1, b);
        if (!st) {
          if (st.error().Is(ErrBlobNotFound)) continue;  // removed by a compaction meanwhile
          return Fail(Wrap(st.error(), fmt::format("read index {}", m.id)));
        }
        stats.storageBytesRead += b.size();
        auto d = DecodeIndexBlob(keys, format.repositoryID, m.id, b);
        if (!d && d.error().Is(ErrForeignBlob)) {
          std::lock_guard lock(indexesMu);
          if (foreignIndexes.insert(m.id).second)
            opts.log.Info("index blob of another repository ignored", {{"index", m.id}});
          continue;
        }
        if (!d) {
          opts.log.Warn("unreadable index blob", {{"index", m.id}, {"err", d.error()}});
          std::lock_guard lock(indexesMu);
          unreadableIndexes.emplace(m.id, d.error());
          continue;
        }
        cache.Put(m.id, b);
        ib = std::move(*d);
      }
      decoded.emplace_back(m.id, std::move(*ib));
    }
    std::sort(decoded.begin(), decoded.end(),
              [](const auto& a, const auto& b) { return a.second.created < b.second.created; });
    std::unordered_set<BlobID> superseded;
    for (const auto& [id, ib] : decoded) {
      for (const auto& s : ib.superseded) superseded.insert(s);
    }
    {
      std::lock_guard lock(indexesMu);
      for (const auto& s : superseded) {
        supersededIndexes.insert(s);
        loadedIndexes.erase(s);
      }
      for (const auto& [id, ib] : decoded) {
        if (!superseded.contains(id)) loadedIndexes.insert(id);
      }
      std::erase_if(unreadableIndexes, [&](const auto& kv) { return !present.contains(kv.first); });
    }
    for (const auto& [id, ib] : decoded) {
      if (superseded.contains(id)) continue;
      for (const auto& p : ib.packs) {
        int64_t len = -1;
        if (lengths) {
          auto it = lengths->find(p.id);
          if (it == lengths->end()) {
            notePackProblem(p.id, true, p.entries.size());
            continue;
          }
          len = it->second;
        }
        uint32_t n = addPack(p.id, p.kind, PackState::kIndexed);
        uint64_t tooShort = 0;
        for (const auto& e : p.entries) {
          if (len >= 0 && uint64_t{e.offset} + e.packedLength > static_cast<uint64_t>(len)) {
            tooShort++;
            continue;
          }
          IndexEntry cur;
          if (index.Get(e.id, cur) && cur.pack != n) {
            std::shared_lock lock(packsMu);
            // Contents written in this session stay where they are.
            if (packs[cur.pack].state != PackState::kIndexed) continue;
          }
          index.Assign(e.id, IndexEntry{n, e.offset, e.packedLength, e.originalLength, e.flags});
        }
        if (tooShort) notePackProblem(p.id, false, tooShort);
      }
    }
    cache.RetainOnly(kIndexPrefix, present);
    return Ok();
  }

  // Drops entries (of indexes loaded earlier) whose pack is missing or too short.
  void dropMissing(const PackLengths& lengths) {
    std::vector<int64_t> lens;
    {
      std::shared_lock lock(packsMu);
      lens.assign(packs.size(), -2);  // -2: not an indexed pack, -1: missing
      for (size_t n = 0; n < packs.size(); n++) {
        if (packs[n].state != PackState::kIndexed) continue;
        auto it = lengths.find(packs[n].id);
        lens[n] = it == lengths.end() ? -1 : it->second;
      }
    }
    std::map<uint32_t, std::pair<bool, uint64_t>> dropped;
    index.EraseIf([&](const ContentID&, const IndexEntry& e) {
      if (e.pack >= lens.size() || lens[e.pack] == -2) return false;
      if (lens[e.pack] == -1 || uint64_t{e.offset} + e.packedLength > static_cast<uint64_t>(lens[e.pack])) {
        auto& d = dropped[e.pack];
        d.first = lens[e.pack] == -1;
        d.second++;
        return true;
      }
      return false;
    });
    for (auto& [n, d] : dropped) notePackProblem(packID(n), d.first, d.second);
    std::unordered_set<BlobID> metaPacks;
    for (const auto& [id, len] : lengths) {
      if (id[0] == kMetadataPackPrefix) metaPacks.insert(id);
    }
    cache.RetainOnly(kMetadataPackPrefix, metaPacks);
  }

  Status load(const Context& ctx, bool check) {
    if (!check) return loadIndexes(ctx, nullptr);
    TAVIK_ASSIGN(auto lengths, listPackLengths(ctx));
    TAVIK_TRY(loadIndexes(ctx, &lengths));
    dropMissing(lengths);
    std::lock_guard lock(indexesMu);
    for (const auto& [id, p] : packProblems) {
      if (!loggedPackProblems.insert(id).second) continue;
      opts.log.Warn(p.first ? "indexed pack is missing" : "indexed pack is truncated",
                    {{"pack", id}, {"contents", p.second}});
    }
    return Ok();
  }

  // Everything found wrong at loading, one error per index blob or pack.
  std::vector<Error> loadProblems() {
    std::lock_guard lock(indexesMu);
    std::vector<Error> out;
    for (const auto& [id, e] : unreadableIndexes) out.push_back(e);
    for (const auto& [id, p] : packProblems) {
      out.push_back(
          p.first ? Errorf("pack {} listed in the index is missing ({} contents forgotten)", id, p.second)
                  : Errorf("pack {} is shorter than its index says ({} contents forgotten)", id, p.second));
    }
    return out;
  }

  std::vector<BlobID> loadedIndexList() {
    std::lock_guard lock(indexesMu);
    return {loadedIndexes.begin(), loadedIndexes.end()};
  }

  // Every indexed content grouped by pack number.
  std::map<uint32_t, std::vector<PackEntry>> entriesByPack() {
    std::map<uint32_t, std::vector<PackEntry>> by;
    index.ForEach([&](const ContentID& id, const IndexEntry& e) {
      by[e.pack].push_back(PackEntry{id, e.offset, e.packedLength, e.originalLength, e.flags});
    });
    for (auto& [n, v] : by) {
      std::sort(v.begin(), v.end(),
                [](const PackEntry& a, const PackEntry& b) { return a.offset < b.offset; });
    }
    return by;
  }

  // One index of everything in memory, superseding every index loaded so far;
  // then the superseded blobs are deleted.
  Result<uint64_t> compact(const Context& ctx) {
    auto by = entriesByPack();
    std::vector<IndexPack> ip;
    {
      std::shared_lock lock(packsMu);
      for (auto& [n, v] : by) ip.push_back(IndexPack{packs[n].id, packs[n].kind, std::move(v)});
    }
    std::vector<BlobID> old = loadedIndexList();
    std::vector<BlobID> oldSup;
    {
      std::lock_guard lock(indexesMu);
      oldSup.assign(supersededIndexes.begin(), supersededIndexes.end());
    }
    TAVIK_ASSIGN(auto written, writeIndexes(ctx, ip, old));
    {
      std::lock_guard lock(indexesMu);
      for (const auto& id : old) {
        loadedIndexes.erase(id);
        supersededIndexes.insert(id);
      }
    }
    uint64_t deleted = 0;
    for (const auto& id : old) {
      auto st = storage->DeleteBlob(ctx, id);
      if (!st && !st.error().Is(ErrBlobNotFound))
        return Fail(Wrap(st.error(), fmt::format("delete index {}", id)));
      cache.Remove(id);
      deleted++;
    }
    // Superseded blobs left by an interrupted compaction, and index blobs of
    // an earlier repository on this storage (useless without its format blob).
    {
      std::lock_guard lock(indexesMu);
      oldSup.insert(oldSup.end(), foreignIndexes.begin(), foreignIndexes.end());
      foreignIndexes.clear();
    }
    for (const auto& id : oldSup) {
      auto st = storage->DeleteBlob(ctx, id);
      if (!st && !st.error().Is(ErrBlobNotFound))
        return Fail(Wrap(st.error(), fmt::format("delete index {}", id)));
    }
    return deleted;
  }

  // A pack's own list of contents, in two range reads.
  Result<PackTrailer> readTrailer(const Context& ctx, const BlobID& id, uint64_t length) {
    if (length < kPackFooterSize) return Fail(Wrap(ErrCorruptPack, fmt::format("pack {}: too short", id)));
    Bytes foot, sealed;
    stats.storageReads += 2;
    TAVIK_TRY_WRAP(
        storage->GetBlob(ctx, id, static_cast<int64_t>(length - kPackFooterSize), kPackFooterSize, foot),
        fmt::format("read pack {}", id));
    TAVIK_ASSIGN(uint32_t len, PackTrailerLength(id, foot, length));
    uint64_t dataEnd = length - kPackFooterSize - len;
    TAVIK_TRY_WRAP(storage->GetBlob(ctx, id, static_cast<int64_t>(dataEnd), len, sealed),
                   fmt::format("read pack {}", id));
    return DecodePackTrailer(keys, id, sealed, dataEnd);
  }

  Status manifestName(std::string_view prefix, std::string_view name, BlobID& out) const {
    bool okPrefix = !prefix.empty() &&
                    std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= 'a' && c <= 'z'; }) &&
                    prefix[0] != kDataPackPrefix && prefix[0] != kMetadataPackPrefix &&
                    prefix[0] != kIndexPrefix;
    if (!okPrefix) return Fail(Errorf("invalid manifest prefix {}", Quote(prefix)));
    out = std::string(prefix) + std::string(name);
    if (name.empty() || !ValidBlobID(out) || std::string_view(out).starts_with(kFormatBlobID.substr(0, 6))) {
      return Fail(Errorf("invalid manifest name {}", Quote(name)));
    }
    return Ok();
  }

  // Manifest blob: header (kBlobHeaderSize) || flags || sealed payload, the
  // ID, header and flags as associated data.
  static Bytes manifestAAD(std::string_view id, std::span<const uint8_t> headerAndFlags) {
    std::string s = "manifest ";
    s += id;
    Bytes b(s.begin(), s.end());
    b.insert(b.end(), headerAndFlags.begin(), headerAndFlags.end());
    return b;
  }
};

ContentManager::ContentManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ContentManager::~ContentManager() = default;

Result<std::unique_ptr<ContentManager>> ContentManager::Open(const Context& ctx,
                                                             std::shared_ptr<BlobStorage> storage,
                                                             const Format& format, ContentOptions opts) {
  if (!storage) return Fail("open contents: no storage");
  if (!format.keys) return Fail("open contents: format without keys");
  bool check = opts.checkPacksOnOpen;
  auto impl = std::make_unique<Impl>(std::move(storage), format, std::move(opts));
  TAVIK_TRY_WRAP(impl->load(ctx, check), "load indexes");
  return std::unique_ptr<ContentManager>(new ContentManager(std::move(impl)));
}

Result<ContentID> ContentManager::Write(const Context& ctx, std::span<const uint8_t> data, ContentKind kind) {
  if (data.size() > kMaxContentSize) return Fail(Errorf("content of {} bytes is too large", data.size()));
  if (kind != ContentKind::kData && kind != ContentKind::kMetadata) return Fail("invalid content kind");
  return impl_->write(ctx, data, kind, false, nullptr, nullptr, 0, 0);
}

ContentID ContentManager::ComputeID(std::span<const uint8_t> data) const {
  return ContentID(impl_->keys.idHash.Sum(data));
}

Result<Bytes> ContentManager::Read(const Context& ctx, const ContentID& id) {
  if (impl_->closed) return Fail(ErrClosed);
  return impl_->read(ctx, id);
}

Status ContentManager::ReadMany(const Context& ctx, std::span<const ContentID> ids,
                                const std::function<Status(const ContentID&, Result<Bytes>)>& cb) {
  if (impl_->closed) return Fail(ErrClosed);
  auto& im = *impl_;
  // Group stored data contents by pack; everything else is read one by one
  // (in memory, or metadata through the cache).
  std::map<uint32_t, std::vector<std::pair<ContentID, IndexEntry>>> byPack;
  std::vector<ContentID> single;
  for (const auto& id : ids) {
    IndexEntry e;
    if (!im.index.Get(id, e)) {
      TAVIK_TRY(cb(id, Fail(Wrap(ErrContentNotFound, id.String()))));
      continue;
    }
    bool ranged;
    {
      std::shared_lock lock(im.packsMu);
      const auto& r = im.packs[e.pack];
      ranged =
          r.kind == ContentKind::kData && (r.state == PackState::kIndexed || r.state == PackState::kStored);
    }
    if (ranged) {
      byPack[e.pack].emplace_back(id, e);
    } else {
      single.push_back(id);
    }
  }
  for (const auto& id : single) {
    TAVIK_TRY(ctx.Err());
    TAVIK_TRY(cb(id, im.read(ctx, id)));
  }
  // Ranges of data packs, each one GetBlob; up to kReadThreads run at once
  // (the storage may be a peer across a network: keep several requests in
  // flight) and their contents are decoded where they were read.
  struct Range {
    BlobID pack;
    uint64_t start = 0, end = 0;
    std::span<const std::pair<ContentID, IndexEntry>> items;
  };
  std::vector<Range> ranges;
  for (auto& [n, list] : byPack) {
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a.second.offset < b.second.offset; });
    BlobID pid = im.packID(n);
    size_t i = 0;
    while (i < list.size()) {
      uint64_t start = list[i].second.offset;
      uint64_t end = start + list[i].second.packedLength;
      size_t j = i + 1;
      while (j < list.size()) {
        uint64_t o = list[j].second.offset, e = o + list[j].second.packedLength;
        if (o > end + kMaxGap || std::max(end, e) - start > kMaxRange) break;
        end = std::max(end, e);
        j++;
      }
      ranges.push_back(Range{pid, start, end, std::span(list).subspan(i, j - i)});
      i = j;
    }
  }
  std::atomic<size_t> next{0};
  std::mutex errMu;
  std::optional<Error> firstErr;
  std::atomic<bool> stop{false};
  auto fail = [&](Error e) {
    std::lock_guard lock(errMu);
    if (!firstErr) firstErr = std::move(e);
    stop = true;
  };
  auto work = [&] {
    Bytes buf;
    for (size_t r; !stop && (r = next++) < ranges.size();) {
      if (ctx.Done()) {
        fail(ctx.Cause());
        return;
      }
      const Range& rg = ranges[r];
      im.stats.storageReads++;
      auto st = im.storage->GetBlob(ctx, rg.pack, static_cast<int64_t>(rg.start),
                                    static_cast<int64_t>(rg.end - rg.start), buf);
      if (!st) {
        Error err = st.error().Is(ErrInvalidOffsetOrLength)
                        ? Wrap(ErrCorruptPack, fmt::format("pack {} is shorter than its index says", rg.pack))
                        : Wrap(st.error(), fmt::format("read pack {}", rg.pack));
        for (const auto& it : rg.items) {
          if (auto c = cb(it.first, Fail(err)); !c) return fail(c.error());
        }
        continue;
      }
      im.stats.storageBytesRead += buf.size();
      for (const auto& [id, e] : rg.items) {
        auto sealed = std::span<const uint8_t>(buf).subspan(e.offset - rg.start, e.packedLength);
        auto r2 = OpenContent(im.keys, id, e.flags, e.originalLength, sealed, im.opts.verifyOnRead);
        if (r2) {
          im.stats.contentsRead++;
          im.stats.bytesRead += r2->size();
        }
        if (auto c = cb(id, std::move(r2)); !c) return fail(c.error());
      }
    }
  };
  constexpr size_t kReadThreads = 4;
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < std::min(kReadThreads, ranges.size()); t++) helpers.emplace_back(work);
  work();
  for (auto& h : helpers) h.join();
  if (firstErr) return Fail(*firstErr);
  return Ok();
}

bool ContentManager::Has(const ContentID& id) const { return impl_->index.Contains(id); }

Result<ContentInfo> ContentManager::Info(const ContentID& id) const {
  IndexEntry e;
  if (!impl_->index.Get(id, e)) return Fail(Wrap(ErrContentNotFound, id.String()));
  std::shared_lock lock(impl_->packsMu);
  const auto& r = impl_->packs[e.pack];
  return ContentInfo{
      id, r.kind, r.id, e.offset, e.packedLength, e.originalLength, (e.flags & kFlagCompressed) != 0};
}

Status ContentManager::Flush(const Context& ctx) {
  if (impl_->closed) return Fail(ErrClosed);
  return impl_->flush(ctx);
}

Status ContentManager::Close(const Context& ctx) {
  if (impl_->closed) return Ok();
  auto st = impl_->flush(ctx);
  impl_->closed = true;
  impl_->stop();
  return st;
}

ContentStats ContentManager::Stats() const {
  const auto& s = impl_->stats;
  return ContentStats{s.contentsWritten, s.bytesWritten,     s.contentsDeduped, s.bytesDeduped,
                      s.packsUploaded,   s.bytesUploaded,    s.contentsRead,    s.bytesRead,
                      s.storageReads,    s.storageBytesRead, s.cacheHits};
}

const Format& ContentManager::RepositoryFormat() const { return impl_->format; }
BlobStorage& ContentManager::Storage() const { return *impl_->storage; }

Status ContentManager::PutManifest(const Context& ctx, std::string_view prefix, std::string_view name,
                                   std::span<const uint8_t> data) {
  auto& im = *impl_;
  if (im.opts.readOnly) return Fail(ErrReadOnly);
  if (im.closed) return Fail(ErrClosed);
  if (data.size() > kMaxManifestSize) return Fail("manifest too large");
  BlobID id;
  TAVIK_TRY(im.manifestName(prefix, name, id));
  uint8_t flags = 0;
  Bytes compressed;
  std::span<const uint8_t> payload = data;
  if (im.format.params.compressionLevel > 0 && data.size() >= 64) {
    compressed = CompressBytes(data, im.format.params.compressionLevel);
    if (!compressed.empty() && compressed.size() < data.size()) {
      payload = compressed;
      flags = kFlagCompressed;
    }
  }
  Bytes blob = BlobHeader("TVKM", im.format.repositoryID);
  blob.push_back(flags);
  size_t at = blob.size();
  blob.resize(at + payload.size() + kSealOverhead);
  Seal(im.keys.blobKey, Impl::manifestAAD(id, std::span(blob).first(at)), payload, blob.data() + at);
  TAVIK_TRY_WRAP(im.storage->PutBlob(ctx, id, blob), fmt::format("write manifest {}", id));
  im.stats.bytesUploaded += blob.size();
  return Ok();
}

Result<Bytes> ContentManager::GetManifest(const Context& ctx, std::string_view prefix,
                                          std::string_view name) {
  auto& im = *impl_;
  BlobID id;
  TAVIK_TRY(im.manifestName(prefix, name, id));
  Bytes blob;
  im.stats.storageReads++;
  auto st = im.storage->GetBlob(ctx, id, 0, -1, blob);
  if (!st) {
    if (st.error().Is(ErrBlobNotFound)) return Fail(Wrap(ErrManifestNotFound, id));
    return Fail(Wrap(st.error(), fmt::format("read manifest {}", id)));
  }
  im.stats.storageBytesRead += blob.size();
  auto bad = [&](std::string_view why) {
    return Fail(Wrap(ErrCorruptManifest, fmt::format("manifest {}: {}", id, why)));
  };
  if (blob.size() < kBlobHeaderSize + 1 + kSealOverhead) return bad("truncated");
  if (auto h = CheckBlobHeader(blob, "TVKM", im.format.repositoryID, id, ErrCorruptManifest); !h) {
    // Another repository's manifest counts as absent.
    if (h.error().Is(ErrForeignBlob))
      return Fail(Error::Wrapped(
          fmt::format("manifest {}: {}: {}", id, ErrManifestNotFound.Message(), ErrForeignBlob.Message()),
          ErrManifestNotFound));
    return Fail(h.error());
  }
  uint8_t flags = blob[kBlobHeaderSize];
  if ((flags & ~kFlagCompressed) != 0) return bad("unknown flags");
  auto plain = OpenBytes(im.keys.blobKey, Impl::manifestAAD(id, std::span(blob).first(kBlobHeaderSize + 1)),
                         std::span<const uint8_t>(blob).subspan(kBlobHeaderSize + 1));
  if (!plain) return bad("authentication failed");
  if (!(flags & kFlagCompressed)) return std::move(*plain);
  auto d = DecompressBytes(*plain, kMaxManifestSize);
  if (!d) return bad(d.error().Message());
  return std::move(*d);
}

Result<std::vector<ManifestInfo>> ContentManager::ListManifests(const Context& ctx, std::string_view prefix) {
  auto& im = *impl_;
  BlobID probe;
  TAVIK_TRY(im.manifestName(prefix, "x", probe));
  std::vector<ManifestInfo> out;
  TAVIK_TRY(im.storage->ListBlobs(ctx, prefix, [&](const BlobMetadata& m) -> Status {
    if (m.id.size() > prefix.size())
      out.push_back(ManifestInfo{m.id.substr(prefix.size()), m.length, m.modTime});
    return Ok();
  }));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

Status ContentManager::DeleteManifest(const Context& ctx, std::string_view prefix, std::string_view name) {
  auto& im = *impl_;
  if (im.opts.readOnly) return Fail(ErrReadOnly);
  BlobID id;
  TAVIK_TRY(im.manifestName(prefix, name, id));
  auto st = im.storage->DeleteBlob(ctx, id);
  if (!st && !st.error().Is(ErrBlobNotFound))
    return Fail(Wrap(st.error(), fmt::format("delete manifest {}", id)));
  return Ok();
}

Result<std::vector<PackInfo>> ContentManager::ListPacks(const Context& ctx) {
  auto& im = *impl_;
  std::map<BlobID, PackInfo> out;
  for (char pre : {kDataPackPrefix, kMetadataPackPrefix}) {
    TAVIK_TRY_WRAP(im.storage->ListBlobs(ctx, std::string(1, pre),
                                         [&](const BlobMetadata& m) -> Status {
                                           PackInfo& p = out[m.id];
                                           p.id = m.id;
                                           p.kind = pre == kDataPackPrefix ? ContentKind::kData
                                                                           : ContentKind::kMetadata;
                                           p.length = m.length;
                                           p.modTime = m.modTime;
                                           return Ok();
                                         }),
                   "list packs");
  }
  auto by = im.entriesByPack();
  std::shared_lock lock(im.packsMu);
  for (auto& [n, v] : by) {
    const auto& r = im.packs[n];
    if (r.state == PackState::kOpen || r.state == PackState::kSealed) continue;
    auto it = out.find(r.id);
    if (it == out.end()) {
      PackInfo p;
      p.id = r.id;
      p.kind = r.kind;
      p.length = -1;
      it = out.emplace(r.id, std::move(p)).first;
    }
    for (const auto& e : v) {
      it->second.contents.push_back(ContentInfo{e.id, r.kind, r.id, e.offset, e.packedLength,
                                                e.originalLength, (e.flags & kFlagCompressed) != 0});
    }
  }
  std::vector<PackInfo> list;
  list.reserve(out.size());
  for (auto& [id, p] : out) list.push_back(std::move(p));
  return list;
}

Status ContentManager::CompactIndexes(const Context& ctx) {
  auto& im = *impl_;
  if (im.opts.readOnly) return Fail(ErrReadOnly);
  TAVIK_TRY(Flush(ctx));
  std::lock_guard lock(im.flushMu);
  TAVIK_TRY_WRAP(im.compact(ctx), "compact indexes");
  return Ok();
}

Status ContentManager::Refresh(const Context& ctx) {
  TAVIK_TRY_WRAP(impl_->load(ctx, impl_->opts.checkPacksOnOpen), "load indexes");
  return Ok();
}

Result<GCResult> ContentManager::CollectGarbage(const Context& ctx, const ContentIDSet& live,
                                                const GCOptions& gopts) {
  auto& im = *impl_;
  if (im.opts.readOnly) return Fail(ErrReadOnly);
  TAVIK_TRY(Flush(ctx));
  TAVIK_TRY(Refresh(ctx));
  {
    std::lock_guard lock(im.indexesMu);
    // An unreadable index may list contents that are still needed: deleting
    // "unreferenced" packs now could destroy them.
    if (!im.unreadableIndexes.empty()) {
      return Fail(Wrap(im.unreadableIndexes.begin()->second, "garbage collection refused"));
    }
  }
  TAVIK_ASSIGN(auto packs, ListPacks(ctx));
  Time cutoff = std::chrono::system_clock::now() - gopts.minPackAge;
  GCResult res;
  std::vector<const PackInfo*> rewrite, remove, orphans;
  for (const auto& p : packs) {
    if (p.length < 0) continue;  // indexed but missing: nothing to delete
    bool old = p.modTime <= cutoff;
    if (p.contents.empty()) {
      if (old) orphans.push_back(&p);
      continue;
    }
    if (!old) continue;
    uint64_t total = 0, dead = 0;
    size_t liveCount = 0;
    for (const auto& c : p.contents) {
      total += c.packedLength;
      if (live.contains(c.id)) {
        liveCount++;
      } else {
        dead += c.packedLength;
      }
    }
    if (liveCount == 0) {
      remove.push_back(&p);
    } else if (static_cast<double>(dead) >= gopts.rewriteThreshold * static_cast<double>(total) && dead > 0) {
      rewrite.push_back(&p);
    }
  }
  // Unreferenced packs that hold live contents (their index blob was lost) are
  // indexed again instead of deleted; their trailers tell what they hold.
  std::vector<const PackInfo*> orphansToDelete;
  for (auto* p : orphans) {
    TAVIK_TRY(ctx.Err());
    auto t = im.readTrailer(ctx, p->id, static_cast<uint64_t>(p->length));
    if (!t) {
      if (!t.error().Is(ErrCorruptPack)) return Fail(t.error());
      orphansToDelete.push_back(p);
      continue;
    }
    ContentKind kind = p->id[0] == kDataPackPrefix ? ContentKind::kData : ContentKind::kMetadata;
    bool needed =
        t->kind == kind && std::any_of(t->entries.begin(), t->entries.end(), [&](const PackEntry& e) {
          return live.contains(e.id) && !im.index.Contains(e.id);
        });
    if (!needed) {
      orphansToDelete.push_back(p);
      continue;
    }
    res.packsRecovered++;
    if (gopts.dryRun) continue;
    uint32_t n = im.addPack(p->id, kind, PackState::kStored);
    for (const auto& e : t->entries) {
      im.index.TryInsert(e.id, IndexEntry{n, e.offset, e.packedLength, e.originalLength, e.flags});
    }
    std::unique_lock lock(im.packsMu);
    im.packs[n].entries = t->entries;
    im.unindexed.push_back(n);
  }
  orphans = std::move(orphansToDelete);
  for (auto* p : remove) {
    res.contentsDropped += p->contents.size();
    res.bytesFreed += static_cast<uint64_t>(p->length);
  }
  for (auto* p : orphans) res.bytesFreed += static_cast<uint64_t>(p->length);
  res.packsDeleted = remove.size();
  res.unreferencedPacksDeleted = orphans.size();
  res.packsRewritten = rewrite.size();
  if (gopts.dryRun) {
    for (auto* p : rewrite) {
      for (const auto& c : p->contents) {
        if (!live.contains(c.id)) res.contentsDropped++;
      }
    }
    return res;
  }

  // 1. Copy the live contents of packs to rewrite into new packs. Sealed
  //    contents are bound to their ID, not to their pack, so they are copied
  //    as they are.
  Bytes blob;
  for (auto* p : rewrite) {
    TAVIK_TRY(ctx.Err());
    im.stats.storageReads++;
    TAVIK_TRY_WRAP(im.storage->GetBlob(ctx, p->id, 0, -1, blob), fmt::format("read pack {}", p->id));
    im.stats.storageBytesRead += blob.size();
    for (const auto& c : p->contents) {
      if (!live.contains(c.id)) {
        res.contentsDropped++;
        continue;
      }
      if (uint64_t{c.offset} + c.packedLength > blob.size()) {
        return Fail(Wrap(ErrCorruptPack, fmt::format("pack {} is shorter than its index says", p->id)));
      }
      auto sealed = std::span<const uint8_t>(blob).subspan(c.offset, c.packedLength);
      uint8_t flags = c.compressed ? kFlagCompressed : 0;
      // Check before copying: a damaged content must not be spread further.
      TAVIK_TRY(OpenContent(im.keys, c.id, flags, c.originalLength, sealed, false));
      TAVIK_TRY(im.write(ctx, {}, p->kind, true, &c.id, &sealed, flags, c.originalLength));
    }
    res.bytesFreed += static_cast<uint64_t>(p->length);
  }
  // 2. Store the new packs and index them.
  TAVIK_TRY(Flush(ctx));
  // 3. Forget the contents of deleted and rewritten packs (the live ones of
  //    rewritten packs point to their new packs now), then write one compact
  //    index that supersedes all others and delete those.
  std::unordered_set<BlobID> gone;
  for (auto* p : remove) gone.insert(p->id);
  for (auto* p : rewrite) gone.insert(p->id);
  std::vector<uint8_t> goneNum;
  {
    std::unique_lock lock(im.packsMu);
    goneNum.assign(im.packs.size(), 0);
    for (size_t n = 0; n < im.packs.size(); n++) {
      if (gone.contains(im.packs[n].id)) goneNum[n] = 1;
    }
  }
  im.index.EraseIf(
      [&](const ContentID&, const IndexEntry& e) { return e.pack < goneNum.size() && goneNum[e.pack]; });
  {
    std::lock_guard lock(im.flushMu);
    TAVIK_ASSIGN_WRAP(res.indexesCompacted, im.compact(ctx), "compact indexes");
  }
  // 4. Only now delete packs: no index in effect names them any more.
  auto del = [&](const BlobID& id) -> Status {
    auto st = im.storage->DeleteBlob(ctx, id);
    if (!st && !st.error().Is(ErrBlobNotFound))
      return Fail(Wrap(st.error(), fmt::format("delete pack {}", id)));
    im.cache.Remove(id);
    return Ok();
  };
  for (auto* p : remove) TAVIK_TRY(del(p->id));
  for (auto* p : rewrite) TAVIK_TRY(del(p->id));
  for (auto* p : orphans) TAVIK_TRY(del(p->id));
  {
    std::unique_lock lock(im.packsMu);
    for (size_t n = 0; n < goneNum.size(); n++) {
      if (goneNum[n]) im.packs[n].state = PackState::kDropped;
    }
  }
  return res;
}

Result<VerifyResult> ContentManager::Verify(const Context& ctx, const VerifyOptions& vopts) {
  auto& im = *impl_;
  VerifyResult res;
  res.problems = im.loadProblems();
  TAVIK_ASSIGN(auto packs, ListPacks(ctx));
  Bytes blob;
  for (const auto& p : packs) {
    TAVIK_TRY(ctx.Err());
    if (p.contents.empty()) {
      res.unreferencedPacks++;
      continue;
    }
    res.packsChecked++;
    if (p.length < 0) {
      res.problems.push_back(Errorf("pack {} listed in the index is missing", p.id));
      continue;
    }
    uint64_t need = 0;
    for (const auto& c : p.contents) need = std::max<uint64_t>(need, uint64_t{c.offset} + c.packedLength);
    if (need > static_cast<uint64_t>(p.length)) {
      res.problems.push_back(
          Errorf("pack {} is shorter than its index says ({} of {} bytes)", p.id, p.length, need));
      continue;
    }
    if (!vopts.readContents) continue;
    im.stats.storageReads++;
    auto st = im.storage->GetBlob(ctx, p.id, 0, -1, blob);
    if (!st) {
      res.problems.push_back(Wrap(st.error(), fmt::format("read pack {}", p.id)));
      continue;
    }
    im.stats.storageBytesRead += blob.size();
    if (auto t = ReadPackTrailer(im.keys, p.id, blob); !t) res.problems.push_back(t.error());
    for (const auto& c : p.contents) {
      res.contentsChecked++;
      auto sealed = std::span<const uint8_t>(blob).subspan(c.offset, c.packedLength);
      auto r = OpenContent(im.keys, c.id, c.compressed ? kFlagCompressed : 0, c.originalLength, sealed, true);
      if (!r) res.problems.push_back(Wrap(r.error(), fmt::format("pack {}", p.id)));
    }
  }
  return res;
}

}  // namespace tavik::repo
