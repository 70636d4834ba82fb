// The upload of one local folder (RunUpload), its threads and queues:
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
#include "repo/upload.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/file.h"
#include "repo/cpus.h"
#include "repo/upload_tree.h"

namespace tavik::repo {

namespace fs = std::filesystem;

bool UnchangedFile(const DirEntry& prev, const DirEntry& cur) {
  if (prev.kind != EntryKind::kFile || cur.kind != EntryKind::kFile) return false;
  if (prev.size != cur.size || prev.mtimeNs != cur.mtimeNs || prev.mode != cur.mode) return false;
  if (prev.object.Empty() != (cur.size == 0)) return false;
  // Listings written before the inode fields were kept have none.
  bool recorded = prev.ctimeNs != 0 || prev.inode != 0;
  return !recorded || (prev.ctimeNs == cur.ctimeNs && prev.inode == cur.inode);
}

Result<std::vector<DirEntry>> ReadListing(const Context& ctx, ContentManager& cm, const ObjectID& id) {
  if (id.kind != ObjectID::Kind::kDirect) return Fail("invalid folder listing: not a listing object");
  TAVIK_ASSIGN(Bytes data, cm.Read(ctx, id.content));
  return DecodeListing(data);
}

namespace {

using namespace uploadtree;

std::string JoinRel(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string s;
  s.reserve(dir.size() + 1 + name.size());
  s.append(dir).append("/").append(name);
  return s;
}

class Uploader {
 public:
  Uploader(const Context& ctx, const UploadEnv& env, const Policy& policy, const UploadOptions& opts)
      : env_(env),
        policy_(policy),
        opts_(opts),
        ignore_(policy.ignoreRules.value_or(std::vector<std::string>{})) {
    auto [c, cancel] = WithCancel(ctx);
    ctx_ = c;
    cancel_ = cancel;
    progress_ = opts.progress && opts.progress->Enabled() ? opts.progress : nullptr;
    int n = opts.parallelism > 0 ? opts.parallelism : policy.uploadParallelism.value_or(0);
    // Beyond eight workers the storage and the content layer's packing are
    // the limit, and every worker costs a few MiB of buffers.
    if (n <= 0) n = std::clamp(UsableCPUs(), 1, 8);
    workers_ = n;
    chunkBuffers_ = std::min(n, 8);
    keepLinks_ = policy.keepSymlinks.value_or(true);
    ignoreFileErrors_ = policy.ignoreFileErrors.value_or(false);
    ignoreDirErrors_ = policy.ignoreDirErrors.value_or(false);
  }

  Result<SnapshotManifest> Run(const fs::path& folder, const SourceInfo& src,
                               const std::vector<SnapshotManifest>& previous) {
    SnapshotManifest m;
    m.source = src;
    m.description = opts_.description;
    m.startTime = env_.clock->Now();
    if (policy_.volumeShadowCopy.value_or("never") == "always")
      return Fail("volume snapshots are not available on this system");

    TAVIK_ASSIGN(FileInfo st, Stat(folder));
    if (st.type != FileType::kDirectory) return Fail(ErrNotAFolder);
    m.root.name =
        folder.filename().empty() ? folder.parent_path().filename().string() : folder.filename().string();
    if (m.root.name.empty()) m.root.name = "root";
    m.root.kind = EntryKind::kDir;
    m.root.mode = st.mode;
    m.root.mtimeNs = st.mtimeNs;
    m.root.uid = st.uid;
    m.root.gid = st.gid;

    root_.abs = folder;
    for (const auto& p : previous)
      if (!p.root.object.Empty()) root_.prevIds.push_back(p.root.object);

    if (progress_) progress_->UploadStarted();
    // An upload that ends before its estimate reports its own totals instead.
    auto [estimateCtx, stopEstimate] = WithCancel(ctx_);
    std::jthread estimator;
    const bool estimate = progress_ && progress_->EstimationKind() != "none";
    if (estimate) estimator = std::jthread([this, folder, c = estimateCtx] { Estimate(c, folder); });

    DoneRegistration wake = ctx_.OnDone([this] {
      { std::lock_guard lk(qmu_); }
      qcv_.notify_all();
    });
    Push(Task{Task::kDir, &root_});
    std::vector<std::jthread> threads;
    for (int i = 0; i < workers_; i++) threads.emplace_back([this] { Work(); });
    std::jthread checkpointer;
    if (opts_.checkpointInterval.count() > 0 && env_.saveCheckpoint)
      checkpointer = std::jthread([this, &m] { CheckpointLoop(m); });

    {
      std::unique_lock lk(qmu_);
      qcv_.wait(lk, [&] { return finished_ || fatal_.has_value() || ctx_.Done(); });
      stop_ = true;
    }
    qcv_.notify_all();
    doneCv_.notify_all();
    threads.clear();
    if (checkpointer.joinable()) checkpointer.join();
    stopEstimate();
    if (estimator.joinable()) estimator.join();
    cancel_();
    if (fatal_) return Fail(*fatal_);
    if (!finished_) return Fail(ctx_.Cause());

    m.root.object = rootObject_;
    m.root.summary = rootSummary_;
    m.root.size = rootSummary_.totalFileSize;
    m.endTime = env_.clock->Now();
    FillStats(m);
    m.supersedes = checkpoints_;
    if (estimate && !estimated_.exchange(true))
      progress_->Estimated(m.stats.totalFileCount, m.stats.totalFileSize);
    if (progress_) progress_->UploadFinished();
    return m;
  }

