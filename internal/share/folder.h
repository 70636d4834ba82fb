// One shared folder on this device: the marker that binds a directory to its
// share ID, the file index with its scan, the trash, conflict copies, the per
// member state files, and the pull synchronisation with one member.
//
//   TAVIK_TRY(share::Init(id, dir));
//   share::Folder f(id, dir, dataDir / "shares" / id);
//   TAVIK_ASSIGN(auto idx, f.Scan(ctx));
//   auto [res, st] = f.SyncWith(ctx, buddyID, remote, {.quota = q, .device = name});
//
// Nothing of the user's files is ever deleted: a synchronisation moves what it
// replaces or what the member deleted into ".tavik/trash/<stamp>/", and the
// losing side of a concurrent edit stays as a conflict copy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "share/root.h"

namespace tavik::share {

// "folder is missing or not this shared folder"
extern const Error ErrFolderMissing;
// "folder already belongs to another shared folder"
extern const Error ErrOtherShare;
// "file does not exist": OpenFile of a missing, excluded, invalid or
// non-regular path.
extern const Error ErrNotExist;
// "index of the member is too large"
extern const Error ErrIndexTooLarge;
// "file changed during the sync"
extern const Error ErrChangedDuringSync;
// "received file does not match the index"
extern const Error ErrMismatch;

// "member not reachable": what a Remote wraps when the member cannot be
// reached at all (the connection fails or breaks off). A synchronisation
// stops at the first such failure, keeping what it finished.
extern const Error ErrMemberUnreachable;

// Most entries accepted in a member's index.
inline constexpr size_t kMaxRemoteEntries = 500000;

// One file of the index.
struct Entry {
  std::string path;   // relative, "/"-separated
  int64_t size = 0;   // 0 for a deleted entry
  int64_t mtime = 0;  // Unix nanoseconds; for a tombstone when the deletion was noticed
  std::string hash;   // SHA-256, lower-case hex; empty for a tombstone
  bool deleted = false;
  // Only in a member's index answer: the state that member last agreed on
  // with the caller for this path (its base for the caller; "" for none).
  // Absent from members that do not tell. Sent as "base".
  std::optional<std::string> base;

  // The content state compared by the synchronisation: the hash, or empty
  // for a tombstone.
  std::string_view State() const { return deleted ? std::string_view() : std::string_view(hash); }
  bool operator==(const Entry&) const = default;
};

struct Index {
  std::map<std::string, Entry> entries;

  // The entries sorted by path (ascending bytes).
  std::vector<Entry> List() const;
  // Sum of the sizes of the entries that are not deleted.
  int64_t Used() const;
};

// Summary of one top-level folder.
struct SubFolder {
  std::string path;
  int64_t files = 0;
  int64_t bytes = 0;
  bool excluded = false;
  bool operator==(const SubFolder&) const = default;
};

// Whether a relative path may take part in a shared folder at all.
bool ValidPath(std::string_view rel);

// Prepares `dir` as the folder of share `shareID` (creates it and its ".tavik"
// folder, writes the marker). Fails with ErrOtherShare when the folder is
// bound to another share.
Status Init(std::string_view shareID, const std::filesystem::path& dir);

// The member's copy of the folder, read by a synchronisation.
class Remote {
 public:
  virtual ~Remote() = default;
  // The content of one file; the caller destroys the stream. May be called
  // from several threads at once.
  virtual Result<std::unique_ptr<Reader>> Fetch(const Context& ctx, std::string_view rel) = 0;
  // The member's index, handed over one entry at a time as it arrives; an
  // error returned by `each` stops the transfer and is returned.
  virtual Status Index(const Context& ctx, const std::function<Status(Entry&&)>& each) = 0;
};

struct Options {
  int64_t quota = 0;   // bytes; 0 or less: no limit
  std::string device;  // this device's name, used in conflict names
};

struct SyncResult {
  int64_t downloaded = 0;
  int64_t bytes = 0;
  int64_t trashed = 0;
  int64_t conflicts = 0;
  int64_t skippedQuota = 0;
  int64_t failed = 0;
  bool operator==(const SyncResult&) const = default;
};

struct OpenedFile {
  std::unique_ptr<File> file;
  int64_t size = 0;  // the size seen just before opening
};

namespace detail {
// A mutex with a bounded wait, made of a std::mutex and a condition variable:
// std::timed_mutex waits with pthread_mutex_clocklock, which ThreadSanitizer
// does not see, so every access under such a lock would go unchecked.
class TimedMutex {
 public:
  void lock() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard l(mu_);
    return !std::exchange(held_, true);
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, d, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};
}  // namespace detail

class Folder {
 public:
  Folder(std::string id, std::filesystem::path dir, std::filesystem::path stateDir,
         std::shared_ptr<Clock> clock = SystemClock::Shared());
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  const std::string& ID() const { return id_; }
  const std::filesystem::path& Dir() const { return dir_; }

