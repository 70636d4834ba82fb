// The content layer: content-addressed, deduplicated, compressed and encrypted
// storage of byte strings ("contents") in pack blobs, with index blobs that map
// each content ID to its pack, and a local cache.
//
// - A content ID is HMAC-SHA-256 of the plaintext under a repository key, so the
//   storage never learns plain content hashes. Writing content that is already
//   indexed stores nothing.
// - Each content is compressed with zstd when that helps and sealed with
//   AES-256-GCM (its ID is the associated data, so a content can't be swapped).
// - Data contents go to "p" packs, metadata contents (directory listings, file
//   chunk lists) to "q" packs. Several packs upload at once; Write blocks when
//   too many are pending (bounded memory).
// - Crash consistency: a content becomes visible to a new open only after its
//   pack is stored and an index blob listing it is written (Flush). Packs without
//   an index are ignored (and removed by maintenance); index entries whose pack
//   is missing are dropped at open, so the next write stores that content again.
// - Index blobs ("i") and metadata packs are kept in the cache folder, so
//   listing, browsing and an unchanged backup read almost nothing from storage.
// - Manifests: small encrypted blobs under a caller's prefix (snapshot
//   manifests, e.g. prefix "s"), authenticated with their blob ID.
//
// ContentManager is thread-safe; Write, Read and Has may be called from any
// number of threads.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/codec.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "repo/blob.h"
#include "repo/format.h"

namespace tavik::repo {

extern const Error ErrContentNotFound;   // "content not found"
extern const Error ErrCorruptContent;    // "corrupt content" (failed authentication or decoding)
extern const Error ErrCorruptIndex;      // "corrupt index blob"
extern const Error ErrCorruptPack;       // "corrupt pack"
extern const Error ErrCorruptManifest;   // "corrupt manifest"
extern const Error ErrManifestNotFound;  // "manifest not found"
extern const Error ErrReadOnly;          // "repository is open read-only"
extern const Error ErrClosed;            // "content manager is closed"
// A blob another repository left on the same storage (e.g. one whose format
// blob was lost before this repository was created there): ignored.
extern const Error ErrForeignBlob;  // "blob of another repository"

enum class ContentKind : uint8_t { kData = 0, kMetadata = 1 };

// Blob prefixes used by the content layer; manifest prefixes must avoid them.
inline constexpr char kDataPackPrefix = 'p';
inline constexpr char kMetadataPackPrefix = 'q';
inline constexpr char kIndexPrefix = 'i';

class ContentID {
 public:
  static constexpr size_t kSize = 32;
  ContentID() = default;
  explicit ContentID(const std::array<uint8_t, kSize>& b) : b_(b) {}
  // 64 lower-case hex digits.
  std::string String() const;
  static Result<ContentID> Parse(std::string_view hex);
  static ContentID FromBytes(std::span<const uint8_t, kSize> b);
  const std::array<uint8_t, kSize>& Bytes() const { return b_; }
  bool IsZero() const;
  auto operator<=>(const ContentID&) const = default;
  bool operator==(const ContentID&) const = default;