 private:
  void FillStats(SnapshotManifest& m) {
    const DirSummary& s = *m.root.summary;
    m.stats.totalFileSize = s.totalFileSize;
    m.stats.totalFileCount = s.totalFileCount;
    m.stats.totalDirectoryCount = s.totalDirCount;
    m.stats.totalSymlinkCount = s.totalSymlinkCount;
    m.stats.errorCount = s.errorCount;
    m.stats.ignoredErrorCount = s.ignoredErrorCount;
    m.stats.cachedFiles = cachedFiles_;
    m.stats.nonCachedFiles = hashedFiles_;
    m.stats.excludedFileCount = excludedFiles_;
    m.stats.excludedDirCount = excludedDirs_;
  }

  // ---- queue ----

  void Push(Task t) {
    {
      std::lock_guard lk(qmu_);
      (t.kind == Task::kChunk ? chunkQueue_ : queue_).push_back(std::move(t));
    }
    qcv_.notify_one();
  }

  void Work() {
    for (;;) {
      Task t;
      {
        std::unique_lock lk(qmu_);
        qcv_.wait(lk, [&] { return stop_ || !queue_.empty() || !chunkQueue_.empty(); });
        if (stop_) return;
        // Chunks first (they hold memory), then the newest task.
        auto& q = chunkQueue_.empty() ? queue_ : chunkQueue_;
        t = std::move(q.back());
        q.pop_back();
      }
      if (!ctx_.Done()) {
        switch (t.kind) {
          case Task::kDir:
            ScanDir(t.node);
            break;
          case Task::kFile:
            ReadFileTask(t.file);
            break;
          case Task::kFiles:
            FilesTask(t.node, *t.batch);
            break;
          case Task::kChunk:
            ChunkTask(std::move(t));
            break;
          case Task::kCheck:
            CheckTask(*t.check);
            break;
        }
      }
    }
  }

  void Fatal(const Error& e) {
    {
      std::lock_guard lk(qmu_);
      if (!fatal_) fatal_ = e;
    }
    cancel_();
    qcv_.notify_all();
  }

  // ---- folders ----

  // A folder task: read the folder's entries with their metadata, make a
  // listing entry of each, schedule the children.
  void ScanDir(DirNode* node) {
    LoadPrevious(node);
    if (progress_) progress_->StartedDirectory(node->relPath);
    auto fail = [&](const Error& e) { node == &root_ ? Fatal(e) : DirFailed(node, e); };
    auto dir = File::Open(node->abs, OpenFlags::kRead | OpenFlags::kDirectory);
    if (!dir) return fail(ErrnoError("open folder", node->abs, ErrnoOf(dir.error())));
    auto found = ReadFolder(*dir);
    if (!found) return fail(found.error());
    std::vector<DirEntry> entries;
    entries.reserve(found->size());
    for (auto& f : *found) {
      if (auto e = EntryOf(node, *dir, f)) entries.push_back(std::move(*e));
    }
    ScheduleChildren(node, std::move(entries));
  }

  // The previous snapshots' listings of this folder (from the local cache, usually).
  void LoadPrevious(DirNode* node) {
    for (const auto& id : node->prevIds) {
      auto l = ReadListing(ctx_, env_.contents, id);
      if (l)
        node->prev.push_back(std::move(*l));
      else
        env_.log.Debug("previous listing unreadable", {{"path", node->relPath}, {"err", l.error()}});
    }
  }

  // The entries of a folder with their metadata (links not followed), sorted.
  static Result<std::vector<StatEntry>> ReadFolder(const File& dir) {
    TAVIK_ASSIGN(auto found, dir.ReadDirStat());
    std::sort(found.begin(), found.end(),
              [](const StatEntry& a, const StatEntry& b) { return a.name < b.name; });
    return found;
  }

