// Writing contents into packs and uploading the packs (part of the content
// layer, see content_internal.h).
//
// - Write: hash and compress in the caller's thread, check the index, then a
//   short critical section per kind reserves the content's place in the open
//   pack and inserts the index entry (insert-if-absent, so racing writers of
//   one content store it once); the content is sealed straight into the pack
//   buffer outside the lock. A content that doesn't fit closes the pack; a
//   pack is finished only when no writer is still sealing into it.
// - Pack buffers are allocated once at their final size and recycled through
//   a pool per kind.
// - Upload: finished packs go to a queue served by `uploadParallelism` worker
//   threads (each upload retried by a RetryingStorage). A new pack of a kind
//   starts only while fewer than uploads + 1 of that kind are pending, so at
//   most uploads + 1 + open packs of that kind (2 data, 1 metadata) are in
//   memory. A failed upload forgets the
//   pack's contents and sticks as the error of the next write or flush.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "repo/content_internal.h"
#include "repo/retry.h"

namespace tavik::repo {

// Recycled pack buffers: tens of MiB allocated and freed per pack would
// otherwise leave the allocator's per-thread arenas holding freed memory, so
// that the process grows with the amount of data written.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  explicit BufferPool(size_t keep) : keep_(keep) {}
  // A buffer of at least `cap` bytes (contents undefined, size 0).
  std::unique_ptr<PackData> Get(size_t cap);
  // Shares a filled buffer read-only; when the last holder lets go it comes
  // back here.
  std::shared_ptr<const PackData> Share(std::unique_ptr<PackData> b);

 private:
  std::mutex mu_;
  // State below is protected by mu_.
  std::vector<std::unique_ptr<PackData>> free_;
  const size_t keep_;
};

class PackWriter {
 public:
  // Starts the upload workers (none for a read-only manager).
  explicit PackWriter(ContentCore& core);
  ~PackWriter();
  PackWriter(const PackWriter&) = delete;
  PackWriter& operator=(const PackWriter&) = delete;

  // Stores `data` unless a content with its ID is indexed already; gives the ID.
  Result<ContentID> WriteNew(const Context& ctx, std::span<const uint8_t> data, ContentKind kind);
  // WriteNew for several contents at once, their IDs in `ids` (as many as
  // `data`): places in the open pack are reserved for as many as fit in one
  // go, so small contents take the pack's lock once per batch.
  Status WriteMany(const Context& ctx, std::span<const std::span<const uint8_t>> data, ContentKind kind,
                   std::span<ContentID> ids);
  // Stores a content sealed elsewhere as it is (maintenance copying a live
  // content out of a pack it rewrites); the index entry then points here.
  Status CopySealed(const Context& ctx, ContentKind kind, const PackEntry& entry,
                    std::span<const uint8_t> sealed);

  // Finishes the open packs and waits until every finished pack is stored or
  // has failed.
  Status SealAndWait(const Context& ctx);
  // The first upload failure since the last call, which clears it.
  Status TakeError();
  // Copies bytes of pack `n` if it is the open pack of `kind`, after its
  // writers have finished sealing; false when it is not open.
  bool ReadOpen(ContentKind kind, uint32_t n, uint32_t offset, uint32_t length, Bytes& out);

  // Stops the workers (pending uploads are abandoned). Idempotent.
  void Stop();

 private:
  // The pack of one kind being filled. Writers reserve their place under `mu`
  // and seal their content into it outside the lock; `writers` counts those
  // still sealing. A pack is finished only when none is left, and readers of
  // its bytes wait for the same. A writer that is done only decrements
  // `writers` (no lock), and takes the lock to wake the threads waiting for 0
  // only when `waiting` says there are any.
  struct OpenPack {
    std::mutex mu;
    std::condition_variable idle;  // writers reached 0, or sealing ended
    std::atomic<int> writers{0};   // raised under mu
    std::atomic<int> waiting{0};   // threads waiting (under mu) for writers to reach 0
    // State below is protected by mu.
    uint32_t num = kNoPack;
    std::unique_ptr<PackData> buf;
    std::vector<PackEntry> entries;
    bool sealing = false;

    // Waits (holding `lock` on mu) until `done` holds; `done` may test writers.
    template <typename Pred>
    void waitForWriters(std::unique_lock<std::mutex>& lock, Pred done) {
      waiting++;
      idle.wait(lock, done);
      waiting--;
    }
  };

