// The index blobs of a repository (part of the content layer, see
// content_internal.h): which are in effect, loading them into the content
// index, writing new ones, and compaction.
//
// - Load: list "i", read each new index blob from the cache (or the storage,
//   up to 8 at once, then cache it), skip superseded ones, merge newest last. With the pack
//   check, "p" and "q" are listed once and entries whose pack is missing or
//   too short are left out and recorded (Problems), so that the next write
//   stores such a content again and an older good entry is not hidden by a
//   newer broken one. Unreadable index blobs are recorded too; blobs of
//   another repository are ignored (and deleted by the next compaction).
// - Compact: one index of everything in memory, superseding every index in
//   effect; then the superseded blobs are deleted. A crash in between leaves
//   both, and the next load ignores the superseded ones.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "repo/content_internal.h"

namespace tavik::repo {

class IndexSet {
 public:
  explicit IndexSet(ContentCore& core) : core_(core) {}

  // Reads the index blobs not loaded yet and merges them into the content
  // index; with `checkPacks`, leaves out (and records) entries of packs the
  // storage lacks or holds shorter than indexed.
  Status Load(const Context& ctx, bool checkPacks);
  // Writes index blobs listing `packs` (several when large); the last one
  // names `supersede`. `packs` is unchanged afterwards (its lists are moved
  // into each blob for encoding and back, never copied).
  Result<std::vector<BlobID>> Write(const Context& ctx, std::vector<IndexPack>& packs,
                                    const std::vector<BlobID>& supersede);
  // Replaces every index blob in effect by one listing the whole content
  // index; gives the number of blobs it replaced.
  Result<uint64_t> Compact(const Context& ctx);

  // Everything found wrong while loading, one error per index blob or pack.
  std::vector<Error> Problems() const;
  // The error of an index blob that could not be read, if there is one.
  std::optional<Error> FirstUnreadable() const;

 private:
  using PackLengths = std::unordered_map<BlobID, int64_t>;
  Result<PackLengths> listPackLengths(const Context& ctx);
  // Reads (cache, else storage) and decodes the index blobs of `todo`;
  // unreadable and foreign ones are recorded and left out.
  Result<std::vector<std::pair<BlobID, IndexBlob>>> readBlobs(const Context& ctx,
                                                              const std::vector<BlobMetadata>& todo);
  // Adds the entries of index blobs read after the first load.
  void merge(const std::vector<std::pair<BlobID, IndexBlob>>& decoded,
             const std::unordered_set<BlobID>& superseded, const PackLengths* lengths);
  // The first load: builds the whole content index in one go, releasing the
  // decoded blobs' entries on the way.
  void build(std::vector<std::pair<BlobID, IndexBlob>>& decoded, const std::unordered_set<BlobID>& superseded,
             const PackLengths* lengths);
  // The pack number of `p`, or nullopt (recorded) when the storage lacks it.
  std::optional<uint32_t> packOf(const IndexPack& p, const PackLengths* lengths, int64_t& len);
  // Drops entries (of indexes loaded earlier) whose pack is missing or too short.
  void dropMissing(const PackLengths& lengths);
  void notePackProblem(const BlobID& pack, bool missing, uint64_t count);

  ContentCore& core_;

  mutable std::mutex mu_;
  // State below is protected by mu_.
  std::unordered_set<BlobID> loaded_;      // index blobs in effect
  std::unordered_set<BlobID> superseded_;  // known to be superseded (maybe not deleted yet)
  std::map<BlobID, Error> unreadable_;
  std::unordered_set<BlobID> foreign_;  // of another repository
  // Indexed packs the storage lacks (true) or holds shorter than indexed
  // (false), with the number of contents forgotten.
  std::map<BlobID, std::pair<bool, uint64_t>> packProblems_;
  std::unordered_set<BlobID> loggedPackProblems_;
};

}  // namespace tavik::repo