  // Whether the ignore rules leave out the entry at `rel` (relative to the source).
  bool Ignored(const std::string& rel, const FileInfo& info) const {
    return !ignore_.Empty() && ignore_.Ignored(rel, info.type == FileType::kDirectory);
  }

  // The listing entry for `found` in `node`'s folder `dir`, or nullopt when it
  // is left out: ignored, not a kind that is backed up, or failed (the failure
  // is recorded in the folder's summary).
  // The entry's name is moved out of `found`. Its path is only built when
  // needed (ignore rules, failures): most entries need none.
  std::optional<DirEntry> EntryOf(DirNode* node, const File& dir, StatEntry& found) {
    if (!found.info) {
      RecordFailure(node, JoinRel(node->relPath, found.name), found.info.error(), false);
      return std::nullopt;
    }
    const FileInfo& st = *found.info;
    if (!ignore_.Empty()) {
      std::string rel = JoinRel(node->relPath, found.name);
      if (Ignored(rel, st)) {
        if (st.type == FileType::kDirectory) {
          excludedDirs_++;
          if (progress_) progress_->ExcludedDir(rel);
        } else {
          excludedFiles_++;
          if (progress_) progress_->ExcludedFile(rel, st.size);
        }
        return std::nullopt;
      }
    }
    DirEntry e;
    e.name = std::move(found.name);
    e.mode = st.mode;
    e.mtimeNs = st.mtimeNs;
    e.uid = st.uid;
    e.gid = st.gid;
    switch (st.type) {
      case FileType::kRegular:
        e.kind = EntryKind::kFile;
        e.size = st.size;
        e.ctimeNs = st.ctimeNs;
        e.inode = st.ino;
        break;
      case FileType::kDirectory:
        e.kind = EntryKind::kDir;
        break;
      case FileType::kSymlink: {
        if (!keepLinks_) return std::nullopt;
        e.kind = EntryKind::kSymlink;
        auto target = dir.ReadLinkAt(e.name);
        if (!target) {
          RecordFailure(node, JoinRel(node->relPath, e.name), target.error(), false);
          return std::nullopt;
        }
        e.linkTarget = std::move(*target);
        break;
      }
      case FileType::kOther:
        return std::nullopt;  // sockets, devices, pipes: not backed up
    }
    return e;
  }

  // Takes over unchanged files from the previous snapshots, opens a node for
  // each subfolder and queues a task for each subfolder and changed file.
  // Everything is prepared before the state lock is taken: until the entries
  // are published the node has none, and nobody else looks at what is built
  // here, so scans of many folders don't queue up on the lock.
  void ScheduleChildren(DirNode* node, std::vector<DirEntry> entries) {
    std::vector<Task> tasks;
    std::shared_ptr<FileBatch> batch;  // small files, read by one task
    std::vector<uint8_t> done(entries.size(), 0);
    std::vector<std::unique_ptr<DirNode>> children;
    for (size_t i = 0; i < entries.size(); i++) {
      DirEntry& e = entries[i];
      if (e.kind == EntryKind::kSymlink) {
        done[i] = 1;
      } else if (e.kind == EntryKind::kDir) {
        auto child = std::make_unique<DirNode>();
        child->parent = node;
        child->indexInParent = i;
        child->relPath = JoinRel(node->relPath, e.name);
        child->abs = node->abs / e.name;
        for (const auto& pl : node->prev)
          if (const DirEntry* pe = FindPrev(pl, e.name); pe && pe->kind == EntryKind::kDir)
            child->prevIds.push_back(pe->object);
        tasks.push_back(Task{Task::kDir, child.get()});
        children.push_back(std::move(child));
      } else if (const DirEntry* pe = Unchanged(node, e)) {
        e.object = pe->object;
        done[i] = 1;
        cachedFiles_++;
        if (progress_) {
          std::string rel = JoinRel(node->relPath, e.name);
          progress_->CachedFile(rel, e.size);
          progress_->FinishedFile(rel, nullptr);
        }
      } else if (e.size <= kBatchedFileMax && !Spread(e.size)) {
        if (!batch || batch->items.size() == kBatchFiles || batch->bytes + e.size > kBatchBytes) {
          if (batch) tasks.push_back(Task{.kind = Task::kFiles, .node = node, .batch = std::move(batch)});
          batch = std::make_shared<FileBatch>();
        }
        batch->items.push_back({i, e.name, e.size});
        batch->bytes += e.size;
      } else {
        auto job = std::make_shared<FileJob>();
        job->node = node;
        job->index = i;
        if (Spread(e.size)) job->prev = PreviousChunked(node, e);
        tasks.push_back(Task{Task::kFile, node, std::move(job)});
      }
    }
    if (batch) tasks.push_back(Task{.kind = Task::kFiles, .node = node, .batch = std::move(batch)});
    {
      std::unique_lock state(stateMu_);
      node->entryFailed.assign(entries.size(), 0);
      node->entries = std::move(entries);
      node->entryDone = std::move(done);
      node->children = std::move(children);
      node->pending.fetch_add(int(tasks.size()));
    }
    if (!tasks.empty()) {
      std::lock_guard lk(qmu_);
      for (auto& t : tasks) queue_.push_back(std::move(t));
    }
    qcv_.notify_all();
    ChildDone(node);  // the scan itself
  }

