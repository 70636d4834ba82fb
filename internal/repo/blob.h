// Blob storage: the flat key/value store a repository lives in (a folder on a
// local disk, a buddy reached over HTTP, ...). Blobs are immutable byte strings
// named by IDs of the characters [A-Za-z0-9._-] (the first a letter, digit or
// underscore, at most 200 characters).
//
// Implementations must be safe to call from many threads at once: the content
// layer keeps several uploads and reads in flight.
//
// Storage kinds are registered by name and opened from a ConnectionInfo (kind +
// JSON options), the form kept in a repository's local configuration. The kind
// "filesystem" (options {"path": "<folder>"}) is built in.
//
// Note for implementers: inside a class derived from BlobStorage the unqualified
// name ConnectionInfo means the member function; name the type repo::ConnectionInfo.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/codec.h"
#include "base/context.h"
#include "base/error.h"

namespace tavik::repo {

// Sentinel errors every storage returns (bare or wrapped) for these cases.
extern const Error ErrBlobNotFound;              // "blob not found"
extern const Error ErrBlobAlreadyExists;         // "blob already exists"
extern const Error ErrInvalidOffsetOrLength;     // "invalid offset or length"
extern const Error ErrUnsupportedPutOption;      // "unsupported put option"
extern const Error ErrSetTimeUnsupported;        // "setting blob modification time is unsupported"
extern const Error ErrObjectLockingUnsupported;  // "object locking is unsupported"
extern const Error ErrUnsupportedMethod;         // "unsupported method, storage is not a volume"

using BlobID = std::string;

// True for an ID of 1-200 characters [A-Za-z0-9._-], the first a letter, digit or
// underscore, not ending with "." and without "..".
bool ValidBlobID(std::string_view id);

struct BlobMetadata {
  BlobID id;
  int64_t length = 0;
  Time modTime{};
};

enum class RetentionMode { kNone, kGovernance, kCompliance };

struct PutOptions {
  // Fail with ErrBlobAlreadyExists instead of replacing an existing blob.
  bool doNotRecreate = false;
  // Object locking (storages without it answer ErrUnsupportedPutOption).
  RetentionMode retentionMode = RetentionMode::kNone;
  std::chrono::seconds retentionPeriod{0};
  // Store the blob with this modification time (ErrSetTimeUnsupported where the
  // storage can't).
  std::optional<Time> setModTime;
  // When set, receives the blob's stored modification time.
  Time* getModTime = nullptr;

  bool HasRetention() const { return retentionMode != RetentionMode::kNone || retentionPeriod.count() != 0; }
};

struct ConnectionInfo {
  std::string kind;        // "filesystem", "tavik-peer", ...
  nlohmann::json options;  // the kind's own options
};

struct Capacity {
  uint64_t sizeBytes = 0;
  uint64_t freeBytes = 0;
};

using ListCallback = std::function<Status(const BlobMetadata&)>;

class BlobStorage {
 public:
  virtual ~BlobStorage() = default;

  // Reads `length` bytes from `offset` into `out` (replacing its contents); a
  // negative length reads the whole blob (offset must then be 0). A range
  // outside the blob gives ErrInvalidOffsetOrLength; a missing blob
  // ErrBlobNotFound.
  virtual Status GetBlob(const Context& ctx, const BlobID& id, int64_t offset, int64_t length,
                         Bytes& out) = 0;
  virtual Result<BlobMetadata> GetMetadata(const Context& ctx, const BlobID& id) = 0;
  // Stores the blob durably before returning (replacing an existing one unless
  // opts.doNotRecreate).
  virtual Status PutBlob(const Context& ctx, const BlobID& id, std::span<const uint8_t> data,
                         const PutOptions& opts = {}) = 0;
  // Deleting a missing blob succeeds or gives ErrBlobNotFound, depending on the
  // storage; callers treat both as success.
  virtual Status DeleteBlob(const Context& ctx, const BlobID& id) = 0;
  // Calls `cb` for every blob whose ID starts with `prefix`, in no fixed order;
  // the first error of `cb` stops the listing and is returned.
  virtual Status ListBlobs(const Context& ctx, std::string_view prefix, const ListCallback& cb) = 0;

  virtual repo::ConnectionInfo ConnectionInfo() const = 0;
  virtual std::string DisplayName() const = 0;
  virtual Status Close(const Context& ctx) = 0;
  virtual Status FlushCaches(const Context& ctx) = 0;
  virtual Status ExtendBlobRetention(const Context& ctx, const BlobID& id, RetentionMode mode,
                                     std::chrono::seconds period) = 0;
  virtual Result<Capacity> GetCapacity(const Context& ctx) = 0;
  virtual bool IsReadOnly() const = 0;
};

// Registry of storage kinds. A factory builds a storage from the kind's options.
using StorageFactory = std::function<Result<std::shared_ptr<BlobStorage>>(const nlohmann::json& options)>;
// Registers (or replaces) a kind. Thread-safe.
void RegisterStorageKind(std::string kind, StorageFactory factory);
bool StorageKindRegistered(std::string_view kind);
// Opens a storage of a registered kind: "unknown storage kind %q" otherwise.
Result<std::shared_ptr<BlobStorage>> OpenStorage(const repo::ConnectionInfo& info);

// Helpers for callers.
// Lists all blobs with `prefix` into a vector.
Result<std::vector<BlobMetadata>> ListAllBlobs(const Context& ctx, BlobStorage& st, std::string_view prefix);
// True when the blob exists (ErrBlobNotFound → false, other errors returned).
Result<bool> BlobExists(const Context& ctx, BlobStorage& st, const BlobID& id);
// Deletes a blob; one that is already gone (ErrBlobNotFound) is no error.
Status DeleteBlobIfExists(const Context& ctx, BlobStorage& st, const BlobID& id);

}  // namespace tavik::repo
