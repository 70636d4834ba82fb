// The uploader: the upload of one local folder (RunUpload), its threads and
// queues. upload.cpp holds the run, the queue, folders, the estimate and
// checkpoints; upload_files.cpp reading and chunking files.
//
//
// - The caller's thread sets up, pushes the root folder's task and waits until
//   the root folder is written, a fatal error (storage, cancellation) or the
//   end of the context; then it stops and joins everything below.
// - `workers_` worker threads take tasks from two queues under qmu_:
//   chunkQueue_ (chunks of large files handed over by their reader, taken
//   first because they hold memory) and queue_ (folder and file tasks, taken
//   newest first, so that the walk stays depth-first and few folders are open
//   at once). A folder task reads the folder's names, stats each entry and
//   schedules its children (ScanDir); a file task reads and chunks a file; a
//   chunk task writes one chunk. A folder whose last child is done is encoded
//   and written by whichever worker finished that child, then its parent is
//   told (ChildDone).
// - The estimator thread (when the progress receiver asks for an estimate)
//   walks the tree with base's walker and the same ignore rules, counting
//   files and bytes; an upload that ends first reports its own totals.
// - The checkpointer thread wakes every checkpointInterval and saves a
//   checkpoint: partial listings of everything done so far.
//
// Ownership: the root folder's node is a member; every open subfolder's node
// is owned by its parent's `children` and destroyed when it is finalized or
// fails. Tasks and file jobs point at their node without owning it: a node
// lives while it has pending items, and those are the tasks.
//
// Locks: qmu_ guards the queues, the stop/finished/fatal state and the list
// of checkpoints; stateMu_ guards the folder nodes' entries, flags and
// children (shared for one task's update of its own entry, exclusive for
// changes of structure and for checkpoints); DirNode::mu a folder's own
// failures; FileJob::mu a file's chunks; poolMu_ the chunk buffers. A
// FileJob::mu holder may take qmu_; nothing else is taken while qmu_,
// DirNode::mu or poolMu_ is held. A checkpoint writes listings (content layer
// locks) while holding stateMu_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "repo/upload.h"
#include "repo/upload_tree.h"

namespace tavik::repo::uploadtree {

// `name` inside the folder at relative path `dir` ("" is the source's root).
std::string JoinRel(std::string_view dir, std::string_view name);

class Uploader {
 public:
  Uploader(const Context& ctx, const UploadEnv& env, const Policy& policy, const UploadOptions& opts);
  Result<SnapshotManifest> Run(const fs::path& folder, const SourceInfo& src,
                               const std::vector<SnapshotManifest>& previous);

 private:
  void FillStats(SnapshotManifest& m);

  // ---- queue ----

  void Push(Task t);
  void Work();
  void Fatal(const Error& e);

  // ---- folders ----

  // A folder task: read the folder's entries with their metadata, make a
  // listing entry of each, schedule the children.
  void ScanDir(DirNode* node);

  // The previous snapshots' listings of this folder (from the local cache, usually).
  void LoadPrevious(DirNode* node);

  // The entries of a folder with their metadata (links not followed), sorted.
  static Result<std::vector<StatEntry>> ReadFolder(const File& dir);

  // Whether the ignore rules leave out the entry at `rel` (relative to the source).
  bool Ignored(const std::string& rel, const FileInfo& info) const;

  // The listing entry for `found` in `node`'s folder `dir`, or nullopt when it
  // is left out: ignored, not a kind that is backed up, or failed (the failure
  // is recorded in the folder's summary). The entry's name is moved out of
  // `found`; its path is only built when needed (ignore rules, failures).
  std::optional<DirEntry> EntryOf(DirNode* node, const File& dir, StatEntry& found);

  // Takes over unchanged files from the previous snapshots, opens a node for
  // each subfolder and queues a task for each subfolder and changed file.
  // Everything is prepared before the state lock is taken: until the entries
  // are published the node has none, and nobody else looks at what is built
  // here, so scans of many folders don't queue up on the lock.
  void ScheduleChildren(DirNode* node, std::vector<DirEntry> entries);
  static const DirEntry* FindPrev(const std::vector<DirEntry>& l, const std::string& name);

  // The object of a file of several chunks of that name in the previous snapshots.
  static ObjectID PreviousChunked(DirNode* node, const DirEntry& e);
  const DirEntry* Unchanged(DirNode* node, const DirEntry& e);
  void RecordFailure(DirNode* node, const std::string& rel, const Error& err, bool isDir);

  // A subfolder that can't be read: it is left out and its parent records the error.
  void DirFailed(DirNode* node, const Error& e);

  // Under the exclusive state lock.
  static void RemoveChild(DirNode* parent, const DirNode* child);

  // Called when one pending item of `node` is done; finalizes folders whose
  // last item this was, up to the root.
  void ChildDone(DirNode* node);
  Status Finalize(DirNode* node);

  // ---- files ----