  static const DirEntry* FindPrev(const std::vector<DirEntry>& l, const std::string& name) {
    auto it = std::lower_bound(l.begin(), l.end(), name,
                               [](const DirEntry& e, const std::string& n) { return e.name < n; });
    return it != l.end() && it->name == name ? &*it : nullptr;
  }

  // The object of a file of several chunks of that name in the previous snapshots.
  static ObjectID PreviousChunked(DirNode* node, const DirEntry& e) {
    for (const auto& pl : node->prev) {
      const DirEntry* pe = FindPrev(pl, e.name);
      if (pe && pe->kind == EntryKind::kFile && pe->object.kind == ObjectID::Kind::kIndirect)
        return pe->object;
    }
    return {};
  }

  const DirEntry* Unchanged(DirNode* node, const DirEntry& e) {
    if (opts_.forceHash) return nullptr;
    for (const auto& pl : node->prev) {
      const DirEntry* pe = FindPrev(pl, e.name);
      if (pe && UnchangedFile(*pe, e)) return pe;
    }
    return nullptr;
  }

  void RecordFailure(DirNode* node, const std::string& rel, const Error& err, bool isDir) {
    bool ignored = isDir ? ignoreDirErrors_ : ignoreFileErrors_;
    if (progress_) progress_->Failed(rel, err, ignored);
    std::lock_guard lk(node->mu);
    if (ignored) {
      node->own.ignoredErrorCount++;
    } else {
      // Failed entries are named relative to the folder that holds them; the
      // parents add their own prefixes.
      std::string_view name = rel;
      if (auto p = name.rfind('/'); p != std::string_view::npos) name.remove_prefix(p + 1);
      node->own.AddFailure({std::string(name), err.Message()});
    }
  }

  // A subfolder that can't be read: it is left out and its parent records the error.
  void DirFailed(DirNode* node, const Error& e) {
    DirNode* parent = node->parent;
    RecordFailure(parent, node->relPath, e, true);
    {
      std::unique_lock lk(stateMu_);
      parent->entryFailed[node->indexInParent] = 1;
      RemoveChild(parent, node);  // destroys node
    }
    ChildDone(parent);
  }

  // Under the exclusive state lock.
  static void RemoveChild(DirNode* parent, const DirNode* child) {
    std::erase_if(parent->children, [&](const std::unique_ptr<DirNode>& c) { return c.get() == child; });
  }

  // Called when one pending item of `node` is done; finalizes folders whose
  // last item this was, up to the root.
  void ChildDone(DirNode* node) {
    while (node && node->pending.fetch_sub(1) == 1) {
      DirNode* parent = node->parent;
      auto r = Finalize(node);  // destroys a finished subfolder's node
      if (!r) return Fatal(r.error());
      if (!parent) {
        {
          std::lock_guard lk(qmu_);
          finished_ = true;
        }
        qcv_.notify_all();
        return;
      }
      node = parent;
    }
  }

  Status Finalize(DirNode* node) {
    std::vector<DirEntry> kept;
    DirSummary sum;
    {
      // Shared: every item of the folder is done, so its entries no longer
      // change; copied, not moved: a checkpoint may still read them until the
      // folder is marked finalized below.
      std::shared_lock lk(stateMu_);
      kept.reserve(node->entries.size());
      for (size_t i = 0; i < node->entries.size(); i++)
        if (!node->entryFailed[i]) kept.push_back(node->entries[i]);
    }
    {
      std::lock_guard lk(node->mu);
      sum.errorCount = node->own.errorCount;
      sum.ignoredErrorCount = node->own.ignoredErrorCount;
      sum.failedEntries = node->own.failedEntries;
    }
    AddEntries(kept, sum);
    Bytes listing = EncodeListing(kept);
    TAVIK_ASSIGN_WRAP(ContentID id, env_.contents.Write(ctx_, listing, ContentKind::kMetadata),
                      "write folder listing");
    if (progress_) progress_->FinishedDirectory(node->relPath);
    std::unique_lock lk(stateMu_);
    node->entries.clear();
    node->entries.shrink_to_fit();
    node->finalized = true;
    if (DirNode* p = node->parent) {
      DirEntry& pe = p->entries[node->indexInParent];
      pe.object = ObjectID::Direct(id);
      pe.summary = std::move(sum);
      pe.size = pe.summary->totalFileSize;
      p->entryDone[node->indexInParent] = 1;
      RemoveChild(p, node);  // destroys node
    } else {
      rootObject_ = ObjectID::Direct(id);
      rootSummary_ = std::move(sum);
    }
    return Ok();
  }

