// The snapshot repository library: deduplicated, compressed and encrypted
// snapshots of local folders in a blob storage.
//
//   CreateRepository(ctx, storage, pass, {});            // writes the format blob
//   Connect(ctx, *storage, "repo.config", pass, {...});   // local configuration
//   TAVIK_ASSIGN(auto r, Open(ctx, "repo.config", pass));
//   r->WriteSession(ctx, {"backup"}, [&](RepositoryWriter& w) -> Status {
//     TAVIK_ASSIGN(auto m, w.Upload(ctx, "/data", src, policy, prev, opts));
//     TAVIK_TRY(w.SaveSnapshot(ctx, m));
//     return Ok();
//   });
//
// Threading: a Repository may be used from several threads; an upload or a
// restore runs its own worker threads. Write sessions of one process share the
// repository; a direct session ("maintenance") waits until no other session of
// the process runs and keeps new ones waiting.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "repo/blob.h"
#include "repo/content.h"
#include "repo/format.h"
#include "repo/policy.h"
#include "repo/snapshot.h"
#include "repo/tree.h"

namespace tavik::repo {

extern const Error ErrNotAFolder;        // "not a folder"
extern const Error ErrSnapshotNotFound;  // "snapshot not found"
extern const Error ErrNotConnected;      // "repository is not connected"

// ---- connection ----

struct ClientOptions {
  std::string hostname, username, description;
};

struct ConnectOptions {
  ClientOptions client;
  std::filesystem::path cacheDir;  // relative paths are taken from the config file's folder
};

struct OpenOptions {
  Logger log;
  // Parallel pack uploads of the content layer; 0: the storage's choice (6
  // for a local folder, whose disk writes several synced packs back faster
  // than one after another; 4 otherwise). Each costs a pack buffer.
  int uploadParallelism = 0;
  // Clock for snapshot times and maintenance schedules (tests).
  std::shared_ptr<Clock> clock;
};

// Creates a repository on `storage` (ErrRepositoryExists when there is one).
Status CreateRepository(const Context& ctx, BlobStorage& storage, std::string_view passphrase,
                        const FormatOptions& opts = {});
// Checks the passphrase against the repository on `storage` and writes the
// local configuration file (storage connection, cache folder, client identity;
// never the passphrase). A wrong passphrase gives ErrInvalidPassword.
Status Connect(const Context& ctx, BlobStorage& storage, const std::filesystem::path& configFile,
               std::string_view passphrase, const ConnectOptions& opts);
// Removes the configuration file (the repository and the cache stay).
Status Disconnect(const std::filesystem::path& configFile);

// ---- progress ----

// The upload's notices. Override what you need; everything else is ignored.
class ProgressReceiver {
 public:
  virtual ~ProgressReceiver() = default;
  // Asked once per upload: no notices at all when false.
  virtual bool Enabled() const { return true; }
  // "classic": a walk next to the upload counts files and bytes first (an
  // upload that ends before it reports its own totals as the estimate);
  // "none": no estimate.
  virtual std::string EstimationKind() const { return "classic"; }

  virtual void Estimated(int64_t /*files*/, int64_t /*bytes*/) {}
  virtual void HashingFile(std::string_view /*relPath*/) {}
  virtual void HashedBytes(int64_t /*n*/) {}
  // A file taken over unread from the previous snapshot.
  virtual void CachedFile(std::string_view /*relPath*/, int64_t /*bytes*/) {}
  // `err` is null for success.
  virtual void FinishedFile(std::string_view /*relPath*/, const Error* /*err*/) {}

