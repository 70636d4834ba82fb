// Pieces of the engine shared by its files: the buddy blob storage, the
// process-wide registry, counters and limiter, the request retry rules and
// the progress tracker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/ratelimit.h"
#include "http/http.h"
#include "repo/blob.h"
#include "repo/repo.h"
#include "repo/retry.h"

namespace tavik::engine {

// ---- process-wide state ----

// Registers the storage kind once, then remembers `t` as the buddy's target.
void registerTarget(const Target& t);
// The buddy's upload counter (bytes stored there since the process started).
std::shared_ptr<std::atomic<int64_t>> counter(std::string_view buddyID);
// The upload limiter installed now, or null.
std::shared_ptr<TokenBucket> uploadLimiter();
void setUploadLimiter(std::shared_ptr<TokenBucket> b);

// ---- sending requests ----

// How transport failures are retried: 3 attempts, 1 s and then 2 s apart;
// protocol answers are never retried; the last failure reads "buddy not
// reachable: <cause>". The same rules serve the storage (as the library's
// retry decorator around remoteStorage) and the challenge requests.
repo::RetryPolicy peerRetries();
// Whether an error of remoteStorage is a transport failure (worth another
// attempt) rather than an answer of the buddy or a local refusal.
bool transportFailure(const Error& e);

// Builds one attempt's request (a body is produced anew each time).
using RequestFactory = std::function<Result<http::ClientRequest>()>;
// Sends with `rules` (one attempt when absent): any HTTP answer ends the
// loop; a transport failure is retried unless the context ended. A factory
// failure: "build request: ...".
Result<http::ClientResponse> doRequest(const Context& ctx, http::Client& client, const RequestFactory& make,
                                       const repo::RetryPolicy* rules = nullptr);
// The blob storage of a buddy as the library uses it: remoteStorage behind
// the retry decorator.
std::shared_ptr<repo::BlobStorage> peerStorage(const Target& t);
// The error of an unsuccessful answer (reads at most 512 bytes of its body).
Error statusErr(http::ClientResponse& resp);

std::string blobURL(const Target& t, std::string_view id, std::string_view query = {});

// ---- the blob storage of one buddy ----

// Read-ahead for small range reads of data packs. A restore that writes
// files one by one reads one short range per file, mostly in the order the
// files were stored, and over a network each read costs a round trip; a
// restore in batches reads merged ranges scattered over many packs, where
// fetching more than asked is only wasted bytes. So a read goes as it is
// unless it continues a recent read of the same pack (it starts within
// 256 KiB of where one ended, or of the end of the window it fetched): then
// it fetches the range from its offset on, 128 KiB at first and twice as
// much with every further continuation of that run, up to 2 MiB, and later
// reads inside a fetched window are served
// from memory (at most 16 windows, 32 MiB; concurrent readers of a window
// being fetched wait for it). Reads of more than 1 MiB, empty reads and
// reads of packs of unknown length (learned from listings and uploads) go
// to the buddy as they are.
class readAhead {
 public:
  static constexpr int64_t kMinAhead = int64_t{128} << 10;
  static constexpr int64_t kMaxAhead = int64_t{2} << 20;
  static constexpr int64_t kNear = int64_t{256} << 10;
  static constexpr size_t kMaxWindows = 16;
  static constexpr size_t kRunsPerPack = 8;
  static constexpr int64_t kMaxRead = int64_t{1} << 20;  // larger reads never go through windows

  using Fetch = std::function<Status(int64_t offset, int64_t length, Bytes& out)>;

  void NoteLength(const std::string& id, int64_t length);
  void Forget(const std::string& id);
  // Serves the range from a window (fetched with `fetch` when needed); false
  // when the caller should read it directly.
  bool Read(const std::string& id, int64_t offset, int64_t length, Bytes& out, const Fetch& fetch);