  // ---- files ----

  // The largest read buffer: the largest chunk and one read more.
  size_t BufferLimit() const { return env_.chunker.Params().maxSize + (1 << 20); }

  // The read buffer of this worker: as large as the files it has read need,
  // at most BufferLimit().
  Bytes& WorkerBuffer(int64_t fileSize) {
    thread_local Bytes b;
    size_t limit = BufferLimit();
    size_t want = std::min<size_t>(limit, size_t(std::max<int64_t>(fileSize, 0)) + 4096);
    if (b.size() < want) b.resize(std::max(want, std::min(limit, b.size() * 2)));
    return b;
  }

  void ReadFileTask(const std::shared_ptr<FileJob>& job) {
    DirNode* node = job->node;
    std::string rel;
    fs::path path;
    int64_t expected;
    {
      std::shared_lock lk(stateMu_);
      const DirEntry& e = node->entries[job->index];
      rel = JoinRel(node->relPath, e.name);
      path = node->abs / e.name;
      expected = e.size;
    }
    if (progress_) progress_->HashingFile(rel);
    if (opts_.onFileRead) opts_.onFileRead(rel);
    hashedFiles_++;
    auto file = File::Open(path, kReadFlags);
    auto st = file ? ReadChunks(job, *file, path, expected) : Status(Fail(file.error()));
    if (!st) {
      std::lock_guard lk(job->mu);
      if (!job->err) job->err = st.error();
    }
    bool last;
    {
      std::lock_guard lk(job->mu);
      job->readDone = true;
      last = job->pendingChunks == 0;
    }
    if (last) FinishFile(job);
  }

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
  Status ReadChunks(const std::shared_ptr<FileJob>& job, File& file, const fs::path& path, int64_t expected) {
    // Small files are read in one go: read-ahead hints would only cost a call.
    if (expected > int64_t(kSpreadReadStep)) file.AdviseSequential();
    // Large files hand chunks to other workers (their buffers are BufferLimit() long).
    const bool spread = Spread(expected);
    int64_t pos = 0;
    if (spread && !job->prev.Empty()) pos = TakeOverPrefix(*job, file, path, expected);
    Bytes& buf = WorkerBuffer(expected);
    size_t start = 0, end = 0;
    bool eof = false;
    Chunker::Scan scan;
    for (;;) {
      size_t cut = env_.chunker.Next(std::span<const uint8_t>(buf.data() + start, end - start), eof, scan);
      if (cut == 0) {
        if (eof) break;
        if (end == buf.size()) {
          if (start > 0) {
            std::memmove(buf.data(), buf.data() + start, end - start);
            end -= start;
            start = 0;
          } else {
            buf.resize(BufferLimit());  // the file grew since the scan
          }
        }
        size_t want = buf.size() - end;
        if (spread) want = std::min(want, kSpreadReadStep);
        TAVIK_ASSIGN(size_t n, file.ReadAt(std::span<uint8_t>(buf.data() + end, want), pos));
        if (n < want) eof = true;  // ReadAt stops short only at the end
        end += n;
        pos += int64_t(n);
        continue;
      }
      TAVIK_TRY(ctx_.Err());
      scan = {};
      size_t slot;
      {
        std::lock_guard lk(job->mu);
        slot = job->chunks.size();
        job->chunks.push_back(ChunkRef{{}, int64_t(cut)});
        job->bytesRead += int64_t(cut);
      }
      Bytes next;
      if (spread && TakeBuffer(next)) {
        {
          std::lock_guard lk(job->mu);
          job->pendingChunks++;
        }
        size_t rest = end - start - cut;
        std::memcpy(next.data(), buf.data() + start + cut, rest);
        Bytes full = std::exchange(buf, std::move(next));
        Push(Task{Task::kChunk, job->node, job, slot, std::move(full), start, cut});
        start = 0;
        end = rest;
      } else {
        auto id =
            env_.contents.Write(ctx_, std::span<const uint8_t>(buf.data() + start, cut), ContentKind::kData);
        if (!id) {
          Fatal(Wrap(id.error(), "write chunk"));
          return Fail(id.error());
        }
        std::lock_guard lk(job->mu);
        job->chunks[slot].content = *id;
        start += cut;
      }
      if (progress_) progress_->HashedBytes(int64_t(cut));
    }
    return Ok();
  }

