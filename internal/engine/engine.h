// The backup engine: one snapshot repository per buddy, its blobs stored at
// the buddy through the host blob protocol.
//
//   engine::Engine e(dataDir, deviceName, [&] { return agent.Passphrase(); }, log);
//   engine::Target t{buddyID, pc.client, pc.baseURL, challenges};
//   auto [res, err] = e.BackupWithProgress(ctx, t, {{"/home/a/Documents", {"*.tmp"}}}, onProgress);
//   auto snaps = e.Snapshots(ctx, t);                       // newest first
//   auto [ver, verr] = e.Verify(ctx, t, 20);                // read back 20 random files
//   auto [passed, cerr] = e.RunChallenges(ctx, t, 10);      // prove the buddy holds the blobs
//
// Local files per buddy B, below the data directory: "repos/B" (0700) with
// "repository.config" (present = connected) and the library's "cache".
// A repository is created at the buddy on the first operation when the buddy
// holds no format blob; otherwise the existing one is connected to (a wrong
// passphrase gives ErrPassphraseMismatch).
//
// Threading: every operation on one buddy holds that buddy's lock for its
// whole duration (a browse waits for a running backup to the same buddy);
// different buddies run in parallel. The target registry, the upload counters
// and the upload limiter are process-wide and shared by all engines.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/codec.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "http/http.h"

namespace tavik::repo {
class Repository;
}

namespace tavik::engine {

// Sentinels (compared by identity through any wrapping).
extern const Error ErrNotAccepted;         // "buddy has not accepted the pairing yet"
extern const Error ErrBuddyQuotaFull;      // "storage at buddy is full"
extern const Error ErrBuddyDiskFull;       // "disk at buddy is full"
extern const Error ErrIntegrity;           // "buddy failed an integrity challenge"
extern const Error ErrNoPassphrase;        // "no backup passphrase set"
extern const Error ErrPassphraseMismatch;  // "passphrase does not match the repository at the buddy"
extern const Error ErrNotFound;            // "not found" (snapshot or path)

// The library's storage kind of a buddy's repository.
inline constexpr std::string_view kStorageKind = "tavik-peer";

// An integrity challenge of a blob stored at a buddy:
// Hash = SHA-256(Nonce || the blob's bytes).
struct Challenge {
  std::string blobID;
  Bytes nonce;  // 32 bytes
  Bytes hash;   // 32 bytes
  bool operator==(const Challenge&) const = default;
};

// Where the challenges are kept (the agent's database).
class ChallengeStore {
 public:
  virtual ~ChallengeStore() = default;
  // Adds or replaces the challenge of (buddy, blob).
  virtual Status AddChallenge(const Context& ctx, std::string_view buddyID, const Challenge& c) = 0;
  // At most `count` of the buddy's challenges, picked at random.
  virtual Result<std::vector<Challenge>> RandomChallenges(const Context& ctx, std::string_view buddyID,
                                                          int count) = 0;
  // A missing challenge is no error.
  virtual Status RemoveChallenge(const Context& ctx, std::string_view buddyID, std::string_view blobID) = 0;
};

// One buddy as the engine sees it.
struct Target {
  std::string buddyID;                         // the buddy's device ID
  std::shared_ptr<http::Client> client;        // reaches the buddy (from the transport)
  std::string baseURL;                         // protocol paths are appended to it
  std::shared_ptr<ChallengeStore> challenges;  // may be null: no challenges
};

// A folder to back up.
struct Source {
  std::string path;                   // a local folder
  std::vector<std::string> excludes;  // gitignore-style ignore rules
};

struct BackupResult {
  int64_t bytesNew = 0;    // bytes stored at the buddy during the call
  int64_t bytesTotal = 0;  // sum of the snapshots' total file sizes
  int64_t files = 0;
  int snapshots = 0;  // snapshots made
  int64_t readErrors = 0;
  std::vector<std::string> failedPaths;  // at most 10 "path: error" texts
};

struct Snapshot {
  std::string id;
  std::string source;  // the folder path
  Time startTime{}, endTime{};
  int64_t totalBytes = 0;
  int64_t files = 0;
  int64_t dirs = 0;
  bool incomplete = false;
};

struct Entry {
  std::string name;
  bool dir = false;
  int64_t size = 0;
  Time modTime{};
  bool operator==(const Entry&) const = default;
};

struct RestoreResult {
  std::string target;  // the path that was written
  int64_t files = 0;
  int64_t bytes = 0;
};

struct VerifyResult {
  int64_t files = 0;
  int64_t bytes = 0;
};

// Live progress of a backup.
struct Progress {
  int source = 0;  // 1-based number of the folder being saved
  int sources = 0;
  std::string sourcePath;
  bool estimated = false;  // the totals are known
  int64_t totalBytes = 0;
  int64_t totalFiles = 0;
  int64_t doneBytes = 0;
  int64_t doneFiles = 0;
  int64_t uploaded = 0;  // bytes stored at the buddy since the backup call began
  std::string currentFile;
  int64_t readErrors = 0;
};

// The answer of a buddy's ping.
struct PingResult {
  int64_t quotaBytes = 0;
  int64_t usedBytes = 0;
  bool diskFull = false;
};

class progressTracker;

// A live view of one folder's progress; Snapshot may be called from any
// thread at any time (also after the backup ended).
class ProgressHandle {
 public:
  ProgressHandle() = default;
  explicit ProgressHandle(std::shared_ptr<const progressTracker> t) : t_(std::move(t)) {}
  Progress Snapshot() const;

