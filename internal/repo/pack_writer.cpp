/*
 * Fills packs with sealed contents and uploads finished packs in the background. A write hashes
 * and compresses in the caller's thread, reserves a place under an open pack's lock, seals outside
 * it, then lowers the pack's writer count. Closing a pack waits for that count to reach 0, appends
 * the trailer and queues the pack's number for the workers. An upload failure sticks and blocks
 * later writes until TakeError clears it; SealAndWait itself doesn't report it. Where both are
 * held, a pack's mutex is taken before the queue's.
 */
#include "repo/pack_writer.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "repo/wait.h"

namespace tavik::repo {

// ---- buffer pool

std::unique_ptr<PackData> BufferPool::Get(size_t cap) {
  {
    std::lock_guard lock(mu_);
    // Buffers that are too small are freed on the way, not put back: with 30 and 20 MiB free and
    // 25 wanted, the 20 is popped and freed, then the 30 returned.
    while (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      if (b->cap >= cap) {
        b->size = 0;
        return b;
      }
    }
  }
  // The lock is dropped by now, so a large allocation doesn't hold up threads that return buffers.
  auto b = std::make_unique<PackData>();
  b->buf = std::make_unique_for_overwrite<uint8_t[]>(cap);
  b->cap = cap;
  return b;
}

std::shared_ptr<const PackData> BufferPool::Share(std::unique_ptr<PackData> b) {
  // The deleter keeps the pool alive through `self`, so a reader may hold the buffer longer than
  // the PackWriter exists. This needs the pool itself to be owned by a shared_ptr.
  auto self = shared_from_this();
  return std::shared_ptr<const PackData>(b.release(), [self](const PackData* p) {
    // `owned` is declared before the lock and so destroyed after it: a surplus buffer is freed
    // with the mutex released.
    std::unique_ptr<PackData> owned(const_cast<PackData*>(p));
    std::lock_guard lock(self->mu_);
    if (self->free_.size() < self->keep_) self->free_.push_back(std::move(owned));
  });
}

// ---- writer

namespace {

// Takes `mu`, spinning a little first: writers hold it for well under a
// microsecond, far less than a sleep and wake-up of a thread costs.
std::unique_lock<std::mutex> lockSpinning(std::mutex& mu) {
  std::unique_lock<std::mutex> lock(mu, std::defer_lock);
  for (int i = 0; i < 100; i++) {
    if (lock.try_lock()) return lock;
    __builtin_ia32_pause();
  }
  lock.lock();
  return lock;
}

RetryPolicy uploadRetries(const ContentOptions& o) {
  RetryPolicy p;
  // A setting of 0 or less still gives one attempt.
  p.attempts = std::max(1, o.uploadAttempts);
  p.initialBackoff = std::chrono::milliseconds(200);
  p.maxBackoff = std::chrono::milliseconds(3200);
  p.onRetry = [log = o.log](std::string_view, std::string_view id, const Error& err, int attempt, Duration) {
    log.Debug("retrying pack upload", {{"pack", std::string(id)}, {"attempt", attempt}, {"err", err}});
  };
  return p;
}

}  // namespace

PackWriter::PackWriter(ContentCore& core)
    : core_(core),
      uploads_(core.storage, uploadRetries(core.opts)),
      bg_(Context::Background()),
      queue_(std::make_shared<Queue>()) {
  // The context must be in place before the first worker starts, since upload() reads bg_ without
  // a lock.
  auto [c, cancel] = WithCancel(Context::Background());
  bg_ = c;
  cancelBg_ = cancel;
  int n = std::max(1, core.opts.uploadParallelism);
  // One finished pack may wait while all uploads run: with the packs being
  // filled, memory stays at (uploads + 1 + open packs) per kind whatever the
  // data size.
  maxPending_ = n + 1;
  // With 4 uploads, maxPending_ is 5 and each pool keeps at most 4 + 1 + 2 = 7 free buffers.
  for (auto& p : pool_) p = std::make_shared<BufferPool>(static_cast<size_t>(n) + 1 + kDataStripes);
  if (!core.opts.readOnly) {
    for (int i = 0; i < n; i++) workers_.emplace_back([this] { uploadLoop(); });
  }
}

PackWriter::~PackWriter() { Stop(); }

void PackWriter::Stop() {
  {
    // The flag is set under the queue's mutex so that a thread that has just tested its condition
    // can't fall asleep past the notifications below.
    std::lock_guard lock(queue_->mu);
    if (queue_->stopping) return;
    queue_->stopping = true;
  }
  cancelBg_();
  queue_->changed.notify_all();
  queue_->done.notify_all();
  // Workers leave only once the queue is empty, so packs still queued go through upload() first,
  // with the context already cancelled.
  for (auto& w : workers_) w.join();
  workers_.clear();
}

void PackWriter::setError(const Error& e) {
  std::lock_guard lock(errMu_);
  // The first failure is kept until TakeError; later ones are only logged.
  if (!stickyError_) stickyError_ = e;
  hasError_ = true;
}

Status PackWriter::checkError() {
  // The flag spares a normal write the mutex. The error is tested again under the lock because
  // TakeError may clear it in between.
  if (!hasError_) return Ok();
  std::lock_guard lock(errMu_);
  if (stickyError_) return Fail(*stickyError_);
  return Ok();
}

Status PackWriter::TakeError() {
  std::lock_guard lock(errMu_);
  hasError_ = false;
  if (!stickyError_) return Ok();
  Error e = *stickyError_;
  stickyError_.reset();
  return Fail(e);
}

bool PackWriter::prepare(std::span<const uint8_t> data, Bytes& scratch, ContentID& id, Placed& p) {
  id = ContentID(core_.keys.idHash.Sum(data));
  const auto origLen = static_cast<uint32_t>(data.size());
  // Only a shortcut that saves compressing a known content. Two writers may both get past it;
  // TryInsert in place() then decides between them.
  if (core_.index.Contains(id)) {
    core_.stats.contentsDeduped++;
    core_.stats.bytesDeduped += origLen;
    return false;
  }
  // The payload points into `data` or `scratch`, so both must stay unchanged until finish() has
  // sealed it. The entry's offset remains 0 until place() sets it.
  uint8_t flags = ChooseCompression(data, core_.format.params.compressionLevel, scratch, p.payload);
  p.e = PackEntry{id, 0, static_cast<uint32_t>(p.payload.size() + kSealOverhead), origLen, flags};
  return true;
}

void PackWriter::finish(const Placed& p) {
  if (!p.dst) {
    // Another writer entered the same content first (a duplicate within a batch, too).
    core_.stats.contentsDeduped++;
    core_.stats.bytesDeduped += p.e.originalLength;
    return;
  }
  // Sealing (the expensive part) runs outside the lock, straight into the pack.
  SealPayload(core_.keys, p.e.id, p.e.flags, p.payload, p.dst);
  core_.stats.contentsWritten++;
  core_.stats.bytesWritten += p.e.originalLength;
}

Result<ContentID> PackWriter::WriteNew(const Context& ctx, std::span<const uint8_t> data, ContentKind kind) {
  TAVIK_TRY(checkError());
  thread_local Bytes compressed;
  ContentID id;
  Placed p;
  if (!prepare(data, compressed, id, p)) return id;
  OpenPack& op = openFor(kind);
  p.dst = reserve(ctx, op, kind, p.e, false);
  finish(p);
  // reserve() counts this thread as a writer only when it returns a place; releasing without one
  // would make the count wrong.
  if (p.dst) release(op);
  return id;
}

Status PackWriter::CopySealed(const Context& ctx, ContentKind kind, const PackEntry& entry,
                              std::span<const uint8_t> sealed) {
  TAVIK_TRY(checkError());
  // place() sets a new offset, while ID and flags must carry over unchanged: the sealed bytes are
  // authenticated against them.
  PackEntry e = entry;
  e.packedLength = static_cast<uint32_t>(sealed.size());
  OpenPack& op = openFor(kind);
  uint8_t* dst = reserve(ctx, op, kind, e, true);
  // `dst` can't be null here: with `replace` set, place() overwrites the index entry instead of
  // giving way to an existing one.
  std::memcpy(dst, sealed.data(), sealed.size());
  release(op);
  core_.stats.contentsWritten++;
  core_.stats.bytesWritten += e.originalLength;
  return Ok();
}

PackWriter::OpenPack& PackWriter::openFor(ContentKind kind) {
  if (kind != ContentKind::kData) return open_[kDataStripes];
  // Threads get stripes in turn on their first data write: 0, 1, 0 and so on. Each keeps its
  // stripe for life, in every PackWriter of the process.
  static std::atomic<unsigned> threads{0};
  thread_local const unsigned stripe = threads.fetch_add(1, std::memory_order_relaxed) % kDataStripes;
  return open_[stripe];
}

bool PackWriter::full(const OpenPack& op, ContentKind kind, const PackEntry& e) const {
  // The trailer is sized for one entry more than the pack has, so that it still fits after `e`
  // goes in.
  return op.buf->size >= core_.PackTarget(kind) ||
         op.buf->size + e.packedLength + TrailerSize(op.entries.size() + 1) > op.buf->cap;
}

void PackWriter::makeRoom(const Context& ctx, std::unique_lock<std::mutex>& lock, OpenPack& op,
                          ContentKind kind, const PackEntry& e) {
  // A pack that reached its target, or whose buffer the content doesn't fit, is finished.
  if (op.num != kNoPack && full(op, kind, e)) sealLocked(lock, op, kind);
  if (op.num == kNoPack) {
    // Other writers of this kind wait here too: there is no pack to fill.
    waitForRoom(ctx, kind);
    op.num = core_.packs.Add(NewBlobID(PackPrefix(kind)), kind, PackState::kOpen);
    // Room for the target, the largest content that may end the pack, and
    // the trailer of a pack of small contents.
    uint32_t target = core_.PackTarget(kind);
    // A target of 20 MiB gives a 25 MiB buffer; a content too large for that gets a buffer that
    // just holds it and a trailer with one entry.
    size_t cap = std::max<size_t>(target + (target >> 2), e.packedLength + TrailerSize(1));
    op.buf = pool_[static_cast<int>(kind)]->Get(cap);
  }
}

uint8_t* PackWriter::place(OpenPack& op, PackEntry& e, bool replace) {
  e.offset = static_cast<uint32_t>(op.buf->size);
  IndexEntry ie{op.num, e.offset, e.packedLength, e.originalLength, e.flags};
  // The index decides before the pack changes: when the insert fails, size and entries stay as
  // they were, so a duplicate takes no space.
  if (replace) {
    core_.index.Assign(e.id, ie);
  } else if (!core_.index.TryInsert(e.id, ie)) {
    return nullptr;
  }
  uint8_t* dst = op.buf->buf.get() + op.buf->size;
  op.buf->size += e.packedLength;
  op.entries.push_back(e);
  return dst;
}

uint8_t* PackWriter::reserve(const Context& ctx, OpenPack& op, ContentKind kind, PackEntry& e, bool replace) {
  std::unique_lock lock = lockSpinning(op.mu);
  // sealLocked() gives up the mutex while it waits for writers. Without this wait, a content could
  // be placed in a pack that is about to get its trailer.
  op.idle.wait(lock, [&] { return !op.sealing; });
  makeRoom(ctx, lock, op, kind, e);
  uint8_t* dst = place(op, e, replace);
  // Raised under op.mu, so a thread closing the pack either sees this writer or has finished
  // before the place was given out.
  if (dst) op.writers++;
  return dst;
}

size_t PackWriter::reserveMany(const Context& ctx, OpenPack& op, ContentKind kind, std::span<Placed> items,
                               size_t from) {
  std::unique_lock lock = lockSpinning(op.mu);
  op.idle.wait(lock, [&] { return !op.sealing; });
  makeRoom(ctx, lock, op, kind, items[from].e);
  size_t i = from;
  // The first always goes in (room was made); the rest while the pack takes them.
  for (; i < items.size() && (i == from || !full(op, kind, items[i].e)); i++)
    items[i].dst = place(op, items[i].e, false);
  // One count stands for the whole batch, even if some or all items turned out to be duplicates,
  // hence the single release() by the caller.
  op.writers++;
  return i;
}

Status PackWriter::WriteMany(const Context& ctx, std::span<const std::span<const uint8_t>> data,
                             ContentKind kind, std::span<ContentID> ids) {
  TAVIK_TRY(checkError());
  // Compressed payloads, one buffer per content of the batch (kept between calls).
  thread_local std::vector<Bytes> compressed;
  // Payloads of the whole batch stay in use until their finish(), so contents can't share a buffer
  // as successive WriteNew calls do.
  if (compressed.size() < data.size()) compressed.resize(data.size());
  std::vector<Placed> items;
  items.reserve(data.size());
  for (size_t i = 0; i < data.size(); i++) {
    Placed p;
    if (prepare(data[i], compressed[i], ids[i], p)) items.push_back(p);
  }
  OpenPack& op = openFor(kind);
  for (size_t from = 0; from < items.size();) {
    // If 10 items are new and the open pack takes 6, this gives 6; the next round closes that pack
    // and continues with item 6 in a new one.
    size_t end = reserveMany(ctx, op, kind, items, from);
    for (size_t i = from; i < end; i++) finish(items[i]);
    // This must come before the next reserveMany(): closing the pack waits for its writers, and
    // this thread would wait for itself.
    release(op);
    from = end;
  }
  return Ok();
}

void PackWriter::release(OpenPack& op) {
  // Whoever waits for writers to reach 0 counted itself in `waiting` before
  // testing `writers`, so either it sees this decrement or this sees it.
  if (op.writers.fetch_sub(1) == 1 && op.waiting.load() > 0) {
    // Taking the mutex ensures that a waiter which has just tested `writers` is asleep, and so can
    // be woken, when the notification comes.
    std::lock_guard lock(op.mu);
    op.idle.notify_all();
  }
}

void PackWriter::sealLocked(std::unique_lock<std::mutex>& lock, OpenPack& op, ContentKind kind) {
  op.sealing = true;
  op.waitForWriters(lock, [&] { return op.writers.load() == 0; });
  uint32_t n = op.num;
  BlobID id = core_.packs.ID(n);
  WriteTrailer(core_.keys, id, kind, op.entries, op.buf->buf.get() + op.buf->size);
  op.buf->size += TrailerSize(op.entries.size());
  // Handed over before op.num is cleared and under the same hold of op.mu, so a pack that
  // ReadOpen() no longer finds open has already reached the pack table.
  core_.packs.Sealed(n, pool_[static_cast<int>(kind)]->Share(std::move(op.buf)), std::move(op.entries));
  op.num = kNoPack;
  // A moved-from vector may hold anything; clearing makes it empty for the next pack.
  op.entries.clear();
  op.sealing = false;
  op.idle.notify_all();
  {
    std::lock_guard qlock(queue_->mu);
    // Counted until the upload has ended, not just until a worker picks the pack up, so the limit
    // in waitForRoom() covers running uploads too.
    queue_->pending++;
    queue_->pendingKind[static_cast<int>(kind)]++;
    queue_->packs.push_back(n);
  }
  queue_->changed.notify_all();
}

void PackWriter::waitForRoom(const Context& ctx, ContentKind kind) {
  Queue& q = *queue_;
  std::unique_lock lock(q.mu);
  // The caller holds the open pack's mutex during this wait. The workers don't take that one, so
  // they can go on and lower the counts.
  WaitUntil(ctx, lock, q.done, queue_,
            [&] { return q.pendingKind[static_cast<int>(kind)] < maxPending_ || q.stopping; });
}

Status PackWriter::SealAndWait(const Context& ctx) {
  for (int i = 0; i <= kDataStripes; i++) {
    OpenPack& op = open_[i];
    std::unique_lock lock(op.mu);
    op.idle.wait(lock, [&] { return !op.sealing; });
    // A pack can be open without entries when its first content turned out to be a duplicate; such
    // a pack stays open and isn't uploaded.
    if (op.num != kNoPack && !op.entries.empty())
      sealLocked(lock, op, i < kDataStripes ? ContentKind::kData : ContentKind::kMetadata);
  }
  Queue& q = *queue_;
  std::unique_lock lock(q.mu);
  if (WaitUntil(ctx, lock, q.done, queue_, [&] { return q.pending == 0; })) return Ok();
  return ctx.Err();
}

bool PackWriter::ReadOpen(ContentKind kind, uint32_t n, uint32_t offset, uint32_t length, Bytes& out) {
  int from = kind == ContentKind::kData ? 0 : kDataStripes,
      to = kind == ContentKind::kData ? kDataStripes : from + 1;
  for (int i = from; i < to; i++) {
    OpenPack& op = open_[i];
    std::unique_lock lock(op.mu);
    if (op.num != n) continue;
    // A content may be indexed while its writer still seals it: wait for the
    // pack's writers to finish.
    op.waitForWriters(lock, [&] { return op.num != n || op.writers.load() == 0; });
    // The pack was closed during the wait, and op.buf is now null or belongs to a newer pack.
    if (op.num != n) return false;
    auto sl = op.buf->Slice(offset, length);
    out.assign(sl.begin(), sl.end());
    return true;
  }
  return false;
}

void PackWriter::uploadLoop() {
  Queue& q = *queue_;
  for (;;) {
    uint32_t n;
    {
      std::unique_lock lock(q.mu);
      q.changed.wait(lock, [&] { return q.stopping || !q.packs.empty(); });
      if (q.packs.empty()) return;  // stopping
      n = q.packs.front();
      q.packs.pop_front();
    }
    ContentKind kind = upload(n);
    {
      std::lock_guard lock(q.mu);
      q.pending--;
      q.pendingKind[static_cast<int>(kind)]--;
    }
    q.done.notify_all();
  }
}

ContentKind PackWriter::upload(uint32_t n) {
  PackTable::Pack p = core_.packs.Get(n);
  Status st = uploads_.PutBlob(bg_, p.id, p.data->Span(), {});
  if (st) {
    core_.stats.packsUploaded++;
    core_.stats.bytesUploaded += p.data->size;
    if (p.kind == ContentKind::kMetadata) core_.cache.Put(p.id, p.data->Span());
    core_.packs.Stored(n);
    return p.kind;
  }
  core_.opts.log.Warn("pack upload failed", {{"pack", p.id}, {"err", st.error()}});
  // Recorded before uploadLoop() lowers the pending count, so once SealAndWait() sees 0,
  // TakeError() can see the failure.
  setError(Wrap(st.error(), fmt::format("upload pack {}", p.id)));
  // Forget the pack's contents so that a later write stores them again.
  for (const auto& e : core_.packs.UploadFailed(n)) {
    IndexEntry cur;
    // An entry that points to another pack by now, for instance after CopySealed(), is left alone.
    if (core_.index.Get(e.id, cur) && cur.pack == n) core_.index.Erase(e.id);
  }
  return p.kind;
}

}  // namespace tavik::repo