  // Whether a file of `size` bytes is read by one worker and its chunks
  // written by others.
  bool Spread(int64_t size) const {
    return size >= int64_t(4 * env_.chunker.Params().maxSize) && workers_ > 1;
  }

  // Takes over the chunks of the file's previous version that it still holds
  // unchanged (checked by this worker and idle ones); returns where chunking
  // goes on.
  int64_t TakeOverPrefix(FileJob& job, File& file, const fs::path& path, int64_t size) {
    auto data = env_.contents.Read(ctx_, job.prev.content);
    auto old = data ? DecodeChunkIndex(*data) : Result<std::vector<ChunkRef>>(Fail(data.error()));
    if (!old) {
      env_.log.Debug("previous chunk index unreadable", {{"path", path.string()}, {"err", old.error()}});
      return 0;
    }
    auto c = std::make_shared<PrefixCheck>();
    c->path = path;
    c->offsets.push_back(0);
    // All chunks but the last, as far as the file reaches now.
    for (size_t i = 0; i + 1 < old->size(); i++) {
      int64_t end = c->offsets.back() + (*old)[i].length;
      if ((*old)[i].length <= 0 || (*old)[i].length > int64_t(env_.chunker.Params().maxSize) || end > size)
        break;
      c->chunks.push_back((*old)[i]);
      c->offsets.push_back(end);
    }
    const size_t n = c->chunks.size();
    if (n < 2) return 0;
    c->firstBad = n;
    size_t helpers = std::min<size_t>(size_t(workers_ - 1), n - 1);
    {
      std::lock_guard lk(qmu_);
      for (size_t i = 0; i < helpers; i++) chunkQueue_.push_back(Task{.kind = Task::kCheck, .check = c});
    }
    qcv_.notify_all();
    CheckChunks(*c, file);
    {
      std::unique_lock lk(c->mu);
      c->closed = true;  // helpers that start from now on find nothing to do
      c->idle.wait(lk, [&] { return c->active == 0; });
    }
    const size_t good = c->firstBad;
    std::lock_guard lk(job.mu);
    for (size_t i = 0; i < good; i++) job.chunks.push_back(c->chunks[i]);
    job.bytesRead = c->offsets[good];
    return c->offsets[good];
  }

  // An idle worker's share of a prefix check.
  void CheckTask(PrefixCheck& c) {
    {
      std::lock_guard lk(c.mu);
      if (c.closed) return;
      c.active++;
    }
    if (auto f = File::Open(c.path, kReadFlags)) CheckChunks(c, *f);
    std::lock_guard lk(c.mu);
    if (--c.active == 0) c.idle.notify_all();
  }

  // Checks chunks of `c` until none is left or one that comes before has
  // differed; a chunk that matches but is missing from the repository is
  // stored again.
  void CheckChunks(PrefixCheck& c, const File& file) {
    for (;;) {
      size_t i = c.next++;
      if (i >= c.chunks.size() || i >= c.firstBad) return;
      if (ctx_.Done()) return c.Bad(i);
      const ChunkRef& want = c.chunks[i];
      Bytes& buf = WorkerBuffer(want.length);
      std::span<uint8_t> part(buf.data(), size_t(want.length));
      auto n = file.ReadAt(part, c.offsets[i]);
      if (!n || *n != part.size() || env_.contents.ComputeID(part) != want.content) {
        c.Bad(i);
        return;
      }
      if (!env_.contents.Has(want.content)) {
        if (auto w = env_.contents.Write(ctx_, part, ContentKind::kData); !w || *w != want.content) {
          if (!w) Fatal(Wrap(w.error(), "write chunk"));
          c.Bad(i);
          return;
        }
      }
      if (progress_) progress_->HashedBytes(want.length);
    }
  }

  // A buffer (BufferLimit() long) to take the place of one handed to another
  // worker with its chunk; false when all are in use (the reader then writes
  // the chunk itself). Buffers are reused, not freed.
  bool TakeBuffer(Bytes& out) {
    std::lock_guard lk(poolMu_);
    if (!pool_.empty()) {
      out = std::move(pool_.back());
      pool_.pop_back();
      return true;
    }
    if (buffersMade_ >= chunkBuffers_) return false;
    buffersMade_++;
    out.resize(BufferLimit());
    return true;
  }

  void GiveBuffer(Bytes b) {
    std::lock_guard lk(poolMu_);
    pool_.push_back(std::move(b));
  }