  // The upload queue, with its mutex and conditions in shared ownership so
  // that a context's wake-up call may outlive a wait.
  struct Queue {
    std::mutex mu;
    std::condition_variable changed;  // queue changed or stopping
    std::condition_variable done;     // a pack finished (stored or failed)
    // State below is protected by mu.
    std::deque<uint32_t> packs;
    int pending = 0;              // finished packs not yet stored (or failed)
    int pendingKind[2] = {0, 0};  // the same per kind
    bool stopping = false;
  };

  Status checkError();
  void setError(const Error& e);

  // The open pack the calling thread fills: data contents go to one of
  // kDataStripes packs (by thread), so that many writers of small contents
  // don't all queue for one pack's lock; metadata to one.
  OpenPack& openFor(ContentKind kind);
  // Reserves room for `e` (its packedLength) in `op`, an open pack of `kind`,
  // setting e.offset, and enters it in the index (replacing an entry, or only
  // if absent). Returns where to write the sealed bytes, or null when another
  // writer entered the content first. The caller then calls release(op).
  uint8_t* reserve(const Context& ctx, OpenPack& op, ContentKind kind, PackEntry& e, bool replace);
  // A content being written (WriteNew, WriteMany): its entry and where its sealed
  // bytes go (null: entered by another writer first).
  struct Placed {
    PackEntry e;
    std::span<const uint8_t> payload;
    uint8_t* dst = nullptr;
  };
  // The first half of a write: hashes `data` into `id` and, unless the
  // content is indexed already (then counted as deduplicated: false), chooses
  // its compression (into `scratch`) and fills p's entry and payload.
  bool prepare(std::span<const uint8_t> data, Bytes& scratch, ContentID& id, Placed& p);
  // The second half, once p.dst is reserved: seals the payload there, or
  // counts the content as deduplicated when another writer entered it first.
  void finish(const Placed& p);
  // reserve() for items[from, ...) (new contents only): reserves the first
  // and then as many more as the same pack takes; gives the end of those
  // reserved. The caller seals them and then calls release(op) once.
  size_t reserveMany(const Context& ctx, OpenPack& op, ContentKind kind, std::span<Placed> items,
                     size_t from);
  // Under op.mu: makes sure `op` has a pack with room for `e`, finishing a
  // full one and starting a new one as needed.
  void makeRoom(const Context& ctx, std::unique_lock<std::mutex>& lock, OpenPack& op, ContentKind kind,
                const PackEntry& e);
  // Under op.mu: whether the open pack is finished before `e` would go in.
  bool full(const OpenPack& op, ContentKind kind, const PackEntry& e) const;
  // Under op.mu, with room made: places `e` at the end of the open pack and
  // enters it in the index; null when absent-only entering finds it there.
  uint8_t* place(OpenPack& op, PackEntry& e, bool replace);
  // Ends a write begun by reserve(). (A pack that reached its target is
  // finished by the next reserve() or flush.)
  void release(OpenPack& op);
  // Finishes the open pack of `op` (the caller holds `lock` on op.mu): waits
  // until no writer is still sealing into it, writes the trailer and queues
  // it for upload.
  void sealLocked(std::unique_lock<std::mutex>& lock, OpenPack& op, ContentKind kind);
  // Back-pressure: a new pack of `kind` starts only when fewer than
  // maxPending_ packs of that kind wait for or are in upload. (Waiting after
  // finishing a pack instead would let every writer thread hold one.)
  void waitForRoom(const Context& ctx, ContentKind kind);
  void uploadLoop();
  ContentKind upload(uint32_t n);

  ContentCore& core_;
  RetryingStorage uploads_;  // the storage, retrying pack uploads
  Context bg_;               // the workers' context, cancelled by Stop
  CancelFunc cancelBg_;
  static constexpr int kDataStripes = 2;
  int maxPending_ = 2;
  OpenPack open_[kDataStripes + 1];  // the data stripes, then metadata
  std::shared_ptr<BufferPool> pool_[2];
  std::shared_ptr<Queue> queue_;
  std::vector<std::thread> workers_;

  std::mutex errMu_;
  std::atomic<bool> hasError_{false};
  // State below is protected by errMu_.
  std::optional<Error> stickyError_;
};

}  // namespace tavik::repo
