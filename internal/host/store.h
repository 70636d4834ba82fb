// The hosted blob store: the backup blobs that buddies keep on this device.
//
// Layout under the hosting root, one folder per owner (the buddy's device ID,
// 16 characters 0-9a-f):
//
//   <root>/<owner>/blobs/<blob id>              current content, byte for byte
//   <root>/<owner>/retained/<ns>-<ovw|del>-<id> former versions (replaced or deleted)
//   <root>/<owner>/tmp/put-<random>             uploads being received
//   <root>/<owner>/manifest.json                written once, labels the folder
//
// Every owner has a quota (given with each upload); uploads that would leave
// less than the volume's safety reserve free are refused; replaced and
// deleted blobs stay in `retained` for the grace period until Purge removes
// them. Uploads are streamed into a scratch file, synced and renamed into
// place, so a failed upload leaves nothing behind.
//
//   auto st = std::make_shared<host::Store>(hostingRoot, host::kDefaultGrace);
//   TAVIK_ASSIGN(auto meta, st->Put(ctx, owner, "p0123", reader, n, quota, {}));
//
// Threading: all operations may run at once from any thread. Each owner has
// a lock for directory setup, its usage count, reservations and the final
// renames; one more lock (taken after an owner's) makes the disk test and the
// reservation of in-flight bytes one step. Reads take no owner lock and see a
// blob either before or after a concurrent rename. The store logs nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"

namespace tavik::host {

// Sentinels (compared by identity; the protocol maps them to answers).
extern const Error ErrInvalidBlobID;   // "invalid blob id"
extern const Error ErrInvalidOwnerID;  // "invalid owner id"
extern const Error ErrBlobTooLarge;    // "blob too large"
extern const Error ErrBodyTooShort;    // "body shorter than announced"
extern const Error ErrBlobExists;      // "blob already exists"
extern const Error ErrBlobNotFound;    // "blob not found"
extern const Error ErrQuotaExceeded;   // "quota exceeded"
extern const Error ErrHostDiskFull;    // "host disk is full"
extern const Error ErrInvalidRange;    // "invalid range"
extern const Error ErrLocationInUse;   // "hosting location already holds data of buddies"

// The largest blob (256 MiB; that size itself is allowed).
inline constexpr int64_t kMaxBlobSize = int64_t{256} << 20;
// How long replaced and deleted blobs are kept (the agent's setting).
inline constexpr Duration kDefaultGrace = std::chrono::hours(24 * 30);
// Scratch files older than this are removed by Purge (left by a crash).
inline constexpr Duration kStaleUploadAge = std::chrono::hours(1);

// The blob ID rule: 1-200 characters [A-Za-z0-9._-], the first a letter,
// digit or underscore; not ending with "."; no ".."; the part before the first
// "." is none of the reserved device names CON, PRN, AUX, NUL, COM1-9, LPT1-9
// (in any case).
bool ValidID(std::string_view id);
// The owner ID rule: exactly 16 characters 0-9a-f.
bool ValidOwnerID(std::string_view id);

// Free and total bytes of a volume.
struct DiskSpace {
  int64_t free = 0;
  int64_t total = 0;

  // The safety reserve: Total / 50 (2 %), at least 1 GiB and at most 10 GiB.
  int64_t Reserve() const;
  // Free minus the reserve, never below 0.
  int64_t Usable() const;
  // Usable is below 64 MiB.
  bool Low() const;
  bool operator==(const DiskSpace&) const = default;
};

// Measures the volume holding a path.
using DiskMeter = std::function<Result<DiskSpace>(const std::filesystem::path&)>;
// The default meter: the volume of the nearest existing ancestor of `path`
// (cleaned), free bytes available to this process and total bytes.
// Failures: "disk space: <cause>" ("does not exist" when not even the top of
// the path exists).
Result<DiskSpace> MeasureDisk(const std::filesystem::path& path);

// A stored blob.
struct Meta {
  std::string id;
  int64_t length = 0;
  Time modTime{};  // the file's modification time
  bool operator==(const Meta&) const = default;
};

struct PutOptions {
  // Fail with ErrBlobExists instead of replacing an existing blob.
  bool doNotRecreate = false;
};

// The content of an upload: fills `buf`, returns the count, 0 at the end.
using Reader = std::function<Result<size_t>(std::span<uint8_t> buf)>;
// Receives a blob's bytes in order.
using Writer = std::function<Status(std::span<const uint8_t> data)>;
using ListFunc = std::function<Status(const Meta&)>;

class Store {
 public:
  // `clock` null: the system clock. The disk meter is MeasureDisk.
  explicit Store(std::filesystem::path root, Duration grace = kDefaultGrace,
                 std::shared_ptr<Clock> clock = nullptr);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Every operation fails with ErrInvalidOwnerID for an owner that breaks the
  // owner rule, before anything is touched; every operation naming a blob
  // fails with ErrInvalidBlobID for an ID that breaks ValidID.