  void ChunkTask(Task t) {
    auto w = env_.contents.Write(ctx_, std::span<const uint8_t>(t.data).subspan(t.offset, t.length),
                                 ContentKind::kData);
    GiveBuffer(std::move(t.data));
    bool last;
    {
      std::lock_guard lk(t.file->mu);
      if (w)
        t.file->chunks[t.slot].content = *w;
      else if (!t.file->err)
        t.file->err = w.error();
      if (!w) Fatal(Wrap(w.error(), "write chunk"));
      last = --t.file->pendingChunks == 0 && t.file->readDone;
    }
    if (last) FinishFile(t.file);
  }

  void FinishFile(const std::shared_ptr<FileJob>& job) {
    DirNode* node = job->node;
    std::string rel;
    {
      std::shared_lock lk(stateMu_);
      rel = JoinRel(node->relPath, node->entries[job->index].name);
    }
    std::optional<Error> err = job->err;
    ObjectID obj = err ? ObjectID{} : ObjectOf(*job);
    // A storage failure or cancellation ends the whole upload (no more
    // folders are finalized).
    if (ctx_.Done()) return;
    if (err) {
      RecordFailure(node, rel, *err, false);
      std::shared_lock lk(stateMu_);
      node->entryFailed[job->index] = 1;
    } else {
      std::shared_lock lk(stateMu_);
      DirEntry& e = node->entries[job->index];
      e.object = obj;
      e.size = job->bytesRead;  // what was read, if the file changed meanwhile
      node->entryDone[job->index] = 1;
    }
    if (progress_) progress_->FinishedFile(rel, err ? &*err : nullptr);
    ChildDone(node);
  }

  // The object of a file read without errors: its chunk, or an index of its
  // chunks (empty when that can't be written: the upload then ends).
  ObjectID ObjectOf(const FileJob& job) {
    if (job.chunks.size() == 1) return ObjectID::Direct(job.chunks[0].content);
    if (job.chunks.empty()) return {};
    auto w = env_.contents.Write(ctx_, EncodeChunkIndex(job.chunks), ContentKind::kMetadata);
    if (!w) {
      Fatal(Wrap(w.error(), "write chunk index"));
      return {};
    }
    return ObjectID::Indirect(*w);
  }

  // A files task: the small files of a batch read one after another through
  // one handle of their folder, stored together (one reservation in the open
  // pack for many), their entries updated together, and one item of the
  // folder done. A file that fails is recorded like any other; one that grew
  // past a single chunk since the scan is read and chunked on its own.
  void FilesTask(DirNode* node, const FileBatch& batch) {
    struct Done {
      size_t index;
      std::string rel;
      ObjectID obj;
      int64_t size;
      std::optional<Error> err;
    };
    std::vector<Done> done;
    done.reserve(batch.items.size());
    // The bytes of the files read whole: done[k] is bytes [at[k], at[k] + len[k]).
    thread_local Bytes buf;
    constexpr size_t kSlack = 4096;  // read beyond the size seen: a file that grew shows
    size_t need = size_t(batch.bytes) + batch.items.size() * kSlack;
    if (buf.size() < need) buf.resize(need);
    std::vector<size_t> whole, at;  // indexes in done of the files read whole, and their offsets
    size_t used = 0;
    auto dir = File::Open(node->abs, OpenFlags::kRead | OpenFlags::kDirectory);
    std::shared_ptr<FileJob> job;  // for a file chunked on its own
    for (const auto& item : batch.items) {
      if (ctx_.Done()) return;
      std::string rel = JoinRel(node->relPath, item.name);
      if (progress_) progress_->HashingFile(rel);
      if (opts_.onFileRead) opts_.onFileRead(rel);
      hashedFiles_++;
      auto f = dir ? dir->OpenAt(item.name, kReadFlags)
                   : Result<File>(Fail(ErrnoError("open", node->abs / item.name, ErrnoOf(dir.error()))));
      if (!f) {
        done.push_back({item.index, std::move(rel), {}, 0, f.error()});
        continue;
      }
      const size_t want = size_t(item.size) + kSlack;
      auto n = f->ReadAt(std::span<uint8_t>(buf.data() + used, want), 0);
      if (!n) {
        done.push_back({item.index, std::move(rel), {}, 0, n.error()});
        continue;
      }
      // A short read is the end; a file no longer than the chunker's minimum
      // is one chunk.
      if (*n < want && *n <= env_.chunker.Params().minSize) {
        if (*n > 0) {
          whole.push_back(done.size());
          at.push_back(used);
          used += *n;
        }
        done.push_back({item.index, std::move(rel), {}, int64_t(*n), std::nullopt});
        continue;
      }
      if (!job) job = std::make_shared<FileJob>();
      job->node = node;
      job->index = item.index;
      job->chunks.clear();
      job->bytesRead = 0;
      Status st = ReadChunks(job, *f, {}, item.size);  // not spread: the job stays this task's
      if (!st) {
        done.push_back({item.index, std::move(rel), {}, 0, st.error()});
        continue;
      }
      done.push_back({item.index, std::move(rel), ObjectOf(*job), job->bytesRead, std::nullopt});
    }
    if (!whole.empty() && !ctx_.Done()) {
      std::vector<std::span<const uint8_t>> data;
      data.reserve(whole.size());
      for (size_t k = 0; k < whole.size(); k++)
        data.emplace_back(buf.data() + at[k], size_t(done[whole[k]].size));
      std::vector<ContentID> ids(whole.size());
      if (auto st = env_.contents.WriteMany(ctx_, data, ContentKind::kData, ids); !st) {
        Fatal(Wrap(st.error(), "write chunk"));
        return;
      }
      for (size_t k = 0; k < whole.size(); k++) {
        done[whole[k]].obj = ObjectID::Direct(ids[k]);
        if (progress_) progress_->HashedBytes(done[whole[k]].size);
      }
    }
    if (ctx_.Done()) return;  // a storage failure or cancellation ends the upload
    for (const auto& d : done)
      if (d.err) RecordFailure(node, d.rel, *d.err, false);
    {
      std::shared_lock lk(stateMu_);
      for (const auto& d : done) {
        if (d.err) {
          node->entryFailed[d.index] = 1;
          continue;
        }
        DirEntry& e = node->entries[d.index];
        e.object = d.obj;
        e.size = d.size;  // what was read, if the file changed meanwhile
        node->entryDone[d.index] = 1;
      }
    }
    if (progress_)
      for (const auto& d : done) progress_->FinishedFile(d.rel, d.err ? &*d.err : nullptr);
    ChildDone(node);
  }

