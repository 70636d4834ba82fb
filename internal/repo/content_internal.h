// Internals of the content layer (content.h), shared by its parts:
//
//   content.cpp        ContentManager: the public face, Flush and Close
//   pack_writer.*      writing contents into packs: open packs, the buffer
//                      pool, the upload queue and its workers
//   index_set.*        index blobs: loading (leaving out entries whose pack is
//                      gone), writing, compaction
//   content_read.*     reading contents: in memory, from the cache, by range
//   gc.*               garbage collection: a plan with its figures, then its
//                      execution
//   content_check.cpp  ListPacks, Verify and reading a pack's trailer by ranges
//   manifest.cpp       manifests
//
// Lock order (a lock may be taken while holding one to its left):
//   Impl::flushMu → OpenPack::mu → PackTable::mu_ | PackWriter queue mutex
//                 | ContentIndex shard | BufferPool::mu_
// The index shards, the pack table, the cache, the index set's mutex, the
// reader's fetch mutex and the writer's error slot are leaves: nothing else is
// locked while one of them is held.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "repo/cache.h"
#include "repo/content.h"
#include "repo/crypto.h"
#include "repo/index.h"
#include "repo/pack.h"

namespace tavik::repo {

inline constexpr uint32_t kNoPack = UINT32_MAX;

inline char PackPrefix(ContentKind k) {
  return k == ContentKind::kData ? kDataPackPrefix : kMetadataPackPrefix;
}

// The bytes of a pack being filled: allocated once at their final capacity
// (never moved while writers seal contents into them) and not zeroed.
struct PackData {
  std::unique_ptr<uint8_t[]> buf;
  size_t cap = 0;
  size_t size = 0;
  std::span<const uint8_t> Span() const { return {buf.get(), size}; }
  std::span<const uint8_t> Slice(size_t off, size_t n) const { return {buf.get() + off, n}; }
};

enum class PackState : uint8_t {
  kOpen,     // being filled
  kSealed,   // waiting for or in upload; bytes in memory
  kStored,   // uploaded, not yet in an index blob
  kIndexed,  // listed by an index blob
  kDropped,  // upload failed or pack deleted
};

// Stable numbers for every pack the manager knows (index entries name packs
// by number), with each pack's state:
//   kOpen → kSealed → kStored → kIndexed;  kSealed → kDropped (upload failed);
//   kIndexed → kDropped (deleted by maintenance).
// Packs loaded from index blobs start as kIndexed, unreferenced packs that
// maintenance indexes again as kStored.
class PackTable {
 public:
  struct Pack {
    BlobID id;
    ContentKind kind = ContentKind::kData;
    PackState state = PackState::kOpen;
    std::shared_ptr<const PackData> data;  // while kSealed
  };

  // The number of pack `id`, adding it with `kind` and `state` when new.
  uint32_t Add(const BlobID& id, ContentKind kind, PackState state);
  struct Head {
    ContentKind kind;
    PackState state;
  };
  // The number of a pack the table knows.
  std::optional<uint32_t> Find(const BlobID& id) const;
  Pack Get(uint32_t n) const;
  BlobID ID(uint32_t n) const;
  // Kind and state without copying the ID.
  Head HeadOf(uint32_t n) const;
  size_t Size() const;
  // Calls fn(number, pack) for every pack, under the table's shared lock.
  void ForEach(const std::function<void(uint32_t, const Pack&)>& fn) const;

  // kOpen → kSealed: its bytes and entries are kept until it is stored.
  void Sealed(uint32_t n, std::shared_ptr<const PackData> data, std::vector<PackEntry> entries);
  // kSealed → kStored: the bytes go; the pack waits for the next index blob.
  void Stored(uint32_t n);
  // kSealed → kDropped; gives the entries it had.
  std::vector<PackEntry> UploadFailed(uint32_t n);
  // A pack maintenance indexes again (→ kStored with these entries).
  void Recovered(uint32_t n, std::vector<PackEntry> entries);
  // The stored packs no index blob lists yet: their numbers, and their
  // entries moved out into `packs` (given back with ReturnUnindexed when the
  // index blob could not be written).
  std::vector<uint32_t> TakeUnindexed(std::vector<IndexPack>& packs);
  void ReturnUnindexed(const std::vector<uint32_t>& nums, std::vector<IndexPack>& packs);
  // kStored → kIndexed once an index blob lists them.
  void Indexed(const std::vector<uint32_t>& nums);
  // → kDropped for every pack n with gone[n] (deleted by maintenance).
  void Deleted(const std::vector<uint8_t>& gone);

 private:
  struct Record {
    Pack pack;
    std::vector<PackEntry> entries;  // while kSealed or kStored
  };
  mutable std::shared_mutex mu_;
  // State below is protected by mu_.
  std::deque<Record> packs_;
  std::unordered_map<BlobID, uint32_t> nums_;
  std::vector<uint32_t> unindexed_;  // kStored packs, in the order they were stored
};

// Counters since open.
struct Counters {
  std::atomic<uint64_t> contentsWritten{0}, bytesWritten{0}, contentsDeduped{0}, bytesDeduped{0};
  std::atomic<uint64_t> packsUploaded{0}, bytesUploaded{0}, contentsRead{0}, bytesRead{0};
  std::atomic<uint64_t> storageReads{0}, storageBytesRead{0}, cacheHits{0};
};

// What every part of the content layer works on. The members are immutable
// after construction or thread-safe themselves.
struct ContentCore {
  ContentCore(std::shared_ptr<BlobStorage> st, const Format& f, ContentOptions o);

  std::shared_ptr<BlobStorage> storage;
  Format format;
  ContentOptions opts;
  const KeySet& keys;
  BlobCache cache;
  ContentIndex index;
  PackTable packs;
  Counters stats;

  uint32_t PackTarget(ContentKind k) const {
    return k == ContentKind::kData ? format.params.dataPackSize : format.params.metadataPackSize;
  }
};

// Every content of the index grouped by pack number, by offset within a pack.
std::map<uint32_t, std::vector<PackEntry>> EntriesByPack(const ContentIndex& index);

// A pack's own list of contents, in two range reads (footer, then trailer) of
// the pack of `length` bytes; errors wrap ErrCorruptPack or the storage's.
Result<PackTrailer> ReadTrailerOf(const Context& ctx, ContentCore& core, const BlobID& id, uint64_t length);

}  // namespace tavik::repo