  // Sets the folders this device leaves out. With prune, their entries are
  // removed from the stored index and every base file (the files stay).
  Status SetExcludes(std::vector<std::string> list, bool prune);
  std::vector<std::string> Excludes() const;

  // The stored index, without scanning or touching the shared directory.
  Index Stored() const;
  // Rescans the folder and stores the new index.
  Result<Index> Scan(const Context& ctx);
  // The stored index when it is younger than maxAge, else a fresh scan. While
  // another scan or synchronisation holds the folder for long, the stored
  // index is answered instead of waiting for it.
  Result<Index> Fresh(const Context& ctx, Duration maxAge);
  // Fresh, together with what this device last agreed on with `memberID`
  // (its base file), both from one state: a synchronisation that ends
  // meanwhile never pairs an old index with its new base.
  Result<std::pair<Index, std::map<std::string, std::string>>> FreshFor(const Context& ctx, Duration maxAge,
                                                                        std::string_view memberID);
  // Opens a file to serve it to a member.
  Result<OpenedFile> OpenFile(std::string_view rel);
  // Removes the temporaries and the trash folders 30 days or older; returns
  // the number of trash folders removed.
  Result<int> PurgeTrash();

  // Pulls the member's changes into this folder. The result counts what was
  // done even when an error ends the run early.
  std::pair<SyncResult, Status> SyncWith(const Context& ctx, std::string_view memberID, Remote& remote,
                                         const Options& opts);
  // The states this device last agreed on with a member (its base file).
  std::map<std::string, std::string> Agreed(std::string_view memberID) const;
  // Reads the member's index and records its folder summary (no change here).
  Status Peek(const Context& ctx, std::string_view memberID, Remote& remote);
  // The top-level folders of this copy and of the members' copies seen so far.
  std::vector<SubFolder> SubFolders();

  // How long Fresh waits for a busy folder before it answers the stored index.
  void SetBusyWait(Duration d) { busyWait_ = d; }
  // How many files a synchronisation receives at once ahead of putting them
  // in place (0: one after the other, each when it is put in place).
  void SetDownloadThreads(size_t n) { downloadThreads_ = n; }
  // What brings the files a synchronisation put in place to stable storage
  // before its index names them (default: one sync of the folder's file
  // system). Tests watch the order through it.
  void SetFlush(std::function<Status(const std::filesystem::path& dir)> f) { flush_ = std::move(f); }
  // What writes each received file out to the disk before it is put in
  // place, given the member's path (default: File::WriteBack). Tests fail
  // single files through it.
  void SetWriteBack(std::function<Status(const std::string& path)> f) { writeBack_ = std::move(f); }

 private:
  struct StoredIndex {
    Index idx;
    Time scannedAt{};
    bool zero = true;  // no scan time known
  };

  Result<std::unique_ptr<Root>> root() const;
  std::shared_ptr<const StoredIndex> loadIndex() const;
  Status saveIndex(Index idx);
  Result<Index> scan(const Context& ctx);
  bool excluded(std::string_view rel) const;  // caller holds mu_ or exMu_
  Status moveToTrash(Root& r, const std::string& rel);
  std::string conflictName(Root& r, std::string_view rel, std::string_view device);
  std::filesystem::path basePath(std::string_view member) const;
  std::filesystem::path treePath(std::string_view member) const;
  Status clearParents(Root& r, const std::string& path, std::string_view device, Index& local,
                      SyncResult& res, const std::set<std::string>& folders);
  Status install(Root& r, const std::string& tmp, int64_t mtime, bool hasLocal, bool keepConflict,
                 const Entry& local, const Entry& theirs, std::string_view device,
                 std::set<std::string>& folders, Entry& newLocal, Entry& conflict);
  Status download(const Context& ctx, Root& r, Remote& remote, const std::string& tmp, const Entry& theirs,
                  int64_t& mtime);
  int64_t nowNanos() const;

  const std::string id_;
  const std::filesystem::path dir_;
  const std::filesystem::path stateDir_;
  std::shared_ptr<Clock> clock_;
  detail::TimedMutex mu_;    // scans, synchronisations, exclude changes
  mutable std::mutex exMu_;  // excludes_ for readers that do not hold mu_
  std::vector<std::string> excludes_;
  mutable std::mutex cacheMu_;
  mutable std::shared_ptr<const StoredIndex> stored_;
  Duration busyWait_ = std::chrono::seconds(2);
  size_t downloadThreads_ = 8;
  std::function<Status(const std::filesystem::path&)> flush_;
  std::function<Status(const std::string&)> writeBack_;
  mutable std::mutex stateMu_;  // the index and base writes that end a synchronisation
};

// The summary of an index by top-level folder (files at the top are left out).
std::map<std::string, SubFolder> Summarize(const std::map<std::string, Entry>& entries);

}  // namespace tavik::share