  // ---- estimate ----

  // A stat-only walk of the tree (the same listing and ignore rules as the
  // upload) that reports the number and bytes of the files to back up. Ends
  // early, without a report, when `ctx` ends.
  void Estimate(const Context& ctx, const fs::path& folder) {
    int64_t files = 0, bytes = 0;
    Status st = Walk(
        ctx, folder,
        [&](const std::string& rel, const StatEntry& found) -> Result<WalkStep> {
          if (!found.info) return WalkStep::kContinue;
          if (Ignored(rel, *found.info)) return WalkStep::kSkipDir;
          if (found.info->type == FileType::kRegular) {
            files++;
            bytes += found.info->size;
          }
          return WalkStep::kContinue;
        },
        [](const std::string&, const Error&) {
          return Ok();
        });  // unreadable folders: the upload reports them
    if (st && !estimated_.exchange(true)) progress_->Estimated(files, bytes);
  }

  // ---- checkpoints ----

  void CheckpointLoop(const SnapshotManifest& base) {
    for (;;) {
      {
        std::unique_lock lk(qmu_);
        if (doneCv_.wait_for(lk, opts_.checkpointInterval, [&] { return stop_; })) return;
      }
      auto r = Checkpoint(base);
      if (!r) {
        if (ctx_.Done()) return;
        env_.log.Warn("checkpoint failed", {{"err", r.error()}});
      }
    }
  }

  // Writes listings of what is done so far (folders still open get partial
  // listings), then saves a snapshot marked "checkpoint".
  Status Checkpoint(const SnapshotManifest& base) {
    SnapshotManifest m = base;
    DirSummary sum;
    ObjectID root;
    {
      std::unique_lock lk(stateMu_);
      if (root_.finalized) return Ok();
      TAVIK_ASSIGN(root, PartialListing(ctx_, env_.contents, &root_, sum));
    }
    m.root.object = root;
    m.root.summary = sum;
    m.root.size = sum.totalFileSize;
    m.endTime = env_.clock->Now();
    m.incompleteReason = std::string(kIncompleteCheckpoint);
    FillStats(m);
    TAVIK_ASSIGN(std::string id, env_.saveCheckpoint(ctx_, m));
    std::lock_guard lk(qmu_);
    checkpoints_.push_back(id);
    return Ok();
  }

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

}  // namespace

Result<SnapshotManifest> RunUpload(const Context& ctx, const UploadEnv& env, const fs::path& folder,
                                   const SourceInfo& src, const Policy& policy,
                                   const std::vector<SnapshotManifest>& previous, const UploadOptions& opts) {
  Uploader u(ctx, env, policy, opts);
  return u.Run(folder, src, previous);
}

}  // namespace tavik::repo