 private:
  std::array<uint8_t, kSize> b_{};
};

struct ContentIDHash {
  size_t operator()(const ContentID& id) const noexcept {
    size_t h;
    static_assert(sizeof(h) <= ContentID::kSize);
    __builtin_memcpy(&h, id.Bytes().data(), sizeof(h));
    return h;
  }
};
using ContentIDSet = std::unordered_set<ContentID, ContentIDHash>;

struct ContentInfo {
  ContentID id;
  ContentKind kind = ContentKind::kData;
  BlobID packID;
  uint32_t offset = 0;          // in the pack
  uint32_t packedLength = 0;    // bytes in the pack (sealed, maybe compressed)
  uint32_t originalLength = 0;  // plaintext length
  bool compressed = false;
};

struct ContentOptions {
  // Cache folder for index blobs and metadata packs (created when missing);
  // empty: no disk cache (metadata packs are then kept in a small memory cache).
  std::filesystem::path cacheDir;
  // Upper bound of the disk cache; older metadata packs are removed beyond it.
  uint64_t maxCacheBytes = 2ull << 30;
  // Packs uploaded at once; Write blocks when this many are in flight and as
  // many more are sealed and waiting.
  int uploadParallelism = 4;
  // Attempts per pack upload before the error sticks (storage errors are often
  // passing hiccups).
  int uploadAttempts = 3;
  // Re-compute the content ID of every content read (catches a wrong key or a
  // decoder fault; authentication already catches tampering).
  bool verifyOnRead = true;
  // Open without writing anything (Write/Flush/manifest puts give ErrReadOnly).
  bool readOnly = false;
  // Check at open that every indexed pack exists (one listing per pack prefix)
  // and forget entries of missing packs.
  bool checkPacksOnOpen = true;
  Logger log;
};

// Counters since open (a snapshot of atomics).
struct ContentStats {
  uint64_t contentsWritten = 0;  // new contents stored
  uint64_t bytesWritten = 0;     // their plaintext bytes
  uint64_t contentsDeduped = 0;  // Write calls that found the content already present
  uint64_t bytesDeduped = 0;
  uint64_t packsUploaded = 0;
  uint64_t bytesUploaded = 0;  // bytes of packs, index blobs and manifests put
  uint64_t contentsRead = 0;
  uint64_t bytesRead = 0;     // plaintext bytes returned by Read
  uint64_t storageReads = 0;  // GetBlob calls made on the storage
  uint64_t storageBytesRead = 0;
  uint64_t cacheHits = 0;
};

struct PackInfo {
  BlobID id;
  ContentKind kind = ContentKind::kData;
  int64_t length = 0;  // -1 when indexed but missing from the storage
  Time modTime{};
  std::vector<ContentInfo> contents;  // from the index (empty for an unreferenced pack)
};

struct GCOptions {
  // Packs younger than this are neither rewritten nor deleted (another writer
  // may still be about to index them).
  std::chrono::seconds minPackAge{std::chrono::hours(1)};
  // Rewrite a pack when at least this fraction of its bytes is unreferenced.
  double rewriteThreshold = 0.2;
  // Count only; change nothing.
  bool dryRun = false;
};

struct GCResult {
  uint64_t packsDeleted = 0;
  uint64_t packsRewritten = 0;
  uint64_t contentsDropped = 0;
  uint64_t bytesFreed = 0;  // pack bytes removed from the storage
  uint64_t unreferencedPacksDeleted = 0;
  uint64_t packsRecovered = 0;  // unreferenced packs holding live contents, indexed again
  uint64_t indexesCompacted = 0;
};

struct VerifyOptions {
  // Also read every pack and authenticate (and re-hash) each content.
  bool readContents = false;
};

struct VerifyResult {
  uint64_t packsChecked = 0;
  uint64_t contentsChecked = 0;
  uint64_t unreferencedPacks = 0;  // packs no index lists (left by an interrupted upload)
  std::vector<Error> problems;     // each a clear description; empty = healthy
  bool Ok() const { return problems.empty(); }
};

struct ManifestInfo {
  std::string name;  // the blob ID without the prefix
  int64_t length = 0;
  Time modTime{};
};

class ContentManager {
 public:
  // Loads the indexes (from the cache where possible). The storage must stay
  // usable for the manager's lifetime.
  static Result<std::unique_ptr<ContentManager>> Open(const Context& ctx,
                                                      std::shared_ptr<BlobStorage> storage,
                                                      const Format& format, ContentOptions opts = {});
  ~ContentManager();  // does not flush: contents not flushed are lost (by design)
  ContentManager(const ContentManager&) = delete;
  ContentManager& operator=(const ContentManager&) = delete;

