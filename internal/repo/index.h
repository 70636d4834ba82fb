// Index blobs and the in-memory content index.
//
// An index blob ("i" + 32 hex digits) lists packs and, for each, its contents
// with offset, lengths and flags; it may name index blobs it supersedes (written
// by compaction: those are then ignored and deleted). A clear header (magic
// "TVKI", version, repository ID) lets blobs of another repository on the same
// storage be told apart from damaged ones; the body is sealed with the blob key
// and the ID and header as associated data, so a storage can neither read,
// alter nor rename it unnoticed.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "repo/pack.h"

namespace tavik::repo {

struct IndexPack {
  BlobID id;
  ContentKind kind = ContentKind::kData;
  std::vector<PackEntry> entries;
};

struct IndexBlob {
  Time created{};
  std::vector<BlobID> superseded;
  std::vector<IndexPack> packs;
};

Bytes EncodeIndexBlob(const KeySet& keys, std::span<const uint8_t> repositoryID, std::string_view blobID,
                      const IndexBlob& index);
// Errors wrap ErrCorruptIndex, or are ErrForeignBlob for a blob another
// repository wrote.
Result<IndexBlob> DecodeIndexBlob(const KeySet& keys, std::span<const uint8_t> repositoryID,
                                  std::string_view blobID, std::span<const uint8_t> blob);

// The clear header of index blobs and manifests: magic, version, repository ID.
inline constexpr size_t kBlobHeaderSize = 4 + 1 + 16;
Bytes BlobHeader(std::string_view magic, std::span<const uint8_t> repositoryID);
// Checks a header: ErrForeignBlob for another repository's, an error wrapping
// `corrupt` for anything else that isn't ours.
Status CheckBlobHeader(std::span<const uint8_t> blob, std::string_view magic,
                       std::span<const uint8_t> repositoryID, std::string_view blobID, const Error& corrupt);

// A new random ID with the given prefix: prefix + 32 hex digits.
BlobID NewBlobID(char prefix);

// Where a content lives: `pack` is a number in the manager's pack table.
struct IndexEntry {
  uint32_t pack = 0;
  uint32_t offset = 0;
  uint32_t packedLength = 0;
  uint32_t originalLength = 0;
  uint8_t flags = 0;
};

// Content ID -> entry, split into shards with their own reader/writer locks so
// that many writers rarely meet. Each shard keeps the bulk of its entries in a
// sorted array (52 bytes an entry, found through a small directory of the
// IDs' leading bits: two or three cache lines a look-up) and what was added
// since in a hash table; Consolidate folds the table into the array. The
// array is built in one go when the index blobs are loaded (Builder), so an
// open costs a decode and a sort, not a million hash insertions.
class ContentIndex {
 public:
  ContentIndex();
  ~ContentIndex();
  ContentIndex(const ContentIndex&) = delete;
  ContentIndex& operator=(const ContentIndex&) = delete;

  bool Get(const ContentID& id, IndexEntry& out) const;
  bool Contains(const ContentID& id) const;
  // Inserts unless present; false when the ID was already there.
  bool TryInsert(const ContentID& id, const IndexEntry& e);
  void Assign(const ContentID& id, const IndexEntry& e);
  void Erase(const ContentID& id);
  // Removes every entry for which `pred` is true; returns how many.
  size_t EraseIf(const std::function<bool(const ContentID&, const IndexEntry&)>& pred);
  void ForEach(const std::function<void(const ContentID&, const IndexEntry&)>& fn) const;
  size_t Size() const;

  struct Record {
    ContentID id;
    IndexEntry e;
  };
  static constexpr size_t kShards = 64;
  // Entries collected for Replace: Add them in order; of several with one ID
  // the last added counts.
  class Builder {
   public:
    // `expected`: about how many entries will be added.
    explicit Builder(size_t expected = 0) : shards_(kShards) {
      for (auto& v : shards_) v.reserve(expected / kShards + expected / (4 * kShards) + 16);
    }
    void Add(const ContentID& id, const IndexEntry& e) { shards_[shardOf(id)].push_back(Record{id, e}); }

   private:
    friend class ContentIndex;
    std::vector<std::vector<Record>> shards_;
  };
  // Replaces the whole content by the builders' entries (of several with one
  // ID the last added to the last builder counts), joining and sorting the
  // shards on up to `threads` threads.
  void Replace(std::vector<Builder>&& parts, int threads);
  // Moves what was added since the last build into the sorted arrays (and
  // drops removed entries from them) on up to `threads` threads; does nothing
  // to a shard where little changed.
  void Consolidate(int threads);
  // Bytes held (arrays, directories, tables), for the benchmarks.
  size_t MemoryBytes() const;

 private:
  struct Shard;
  static size_t shardOf(const ContentID& id) { return id.Bytes()[31] % kShards; }
  std::array<std::unique_ptr<Shard>, kShards> shards_;
};

}  // namespace tavik::repo
