// The local cache of immutable blobs (index blobs and metadata packs) in the
// folder a connection names, or, without a folder, a small memory cache.
// Blob IDs are random and blobs never change, so an entry is valid as long as
// the blob exists; whatever is read from the cache is authenticated by the
// caller like a storage read, and a damaged entry is simply removed.
// Thread-safe. Cache failures are never fatal: the caller falls back to storage.
#pragma once

#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "repo/blob.h"

namespace tavik::repo {

class BlobCache {
 public:
  // `dir` empty: memory only, at most `maxBytes` (metadata packs only).
  BlobCache(std::filesystem::path dir, uint64_t maxBytes);

  // The whole blob into `out`; false when absent.
  bool Get(const BlobID& id, Bytes& out);
  // Reads `length` bytes at `offset` of a cached blob; false when absent or short.
  bool GetRange(const BlobID& id, uint64_t offset, uint32_t length, Bytes& out);
  bool Has(const BlobID& id);
  void Put(const BlobID& id, std::span<const uint8_t> data);
  void Remove(const BlobID& id);
  // Removes cached blobs whose ID starts with `prefix` and is not in `keep`.
  void RetainOnly(char prefix, const std::unordered_set<BlobID>& keep);
  bool OnDisk() const { return !dir_.empty(); }

 private:
  std::filesystem::path pathOf(const BlobID& id) const;
  void trimLocked();

  std::filesystem::path dir_;
  uint64_t maxBytes_;
  std::mutex mu_;
  // Disk: sizes of cached files (to keep the total under the bound), oldest first.
  std::list<BlobID> order_;
  struct Item {
    uint64_t size = 0;
    std::list<BlobID>::iterator pos;
    std::shared_ptr<const Bytes> data;  // memory mode only
  };
  std::unordered_map<BlobID, Item> items_;
  uint64_t total_ = 0;
};

}  // namespace tavik::repo