  virtual void UploadStarted() {}
  virtual void UploadFinished() {}
  virtual void StartedDirectory(std::string_view /*relPath*/) {}
  virtual void FinishedDirectory(std::string_view /*relPath*/) {}
  virtual void ExcludedFile(std::string_view /*relPath*/, int64_t /*size*/) {}
  virtual void ExcludedDir(std::string_view /*relPath*/) {}
  virtual void UploadedBytes(int64_t /*n*/) {}
  virtual void Failed(std::string_view /*relPath*/, const Error& /*err*/, bool /*ignored*/) {}
};

struct UploadOptions {
  ProgressReceiver* progress = nullptr;
  // A resumable partial snapshot is saved at this interval (0: none).
  Duration checkpointInterval{0};
  // Files and chunks processed at once (0: the policy's, else one per CPU this
  // process may use, at most 8).
  int parallelism = 0;
  // Read every file, even unchanged ones.
  bool forceHash = false;
  std::string description;
  // Test hook: called for every file whose contents are read.
  std::function<void(std::string_view relPath)> onFileRead;
};

// ---- restore ----

struct RestoreOutputOptions {
  bool overwriteDirectories = true;
  bool overwriteFiles = false;
  bool overwriteSymlinks = false;
  bool ignorePermissionErrors = true;
  bool writeFilesAtomically = true;
  bool skipOwners = true;
  bool skipPermissions = false;
  bool skipTimes = false;
  bool writeSparseFiles = false;
};

struct RestoreOptions {
  // Files written at once; 0: as many as the CPUs this process may use.
  int parallel = 4;
  // Files already present with the same size and modification time are skipped.
  bool incremental = false;
  // Errors of single entries are counted instead of stopping the restore.
  bool ignoreErrors = false;
  // Folders below this depth are left out (-1: any depth).
  int restoreDirEntryAtDepth = -1;
  // About how many bytes of file data the writers may hold at once, whatever
  // their number (a single file larger than this still goes on, alone).
  int64_t memoryBudget = 64 << 20;
};

struct RestoreStats {
  int64_t restoredFiles = 0, restoredDirs = 0, restoredSymlinks = 0;
  int64_t restoredBytes = 0;
  int64_t skippedFiles = 0, skippedBytes = 0;
  int64_t ignoredErrors = 0;
};

// ---- reading files ----

class FileReader {
 public:
  virtual ~FileReader() = default;
  virtual int64_t Size() const = 0;
  // Reads up to out.size() bytes; 0 at the end.
  virtual Result<size_t> Read(const Context& ctx, std::span<uint8_t> out) = 0;
  virtual Status Seek(int64_t offset) = 0;
};

// ---- maintenance ----

enum class MaintenanceMode { kAuto, kQuick, kFull };

struct MaintenanceSafety {
  // Packs younger than this are never deleted or rewritten.
  Duration minPackAge = std::chrono::hours(4);
  // Sessions whose marker was not refreshed for this long are considered dead.
  Duration sessionExpiry = std::chrono::hours(24);
  static MaintenanceSafety Full() { return {}; }
  static MaintenanceSafety None() { return {Duration{0}, std::chrono::hours(24)}; }
};

struct MaintenanceResult {
  bool ran = false;  // false: not due, or this client is not the owner
  bool full = false;
  GCResult gc;
  int64_t liveContents = 0;
};

class RepositoryWriter;

struct WriteSessionOptions {
  std::string purpose;
  // Flush contents written so far even when the session's function failed.
  bool flushOnFailure = true;
};

class Repository : public std::enable_shared_from_this<Repository> {
 public:
  ~Repository();
  Status Close(const Context& ctx);

  const Bytes& UniqueID() const;
  const ClientOptions& Client() const;
  ContentManager& Contents();
  const std::filesystem::path& ConfigFile() const;

  // Snapshots.
  Result<std::vector<SourceInfo>> ListSources(const Context& ctx);
  // Oldest first.
  Result<std::vector<SnapshotManifest>> ListSnapshots(const Context& ctx, const SourceInfo& src);
  Result<SnapshotManifest> LoadSnapshot(const Context& ctx, std::string_view id);