  // The largest read buffer: the largest chunk and one read more.
  size_t BufferLimit() const { return env_.chunker.Params().maxSize + (1 << 20); }

  // The read buffer of this worker: as large as the files it has read need,
  // at most BufferLimit().
  Bytes& WorkerBuffer(int64_t fileSize);
  void ReadFileTask(const std::shared_ptr<FileJob>& job);

  // Bytes read at a time from a file whose chunks go to other workers: what
  // was read past a cut is copied to the next chunk's buffer.
  static constexpr size_t kSpreadReadStep = 256 << 10;
  static constexpr OpenFlags kReadFlags = OpenFlags::kRead | OpenFlags::kNoFollow | OpenFlags::kNoAtime;
  // Files up to kBatchedFileMax bytes (and not spread) are read in batches of
  // up to kBatchFiles files and kBatchBytes bytes.
  static constexpr int64_t kBatchedFileMax = 64 << 10;
  static constexpr size_t kBatchFiles = 64;
  static constexpr int64_t kBatchBytes = 1 << 20;

  // Reads and chunks a file. The current chunk's bytes read so far are
  // buf[start, end); the chunker resumes its scan as more arrive, so bytes are
  // moved only when a chunk reaches the end of the buffer, and a chunk handed
  // to another worker takes its buffer along instead of a copy.
  Status ReadChunks(const std::shared_ptr<FileJob>& job, File& file, const fs::path& path, int64_t expected);

  // Whether a file of `size` bytes is read by one worker and its chunks
  // written by others.
  bool Spread(int64_t size) const;

  // Takes over the chunks of the file's previous version that it still holds
  // unchanged (checked by this worker and idle ones); returns where chunking
  // goes on.
  int64_t TakeOverPrefix(FileJob& job, File& file, const fs::path& path, int64_t size);

  // An idle worker's share of a prefix check.
  void CheckTask(PrefixCheck& c);

  // Checks chunks of `c` until none is left or one that comes before has
  // differed; a chunk that matches but is missing from the repository is
  // stored again.
  void CheckChunks(PrefixCheck& c, const File& file);

  // A buffer (BufferLimit() long) to take the place of one handed to another
  // worker with its chunk; false when all are in use (the reader then writes
  // the chunk itself). Buffers are reused, not freed.
  bool TakeBuffer(Bytes& out);
  void GiveBuffer(Bytes b);
  void ChunkTask(Task t);
  void FinishFile(const std::shared_ptr<FileJob>& job);

  // The object of a file read without errors: its chunk, or an index of its
  // chunks (empty when that can't be written: the upload then ends).
  ObjectID ObjectOf(const FileJob& job);

  // A files task: the small files of a batch read one after another through
  // one handle of their folder, stored together (one reservation in the open
  // pack for many), their entries updated together, and one item of the
  // folder done. A file that fails is recorded like any other; one that grew
  // past a single chunk since the scan is read and chunked on its own.
  void FilesTask(DirNode* node, const FileBatch& batch);

  // ---- estimate ----

  // A stat-only walk of the tree (the same listing and ignore rules as the
  // upload) that reports the number and bytes of the files to back up. Ends
  // early, without a report, when `ctx` ends.
  void Estimate(const Context& ctx, const fs::path& folder);

  // ---- checkpoints ----

  void CheckpointLoop(const SnapshotManifest& base);

  // Writes listings of what is done so far (folders still open get partial
  // listings), then saves a snapshot marked "checkpoint".
  Status Checkpoint(const SnapshotManifest& base);
  const UploadEnv& env_;
  const Policy& policy_;
  const UploadOptions& opts_;
  IgnoreMatcher ignore_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  ProgressReceiver* progress_ = nullptr;
  int workers_ = 1;
  int chunkBuffers_ = 0;
  bool keepLinks_ = true, ignoreFileErrors_ = false, ignoreDirErrors_ = false;
  std::mutex poolMu_;
  // State below is protected by poolMu_.
  int buffersMade_ = 0;
  std::vector<Bytes> pool_;
  std::mutex qmu_;
  std::condition_variable qcv_;     // a task was queued, or the upload ended
  std::condition_variable doneCv_;  // the upload ended (wakes the checkpointer)
  // State below is protected by qmu_.
  std::deque<Task> queue_;
  std::deque<Task> chunkQueue_;
  bool stop_ = false, finished_ = false;
  std::optional<Error> fatal_;
  std::vector<std::string> checkpoints_;
  std::shared_mutex stateMu_;
  // State below is protected by stateMu_: the nodes' entries, entryDone,
  // entryFailed, children and finalized (shared for a task's update of its own
  // entry); rootObject_ and rootSummary_.
  DirNode root_;
  ObjectID rootObject_;
  DirSummary rootSummary_;
  std::atomic<bool> estimated_{false};  // Estimated was called
  std::atomic<int64_t> cachedFiles_{0}, hashedFiles_{0}, excludedFiles_{0}, excludedDirs_{0};
};

}  // namespace tavik::repo::uploadtree
