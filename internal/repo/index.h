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

// Content ID → entry, split into shards with their own reader/writer locks so
// that many writers rarely meet.
class ContentIndex {
 public:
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

 private:
  static constexpr size_t kShards = 64;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<ContentID, IndexEntry, ContentIDHash> map;
  };
  Shard& shard(const ContentID& id) { return shards_[id.Bytes()[31] % kShards]; }
  const Shard& shard(const ContentID& id) const { return shards_[id.Bytes()[31] % kShards]; }
  std::array<Shard, kShards> shards_;
};

}  // namespace tavik::repo
