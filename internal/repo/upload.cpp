// The upload of one local folder: the run, the task queue, folders (scan,
// schedule, finalize), the estimate and checkpoints. Files are read in
// upload_files.cpp; upload_internal.h describes the threads and the locks.
#include "repo/upload.h"

#include <algorithm>
#include <thread>

#include "repo/cpus.h"
#include "repo/upload_internal.h"

namespace tavik::repo {

namespace fs = std::filesystem;

bool UnchangedFile(const DirEntry& prev, const DirEntry& cur) {
  if (prev.kind != EntryKind::kFile || cur.kind != EntryKind::kFile) return false;
  if (prev.size != cur.size || prev.mtimeNs != cur.mtimeNs || prev.mode != cur.mode) return false;
  // Only an empty file has no object. An entry that breaks this, in either direction, is not taken
  // over and the file is read.
  if (prev.object.Empty() != (cur.size == 0)) return false;
  // Listings written before the inode fields were kept have none.
  bool recorded = prev.ctimeNs != 0 || prev.inode != 0;
  // One nonzero field is enough to count both as recorded, and then both have to match. With ctime
  // 0 and inode 0 in prev, the equal size, mtime and mode already decide.
  return !recorded || (prev.ctimeNs == cur.ctimeNs && prev.inode == cur.inode);
}

Result<std::vector<DirEntry>> ReadListing(const Context& ctx, ContentManager& cm, const ObjectID& id) {
  if (id.kind != ObjectID::Kind::kDirect) return Fail("invalid folder listing: not a listing object");
  TAVIK_ASSIGN(Bytes data, cm.Read(ctx, id.content));
  return DecodeListing(data);
}

namespace uploadtree {

// An empty dir stands for the uploaded folder itself, so its children get no leading slash: "" and
// "a" give "a", "a" and "b" give "a/b".
std::string JoinRel(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string s;
  s.reserve(dir.size() + 1 + name.size());
  s.append(dir).append("/").append(name);
  return s;
}

Uploader::Uploader(const Context& ctx, const UploadEnv& env, const Policy& policy, const UploadOptions& opts)
    : env_(env),
      policy_(policy),
      opts_(opts),
      ignore_(policy.ignoreRules.value_or(std::vector<std::string>{})) {
  // A context of its own, so Fatal and the end of Run can stop this upload's work through cancel_
  // without cancelling the caller's.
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

// Starts the workers with the root folder as the first task, waits until the root is finalized, an
// error is fatal or the context ends, then joins every thread before it reads their results. What
// is read after the joins (fatal_, rootObject_, checkpoints_) needs no lock for that reason.
Result<SnapshotManifest> Uploader::Run(const fs::path& folder, const SourceInfo& src,
                                       const std::vector<SnapshotManifest>& previous) {
  SnapshotManifest m;
  m.source = src;
  m.description = opts_.description;
  m.startTime = env_.clock->Now();
  if (policy_.volumeShadowCopy.value_or("never") == "always")
    return Fail("volume snapshots are not available on this system");

  TAVIK_ASSIGN(FileInfo st, Stat(folder));
  if (st.type != FileType::kDirectory) return Fail(ErrNotAFolder);
  // A path with a trailing slash has an empty filename: "/data/docs/" takes "docs" from its parent
  // path, and "/" ends up as "root" below.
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

  // qmu_ is taken and released before the notify, because the end of the context isn't set under
  // it: a thread that has just tested its condition and isn't asleep yet would otherwise miss the
  // wake-up and wait on.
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
  // The checkpointer reads m through a reference, so it has to be gone before m is filled in
  // below.
  if (checkpointer.joinable()) checkpointer.join();
  stopEstimate();
  if (estimator.joinable()) estimator.join();
  cancel_();
  // fatal_ is tested first, because Fatal also cancels ctx_: the context's own cause would hide
  // the real error.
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

// Needs m.root.summary to be set. The totals come from that summary, the cached, hashed and
// excluded counts from counters of the whole run; hashedFiles_ goes up when a file's read begins,
// so in a checkpoint it can include files not finished yet.
void Uploader::FillStats(SnapshotManifest& m) {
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

void Uploader::Push(Task t) {
  {
    std::lock_guard lk(qmu_);
    (t.kind == Task::kChunk ? chunkQueue_ : queue_).push_back(std::move(t));
  }
  qcv_.notify_one();
}

void Uploader::Work() {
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
    // Once the context is done, tasks are taken but not run. Folders waiting for them keep a
    // pending count above zero and so aren't finalized as if complete.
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

// Ends the whole upload; the first error wins. It is stored before cancel_, so Run finds it when
// the cancellation wakes it, and qmu_ is released by then, because the callback registered in Run
// takes the same mutex.
void Uploader::Fatal(const Error& e) {
  {
    std::lock_guard lk(qmu_);
    if (!fatal_) fatal_ = e;
  }
  cancel_();
  qcv_.notify_all();
}

void Uploader::ScanDir(DirNode* node) {
  LoadPrevious(node);
  if (progress_) progress_->StartedDirectory(node->relPath);
  // Without the root there is nothing to save, so its failure ends the upload; another folder's
  // goes to its parent. DirFailed destroys node, so each use returns at once.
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

void Uploader::LoadPrevious(DirNode* node) {
  for (const auto& id : node->prevIds) {
    auto l = ReadListing(ctx_, env_.contents, id);
    if (l)
      node->prev.push_back(std::move(*l));
    else
      env_.log.Debug("previous listing unreadable", {{"path", node->relPath}, {"err", l.error()}});
  }
}

// std::string compares bytes as unsigned, which gives the order a listing must have. The later
// steps only drop entries and don't reorder them, so Finalize can encode them as they are.
Result<std::vector<StatEntry>> Uploader::ReadFolder(const File& dir) {
  TAVIK_ASSIGN(auto found, dir.ReadDirStat());
  std::sort(found.begin(), found.end(),
            [](const StatEntry& a, const StatEntry& b) { return a.name < b.name; });
  return found;
}

bool Uploader::Ignored(const std::string& rel, const FileInfo& info) const {
  return !ignore_.Empty() && ignore_.Ignored(rel, info.type == FileType::kDirectory);
}

// Gives nothing for an entry that is left out: excluded by a rule, a link when links aren't kept,
// a special file, or one that couldn't be read. Only the last is recorded as a failure, which also
// counts in the folder's summary.
std::optional<DirEntry> Uploader::EntryOf(DirNode* node, const File& dir, StatEntry& found) {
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

// Sorts out each entry: links and unchanged files are finished at once, subfolders and larger
// files become tasks of their own, small files share batches. The node is filled in before any
// task is queued, since workers look up entries by index as soon as they start.
void Uploader::ScheduleChildren(DirNode* node, std::vector<DirEntry> entries) {
  std::vector<Task> tasks;
  std::shared_ptr<FileBatch> batch;  // small files, read by one task
  // uint8_t and not bool: workers set elements of one folder's entryDone at the same time, and
  // vector<bool> would pack neighbours into shared bytes.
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
      // The task holds a bare pointer; the node belongs to children, which moves into
      // node->children before the task is queued.
      tasks.push_back(Task{Task::kDir, child.get()});
      children.push_back(std::move(child));
    } else if (const DirEntry* pe = Unchanged(node, e)) {
      // Only the object is taken from the old entry. The inode fields stay those just read, so a
      // match against an old listing without them still records them this time.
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
    // Added before the tasks are queued, or a fast worker could bring the count to zero too early.
    // A batch counts once however many files it holds: two subfolders and one batch add 3.
    node->pending.fetch_add(int(tasks.size()));
  }
  if (!tasks.empty()) {
    std::lock_guard lk(qmu_);
    for (auto& t : tasks) queue_.push_back(std::move(t));
  }
  qcv_.notify_all();
  ChildDone(node);  // the scan itself
}

// Needs l sorted by name, which DecodeListing checks. The pointer given back points into l.
const DirEntry* Uploader::FindPrev(const std::vector<DirEntry>& l, const std::string& name) {
  auto it = std::lower_bound(l.begin(), l.end(), name,
                             [](const DirEntry& e, const std::string& n) { return e.name < n; });
  return it != l.end() && it->name == name ? &*it : nullptr;
}

ObjectID Uploader::PreviousChunked(DirNode* node, const DirEntry& e) {
  for (const auto& pl : node->prev) {
    const DirEntry* pe = FindPrev(pl, e.name);
    if (pe && pe->kind == EntryKind::kFile && pe->object.kind == ObjectID::Kind::kIndirect) return pe->object;
  }
  return {};
}

const DirEntry* Uploader::Unchanged(DirNode* node, const DirEntry& e) {
  if (opts_.forceHash) return nullptr;
  for (const auto& pl : node->prev) {
    const DirEntry* pe = FindPrev(pl, e.name);
    if (pe && UnchangedFile(*pe, e)) return pe;
  }
  return nullptr;
}

void Uploader::RecordFailure(DirNode* node, const std::string& rel, const Error& err, bool isDir) {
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

// Not for the root, which has no parent. stateMu_ is released before ChildDone, because that may
// finalize the parent, and Finalize takes the same mutex.
void Uploader::DirFailed(DirNode* node, const Error& e) {
  DirNode* parent = node->parent;
  RecordFailure(parent, node->relPath, e, true);
  {
    std::unique_lock lk(stateMu_);
    parent->entryFailed[node->indexInParent] = 1;
    RemoveChild(parent, node);  // destroys node
  }
  ChildDone(parent);
}

void Uploader::RemoveChild(DirNode* parent, const DirNode* child) {
  std::erase_if(parent->children, [&](const std::unique_ptr<DirNode>& c) { return c.get() == child; });
}

// fetch_sub gives the old value, so just the one caller that takes the last count goes on to
// finalize. It then climbs: with the last file of root/a/b, b is finalized, then a if nothing else
// is open there, then the root.
void Uploader::ChildDone(DirNode* node) {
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

// Writes the folder's listing without the failed entries and hands object, summary and size to the
// parent's entry. The write runs without stateMu_, so the other workers go on meanwhile.
Status Uploader::Finalize(DirNode* node) {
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
  // Exclusive, and one step for all that follows: a checkpoint sees either the folder with its
  // entries or the finished entry in the parent, not a cleared folder in between.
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

void Uploader::Estimate(const Context& ctx, const fs::path& folder) {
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
      [](const std::string&, const Error&) { return Ok(); });  // unreadable folders: the upload reports them
  // A walk that fails or is stopped early would give totals too low, so it reports nothing and
  // leaves the flag for Run.
  if (st && !estimated_.exchange(true)) progress_->Estimated(files, bytes);
}

void Uploader::CheckpointLoop(const SnapshotManifest& base) {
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

Status Uploader::Checkpoint(const SnapshotManifest& base) {
  SnapshotManifest m = base;
  DirSummary sum;
  ObjectID root;
  {
    // Exclusive, because file tasks fill in their entries under the shared lock: a shared lock
    // here would let them write while the tree is read.
    std::unique_lock lk(stateMu_);
    // Finalize has cleared the root's entries by then, and Run is about to give the complete
    // snapshot.
    if (root_.finalized) return Ok();
    TAVIK_ASSIGN(root, PartialListing(ctx_, env_.contents, &root_, sum));
  }
  m.root.object = root;
  m.root.summary = sum;
  m.root.size = sum.totalFileSize;
  m.endTime = env_.clock->Now();
  m.incompleteReason = std::string(kIncompleteCheckpoint);
  FillStats(m);
  // Saved after stateMu_ is released, so workers aren't held up. The ID goes to checkpoints_,
  // which Run puts into the final manifest's supersedes.
  TAVIK_ASSIGN(std::string id, env_.saveCheckpoint(ctx_, m));
  std::lock_guard lk(qmu_);
  checkpoints_.push_back(id);
  return Ok();
}

}  // namespace uploadtree

Result<SnapshotManifest> RunUpload(const Context& ctx, const UploadEnv& env, const fs::path& folder,
                                   const SourceInfo& src, const Policy& policy,
                                   const std::vector<SnapshotManifest>& previous, const UploadOptions& opts) {
  uploadtree::Uploader u(ctx, env, policy, opts);
  return u.Run(folder, src, previous);
}

}  // namespace tavik::repo