 private:
  struct Window {
    std::string id;
    int64_t start = 0, end = 0;
    std::shared_ptr<const Bytes> data;  // null while being fetched
    uint64_t lastUse = 0;
  };
  // Recent runs of reads of one pack: where each ended (the end of its
  // window once it has one) and how far its next fetch reads ahead.
  struct Run {
    int64_t end = 0;
    int64_t ahead = 0;
  };
  std::list<Window>::iterator covering(const std::string& id, int64_t offset, int64_t length);
  // The run a read at `offset` continues, or null (the read starts a new
  // run, ending at offset + length).
  Run* continued(const std::string& id, int64_t offset, int64_t length);
  std::mutex mu_;
  std::condition_variable fetched_;
  std::map<std::string, int64_t, std::less<>> lengths_;
  std::map<std::string, std::vector<Run>, std::less<>> runs_;
  std::list<Window> windows_;
  uint64_t clock_ = 0;
};

class remoteStorage final : public repo::BlobStorage {
 public:
  explicit remoteStorage(Target t) : t_(std::move(t)), ahead_(std::make_shared<readAhead>()) {}

  Status GetBlob(const Context& ctx, const repo::BlobID& id, int64_t offset, int64_t length,
                 Bytes& out) override;
  Result<repo::BlobMetadata> GetMetadata(const Context& ctx, const repo::BlobID& id) override;
  Status PutBlob(const Context& ctx, const repo::BlobID& id, std::span<const uint8_t> data,
                 const repo::PutOptions& opts) override;
  Status DeleteBlob(const Context& ctx, const repo::BlobID& id) override;
  Status ListBlobs(const Context& ctx, std::string_view prefix, const repo::ListCallback& cb) override;
  repo::ConnectionInfo ConnectionInfo() const override;
  std::string DisplayName() const override { return "Buddy " + t_.buddyID; }
  Status Close(const Context&) override { return Ok(); }
  Status FlushCaches(const Context&) override { return Ok(); }
  Status ExtendBlobRetention(const Context&, const repo::BlobID&, repo::RetentionMode,
                             std::chrono::seconds) override {
    return Fail(repo::ErrObjectLockingUnsupported);
  }
  Result<repo::Capacity> GetCapacity(const Context&) override { return Fail(repo::ErrUnsupportedMethod); }
  bool IsReadOnly() const override { return false; }

 private:
  void recordChallenge(const Context& ctx, const repo::BlobID& id, std::span<const uint8_t> data) const;
  Status getRange(const Context& ctx, const repo::BlobID& id, int64_t offset, int64_t length, Bytes& out);
  Target t_;
  std::shared_ptr<readAhead> ahead_;
};

// ---- progress ----

class progressTracker final : public repo::ProgressReceiver {
 public:
  progressTracker(int source, int sources, std::string sourcePath, std::function<int64_t()> uploadedFn)
      : source_(source),
        sources_(sources),
        sourcePath_(std::move(sourcePath)),
        uploadedFn_(std::move(uploadedFn)) {}

  bool Enabled() const override { return true; }
  std::string EstimationKind() const override { return "classic"; }
  void Estimated(int64_t files, int64_t bytes) override {
    totalFiles_ = files;
    totalBytes_ = bytes;
    estimated_ = true;
  }
  void HashingFile(std::string_view relPath) override {
    std::lock_guard lk(fileMu_);
    currentFile_ = relPath;
  }
  void HashedBytes(int64_t n) override { doneBytes_ += n; }
  void CachedFile(std::string_view, int64_t bytes) override { doneBytes_ += bytes; }
  void FinishedFile(std::string_view, const Error* err) override {
    doneFiles_++;
    if (err) readErrors_++;
  }

  Progress Snapshot() const;

 private:
  const int source_, sources_;
  const std::string sourcePath_;
  const std::function<int64_t()> uploadedFn_;
  std::atomic<bool> estimated_{false};
  std::atomic<int64_t> totalBytes_{0}, totalFiles_{0}, doneBytes_{0}, doneFiles_{0}, readErrors_{0};
  mutable std::mutex fileMu_;
  std::string currentFile_;
};

}  // namespace tavik::engine