 private:
  std::shared_ptr<const progressTracker> t_;
};
// Called once per folder, when its upload starts.
using ProgressFunc = std::function<void(ProgressHandle)>;
// The backup passphrase ("" when none is set).
using PassphraseFunc = std::function<Result<std::string>()>;

class Engine {
 public:
  Engine(std::filesystem::path dataDir, std::string hostname, PassphraseFunc passphrase, Logger log);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Connects to the buddy's repository, creating it there when the buddy has
  // none; gives the repository ID (lower-case hex).
  Result<std::string> Ensure(const Context& ctx, const Target& t);

  // Snapshots each folder (one snapshot per folder). A failing folder doesn't
  // stop the others: the joined errors ("<path>: <cause>") are returned with
  // a result that counts the saved ones.
  std::pair<BackupResult, Status> Backup(const Context& ctx, const Target& t,
                                         const std::vector<Source>& sources);
  std::pair<BackupResult, Status> BackupWithProgress(const Context& ctx, const Target& t,
                                                     const std::vector<Source>& sources,
                                                     ProgressFunc progress);
  // Every snapshot of the repository, newest first.
  Result<std::vector<Snapshot>> Snapshots(const Context& ctx, const Target& t);
  // The folder at `path` ("/"-separated, "\" accepted; "" or "/" is the root)
  // of a snapshot: folders first, then by name ignoring case. ErrNotFound for
  // a missing snapshot or path or a file; "invalid path %q" for "..", "." or
  // empty components.
  Result<std::vector<Entry>> Browse(const Context& ctx, const Target& t, std::string_view snapshotID,
                                    std::string_view path);
  // Restores the file or folder at `path` of a snapshot into `targetFolder`
  // (absolute) under its own name (the root: under the source folder's name).
  Result<RestoreResult> Restore(const Context& ctx, const Target& t, std::string_view snapshotID,
                                std::string_view path, const std::filesystem::path& targetFolder,
                                bool overwrite);
  // Reads back `sampleSize` random files of the newest snapshot of each
  // source (out of at most 5,000); gives the counts so far on failure.
  std::pair<VerifyResult, Status> Verify(const Context& ctx, const Target& t, int sampleSize);

  // Asks the buddy to answer `count` random challenges; gives the number
  // passed (so far, on failure). ErrIntegrity for a missing or modified blob.
  std::pair<int, Status> RunChallenges(const Context& ctx, const Target& t, int count);
  // The buddy's quota and usage for this device (one attempt).
  Result<PingResult> Ping(const Context& ctx, const Target& t);
  // Limits uploads to all buddies to `bytesPerSecond` (0 or less: no limit).
  // Process-wide.
  void SetUploadLimit(int64_t bytesPerSecond);
  // Bytes stored at the buddy since the process started. Process-wide.
  static int64_t UploadedBytes(std::string_view buddyID);

  // The buddy's local repository folder and configuration file.
  std::filesystem::path RepoDir(std::string_view buddyID) const;
  std::filesystem::path ConfigPath(std::string_view buddyID) const;

  // Parallel pack uploads per repository (the library's default when 0).
  void SetUploadParallelism(int n) { uploadParallelism_ = n; }

 private:
  using Unlock = std::unique_lock<std::mutex>;
  Unlock lock(std::string_view buddyID);
  Result<std::string> pass() const;
  Result<std::string> ensureLocked(const Context& ctx, const Target& t);
  // ensureLocked, leaving the repository open (the caller closes it).
  Result<std::shared_ptr<repo::Repository>> ensureOpen(const Context& ctx, const Target& t);
  Result<std::shared_ptr<repo::Repository>> open(const Context& ctx, const Target& t);

  const std::filesystem::path dataDir_;
  const std::string hostname_;
  const PassphraseFunc passphrase_;
  const Logger log_;
  std::atomic<int> uploadParallelism_{0};
  std::mutex locksMu_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks_;
};

// JSON bodies (keys as the local API gives them).
void to_json(nlohmann::json& j, const Snapshot& s);
void to_json(nlohmann::ordered_json& j, const Snapshot& s);
void to_json(nlohmann::json& j, const Entry& e);
void to_json(nlohmann::ordered_json& j, const Entry& e);
void to_json(nlohmann::json& j, const RestoreResult& r);
void to_json(nlohmann::ordered_json& j, const RestoreResult& r);
void to_json(nlohmann::json& j, const VerifyResult& r);
void to_json(nlohmann::ordered_json& j, const VerifyResult& r);
void to_json(nlohmann::json& j, const Progress& p);
void to_json(nlohmann::ordered_json& j, const Progress& p);

}  // namespace tavik::engine