  // Stores `length` bytes read from `body` as blob `id` of `owner`, within
  // `quota` bytes for that owner (blobs plus retained plus uploads in flight;
  // equal to the quota is allowed). ErrBlobTooLarge above 256 MiB (a negative
  // length too), ErrBlobExists with DoNotRecreate, ErrQuotaExceeded,
  // ErrHostDiskFull (the upload would dig into the volume's safety reserve),
  // ErrBodyTooShort when the body ends early. A replaced blob moves to
  // `retained` and stays counted.
  Result<Meta> Put(const Context& ctx, std::string_view owner, std::string_view id, const Reader& body,
                   int64_t length, int64_t quota, PutOptions opts = {});
  // Writes `length` bytes from `offset` (length -1: the whole blob) to `out`.
  // ErrBlobNotFound; ErrInvalidRange for a range outside the blob.
  Status Get(const Context& ctx, std::string_view owner, std::string_view id, int64_t offset, int64_t length,
             const Writer& out);
  Result<Meta> Stat(const Context& ctx, std::string_view owner, std::string_view id);
  // Calls `fn` for every current blob whose ID starts with `prefix`, in name
  // order; the first error of `fn` stops the walk and is returned.
  Status List(const Context& ctx, std::string_view owner, std::string_view prefix, const ListFunc& fn);
  // Moves the blob to `retained` (a missing blob counts as deleted). The
  // usage stays: the bytes still lie in `retained`.
  Status Delete(const Context& ctx, std::string_view owner, std::string_view id);
  // SHA-256 over `nonce` followed by the whole blob. The nonce must be 16 to
  // 64 bytes (ErrInvalidRange otherwise).
  Result<Sha256Digest> Challenge(const Context& ctx, std::string_view owner, std::string_view id,
                                 std::span<const uint8_t> nonce);
  // Bytes in the owner's current and retained blobs.
  Result<int64_t> Usage(const Context& ctx, std::string_view owner);
  // Removes the owner's retained blobs older than the grace period and
  // scratch files older than an hour. Gives the number of retained files
  // removed, also when it fails part-way.
  std::pair<int, Status> Purge(const Context& ctx, std::string_view owner);
  // The owner folders under the root (missing root: none).
  Result<std::vector<std::string>> Owners(const Context& ctx);

  std::filesystem::path Root() const;
  // Moves hosting to another folder (created with its parents). Refused with
  // ErrLocationInUse while any owner holds a byte (or its usage can't be
  // determined); nothing is moved.
  Status SetRoot(const Context& ctx, const std::filesystem::path& root);
  // The volume holding the root.
  Result<host::DiskSpace> DiskSpace(const Context& ctx) const;
  // Replaces the disk meter (tests, other platforms).
  void SetDiskMeter(DiskMeter meter);

 private:
  struct OwnerState {
    std::mutex mu;
    int64_t usage = -1;  // blobs + retained; -1 while not counted
    int64_t reserved = 0;
  };
  // The owner's state and folder (created on first use for the current root).
  std::pair<std::shared_ptr<OwnerState>, std::filesystem::path> owner(std::string_view id);
  Status ensureDirs(const std::filesystem::path& dir, std::string_view owner);
  Result<int64_t> usageLocked(OwnerState& st, const std::filesystem::path& dir);
  std::string retainedName(std::string_view reason, std::string_view id) const;
  Result<host::DiskSpace> measure() const;  // caller holds diskMu_

  const Duration grace_;
  const std::shared_ptr<Clock> clock_;
  DiskMeter space_;
  std::atomic<int64_t> inflight_{0};
  mutable std::mutex diskMu_;  // the disk test + reservation; guards space_
  mutable std::mutex mu_;      // guards root_ and owners_
  std::filesystem::path root_;
  std::map<std::string, std::shared_ptr<OwnerState>, std::less<>> owners_;
};

}  // namespace tavik::host