  // Stores `data` unless a content with its ID is already present; returns the ID.
  Result<ContentID> Write(const Context& ctx, std::span<const uint8_t> data, ContentKind kind);
  // Write for several contents at once (cheaper for many small ones); their
  // IDs go to `ids`, which holds as many as `data`.
  Status WriteMany(const Context& ctx, std::span<const std::span<const uint8_t>> data, ContentKind kind,
                   std::span<ContentID> ids);
  // The content ID `data` would get (no I/O).
  ContentID ComputeID(std::span<const uint8_t> data) const;
  Result<Bytes> Read(const Context& ctx, const ContentID& id);
  // Reads many contents with few storage requests: contents in the same pack are
  // fetched as one or a few range reads. `cb` is called once per ID (in no fixed
  // order, possibly from several threads) with the bytes or the error; the first
  // error returned by `cb` stops the batch. It holds at most about
  // `o.threads` x (`o.maxRange` + a decoded content) at once.
  struct ReadManyOptions {
    uint64_t maxRange = 16 << 20;  // bytes of one range read
    size_t threads = 4;            // range reads in flight
  };
  Status ReadMany(const Context& ctx, std::span<const ContentID> ids,
                  const std::function<Status(const ContentID&, Result<Bytes>)>& cb, ReadManyOptions o);
  Status ReadMany(const Context& ctx, std::span<const ContentID> ids,
                  const std::function<Status(const ContentID&, Result<Bytes>)>& cb) {
    return ReadMany(ctx, ids, cb, ReadManyOptions{});
  }
  bool Has(const ContentID& id) const;
  Result<ContentInfo> Info(const ContentID& id) const;

  // Uploads every pending pack, waits until all are stored, then writes an index
  // blob listing their contents. After it returns, every content written before
  // it began is readable by a new open.
  Status Flush(const Context& ctx);
  // Flush, then refuse further use.
  Status Close(const Context& ctx);

  ContentStats Stats() const;
  const Format& RepositoryFormat() const;
  BlobStorage& Storage() const;

  // Encrypted small blobs named prefix + name. The prefix is one or more letters
  // that are not a content layer prefix ("p", "q", "i") and don't make a name
  // starting with the format blob's; the name uses [A-Za-z0-9._-].
  Status PutManifest(const Context& ctx, std::string_view prefix, std::string_view name,
                     std::span<const uint8_t> data);
  Result<Bytes> GetManifest(const Context& ctx, std::string_view prefix, std::string_view name);
  Result<std::vector<ManifestInfo>> ListManifests(const Context& ctx, std::string_view prefix);
  Status DeleteManifest(const Context& ctx, std::string_view prefix, std::string_view name);

  // Maintenance (run it in an exclusive session).
  // Every pack in the storage and every indexed pack, with its indexed contents.
  Result<std::vector<PackInfo>> ListPacks(const Context& ctx);
  // Drops contents not in `live`: deletes packs with nothing live, rewrites packs
  // whose unreferenced share exceeds the threshold, deletes old unreferenced
  // packs (re-indexing instead those that hold live contents no index lists),
  // and replaces all index blobs by one compact index. Crash-safe at every
  // step: new packs and the new index are stored before anything is deleted.
  Result<GCResult> CollectGarbage(const Context& ctx, const ContentIDSet& live, const GCOptions& opts = {});
  // Merges all index blobs into one (drops nothing).
  Status CompactIndexes(const Context& ctx);
  // Checks that every indexed pack exists and is long enough; with readContents
  // also decrypts every content. Problems are listed, not returned as an error.
  Result<VerifyResult> Verify(const Context& ctx, const VerifyOptions& opts = {});
  // Re-reads the index blobs (e.g. after another writer flushed).
  Status Refresh(const Context& ctx);

  struct Impl;

 private:
  explicit ContentManager(std::unique_ptr<Impl> impl);
  Status checkWrite(ContentKind kind, std::span<const std::span<const uint8_t>> data) const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavik::repo