  // Browsing.
  Result<std::vector<DirEntry>> ListFolder(const Context& ctx, const DirEntry& dir);
  // nullopt when there is no child of that exact name.
  Result<std::optional<DirEntry>> FindChild(const Context& ctx, const DirEntry& dir, std::string_view name);
  Result<std::unique_ptr<FileReader>> OpenFile(const Context& ctx, const DirEntry& file);
  // Restores `entry` (a file, folder or link) to `dest`, which names the entry
  // itself (not the folder it goes into).
  Result<RestoreStats> Restore(const Context& ctx, const DirEntry& entry, const std::filesystem::path& dest,
                               const RestoreOutputOptions& out, const RestoreOptions& opts);

  // Policies.
  Result<Policy> GlobalPolicy(const Context& ctx);
  Result<std::optional<Policy>> SourcePolicy(const Context& ctx, const SourceInfo& src);
  // Defaults, then the global policy, then the source's own.
  Result<Policy> EffectivePolicy(const Context& ctx, const SourceInfo& src);
  Result<MaintenanceParams> GetMaintenanceParams(const Context& ctx);

  // Sessions. `fn` may use the writer only while it runs.
  Status WriteSession(const Context& ctx, const WriteSessionOptions& opts,
                      const std::function<Status(RepositoryWriter&)>& fn);
  // The exclusive session of maintenance.
  Status DirectWriteSession(const Context& ctx, const WriteSessionOptions& opts,
                            const std::function<Status(RepositoryWriter&)>& fn);

  struct Impl;
  explicit Repository(std::unique_ptr<Impl> impl);

 private:
  friend class RepositoryWriter;
  std::unique_ptr<Impl> impl_;
};

// Opens a repository from a configuration file written by Connect.
Result<std::shared_ptr<Repository>> Open(const Context& ctx, const std::filesystem::path& configFile,
                                         std::string_view passphrase, const OpenOptions& opts = {});

class RepositoryWriter {
 public:
  Repository& Repo() { return *repo_; }

  Status SetGlobalPolicy(const Context& ctx, const Policy& p);
  Status SetSourcePolicy(const Context& ctx, const SourceInfo& src, const Policy& p);
  Status SetMaintenanceParams(const Context& ctx, const MaintenanceParams& p);

  // Snapshots `folder` (which must be a local folder) as `src`. `previous`
  // are earlier snapshots of the source, whose unchanged files are taken over
  // unread. The result is not saved yet (SaveSnapshot).
  Result<SnapshotManifest> Upload(const Context& ctx, const std::filesystem::path& folder,
                                  const SourceInfo& src, const Policy& policy,
                                  const std::vector<SnapshotManifest>& previous,
                                  const UploadOptions& opts = {});
  // Stores the manifest after every content it references is durable; gives
  // the snapshot ID. Checkpoints the snapshot supersedes are then removed.
  Result<std::string> SaveSnapshot(const Context& ctx, SnapshotManifest& m);
  Status DeleteSnapshot(const Context& ctx, std::string_view id);
  // Deletes the snapshots of `src` that fall out of the retention policy;
  // gives their IDs.
  Result<std::vector<std::string>> ApplyRetention(const Context& ctx, const SourceInfo& src);
  // Runs only in a direct session.
  Result<MaintenanceResult> RunMaintenance(const Context& ctx, MaintenanceMode mode,
                                           const MaintenanceSafety& safety = MaintenanceSafety::Full());

  const std::string& SessionID() const { return sessionId_; }
  const std::string& Purpose() const { return purpose_; }

 private:
  friend class Repository;
  RepositoryWriter(Repository* r, std::string id, std::string purpose, bool direct)
      : repo_(r), sessionId_(std::move(id)), purpose_(std::move(purpose)), direct_(direct) {}
  Repository* repo_;
  std::string sessionId_, purpose_;
  bool direct_;
};

// Checks that `folder` exists and is a folder: the stat error (missing,
// no access) or ErrNotAFolder.
Status CheckLocalFolder(const std::filesystem::path& folder);

// The previous snapshots an upload of `src` should build on: the newest
// complete one and any newer incomplete ones (newest first).
std::vector<SnapshotManifest> PreviousSnapshots(const std::vector<SnapshotManifest>& all);

}  // namespace tavik::repo
