// The engine's operations on a buddy's repository: backup with live
// progress, the snapshot list, browsing, restore and verification by
// reading back a random sample of files.
#include <algorithm>
#include <random>

#include "base/format.h"
#include "engine/internal.h"

namespace tavik::engine {

namespace fs = std::filesystem;

namespace {

// Works on a buddy's repository under that buddy's lock: an operation opens the repository, and a
// Closer declared after the lock closes it before the lock is released. A backup uploads its
// sources one after another in a single write session, collects their failures and runs
// maintenance only when there were none. Browse and Restore both resolve a path from a snapshot's
// root with findEntry. Verify gathers files from the newest snapshots with collectFiles and reads
// a random sample of them to the end.
constexpr size_t kMaxFailedPaths = 10;
// Bounds the folder listing Verify does before drawing its sample: the draw is made among the
// first 5000 files found.
constexpr size_t kVerifyCandidates = 5000;
constexpr auto kCheckpointInterval = std::chrono::seconds(600);

// The path in cleaned form: no "." or ".." components, no doubled or
// trailing separators.
std::string cleanPath(std::string_view p) {
  // Works on the text alone, so symlinks are not resolved, and keeps a trailing slash:
  // "/srv//x/../data/" becomes "/srv/data/", which the loop below cuts to "/srv/data". The size
  // check there lets "/" stand.
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// Closes the repository on every way out.
struct Closer {
  std::shared_ptr<repo::Repository> r;
  Context ctx;
  // Locals are destroyed in reverse order, so a Closer must be declared after the buddy's lock to
  // close while the lock is still held. WithoutCancel lets the close go ahead even when the
  // operation's own context was cancelled.
  ~Closer() {
    // Everything written was flushed by its session; a failing close loses nothing.
    if (r) r->Close(WithoutCancel(ctx)).IgnoreError();
  }
};

Time timeOfNs(int64_t ns) { return FromUnixNanos(ns); }

// "a/b" -> {"a", "b"}; "", "/" and "\" -> the root.
Result<std::vector<std::string>> splitPath(std::string_view text) {
  std::string p(text);
  std::replace(p.begin(), p.end(), '\\', '/');
  size_t b = p.find_first_not_of('/');
  if (b == std::string::npos) return std::vector<std::string>{};
  size_t e = p.find_last_not_of('/');
  // Outer separators are dropped before the split, so "\docs\a.txt/" becomes "docs/a.txt" and then
  // {"docs", "a.txt"}. A doubled separator further in, as in "a//b", leaves an empty part and is
  // refused.
  p = p.substr(b, e - b + 1);
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    std::string part = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return Fail(Errorf("invalid path {}", Quote(p)));
    parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The manifest travels with the entry because Restore takes a name from the snapshot's source path
// when the whole snapshot is restored.
struct Found {
  repo::DirEntry entry;
  repo::SnapshotManifest snapshot;
};

// Starts at the snapshot's root and looks up one path component at a time in the folder reached so
// far; an empty path returns the root itself. An unknown snapshot, a missing name and a path that
// continues below a file all give ErrNotFound, while other failures are wrapped with the step that
// failed.
Result<Found> findEntry(const Context& ctx, repo::Repository& r, std::string_view snapshotID,
                        std::string_view path) {
  auto m = r.LoadSnapshot(ctx, snapshotID);
  if (!m) {
    if (m.error().Is(repo::ErrSnapshotNotFound)) return Fail(ErrNotFound);
    return Fail(Wrap(m.error(), "load snapshot"));
  }
  TAVIK_ASSIGN(auto parts, splitPath(path));
  repo::DirEntry cur = m->root;
  for (const auto& name : parts) {
    if (!cur.IsDir()) return Fail(ErrNotFound);
    TAVIK_ASSIGN_WRAP(auto child, r.FindChild(ctx, cur, name), "list folder");
    if (!child) return Fail(ErrNotFound);
    cur = std::move(*child);
  }
  return Found{std::move(cur), std::move(*m)};
}

// The entry is enough to open the file; the path is carried for Verify's error text.
struct FileRef {
  repo::DirEntry entry;
  std::string path;  // inside the snapshot
};

// Appends files depth first and skips entries that are neither file nor folder. The limit applies
// to the size of `out`, not to one call: with 4998 files gathered from earlier sources and a limit
// of 5000, the next source adds at most two. A full list returns before another folder is fetched.
Status collectFiles(const Context& ctx, repo::Repository& r, const repo::DirEntry& e, const std::string& path,
                    std::vector<FileRef>& out, size_t limit) {
  if (out.size() >= limit) return Ok();
  if (e.kind == repo::EntryKind::kFile) {
    out.push_back({e, path});
    return Ok();
  }
  if (!e.IsDir()) return Ok();
  TAVIK_ASSIGN_WRAP(auto children, r.ListFolder(ctx, e), "list snapshot folder");
  for (const auto& c : children) {
    if (out.size() >= limit) break;
    // Paths stay relative to the snapshot's root, without a leading slash: "" leads to "docs",
    // then to "docs/a.txt".
    TAVIK_TRY(collectFiles(ctx, r, c, path.empty() ? c.name : path + "/" + c.name, out, limit));
  }
  return Ok();
}

}  // namespace

// ---------------------------------------------------------------------------
// Progress

Progress progressTracker::Snapshot() const {
  // The counters are loaded one by one, so a reading taken during an upload may combine slightly
  // different moments. The current file's name is a string and needs the mutex.
  Progress p;
  p.source = source_;
  p.sources = sources_;
  p.sourcePath = sourcePath_;
  p.estimated = estimated_.load();
  p.totalBytes = totalBytes_.load();
  p.totalFiles = totalFiles_.load();
  p.doneBytes = doneBytes_.load();
  p.doneFiles = doneFiles_.load();
  p.uploaded = uploadedFn_ ? uploadedFn_() : 0;
  {
    std::lock_guard lk(fileMu_);
    p.currentFile = currentFile_;
  }
  p.readErrors = readErrors_.load();
  return p;
}

Progress ProgressHandle::Snapshot() const { return t_ ? t_->Snapshot() : Progress{}; }

// ---------------------------------------------------------------------------
// Backup

namespace {

// Holds references only, so it must not outlive the write session whose writer it names.
struct SourceRun {
  const Context& ctx;
  repo::Repository& r;
  repo::RepositoryWriter& w;
  const std::string& hostname;
};

Result<repo::SnapshotManifest> snapshotSource(const SourceRun& run, progressTracker& tracker,
                                              const std::string& path,
                                              const std::vector<std::string>& excludes) {
  const std::string clean = cleanPath(path);
  // The cleaned path is part of the source's identity: "/srv/a/" and "/srv/a" share one policy and
  // one snapshot history.
  repo::SourceInfo src{run.hostname, "tavik", clean};
  if (auto st = repo::CheckLocalFolder(clean); !st) {
    if (st.error().Is(repo::ErrNotAFolder)) return Fail(repo::ErrNotAFolder);
    return Fail(Wrap(st.error(), "open folder"));
  }
  repo::Policy own;
  own.ignoreRules = excludes;
  own.volumeShadowCopy = "when-available";
  // Written on each run, so the stored rules follow the excludes passed in. EffectivePolicy is
  // asked only afterwards, as its result steers the upload.
  TAVIK_TRY_WRAP(run.w.SetSourcePolicy(run.ctx, src, own), "set source policy");
  TAVIK_ASSIGN_WRAP(auto policy, run.r.EffectivePolicy(run.ctx, src), "policy tree");
  TAVIK_ASSIGN_WRAP(auto all, run.r.ListSnapshots(run.ctx, src), "previous snapshots");
  repo::UploadOptions uo;
  uo.progress = &tracker;
  uo.checkpointInterval = kCheckpointInterval;
  TAVIK_ASSIGN_WRAP(auto m, run.w.Upload(run.ctx, clean, src, policy, repo::PreviousSnapshots(all), uo),
                    "upload");
  // A failed upload returns before this point, so retention is applied to the source only after a
  // new snapshot was saved.
  TAVIK_TRY_WRAP(run.w.SaveSnapshot(run.ctx, m), "save snapshot");
  TAVIK_TRY_WRAP(run.w.ApplyRetention(run.ctx, src), "apply retention");
  return m;
}

}  // namespace

std::pair<BackupResult, Status> Engine::Backup(const Context& ctx, const Target& t,
                                               const std::vector<Source>& sources) {
  return BackupWithProgress(ctx, t, sources, nullptr);
}

// The result is meaningful even beside an error: it covers the sources that worked, while the
// status joins the failures of the others. With three sources of which the second has no folder,
// snapshots is 2 and the status names one path.
std::pair<BackupResult, Status> Engine::BackupWithProgress(const Context& ctx, const Target& t,
                                                           const std::vector<Source>& sources,
                                                           ProgressFunc progress) {
  auto unlock = lock(t.buddyID);
  auto opened = ensureOpen(ctx, t);  // connected (or created) and open: one key derivation
  if (!opened) return {BackupResult{}, Fail(opened.error())};
  Closer closer{*opened, ctx};
  repo::Repository& r = **opened;
  auto uploaded = counter(t.buddyID);
  // Read after ensureOpen, so uploads made while creating the repository do not count as this
  // run's. With 700 here and 950 later, the run reports 250 new bytes.
  const int64_t start = uploaded->load();

  BackupResult res;
  std::vector<Error> failed;
  Status session = r.WriteSession(ctx, {.purpose = "backup"}, [&](repo::RepositoryWriter& w) -> Status {
    SourceRun run{ctx, r, w, hostname_};
    const int n = static_cast<int>(sources.size());
    for (int i = 0; i < n; i++) {
      const Source& s = sources[i];
      // The progress callback receives a handle to this tracker and may read it after the loop has
      // moved on. The lambda therefore copies the counter's pointer and the baseline instead of
      // referring to locals.
      auto tracker = std::make_shared<progressTracker>(
          i + 1, n, s.path, [uploaded, start] { return uploaded->load() - start; });
      if (progress) progress(ProgressHandle(tracker));
      auto m = snapshotSource(run, *tracker, s.path, s.excludes);
      if (!m) {
        // Recorded rather than returned: an error returned here would end the session and cost the
        // remaining sources their turn.
        failed.push_back(Error::Wrapped(fmt::format("{}: {}", s.path, m.error().Message()), m.error()));
        continue;
      }
      res.snapshots++;
      res.bytesTotal += m->stats.totalFileSize;
      res.files += m->stats.totalFileCount;
      res.readErrors += m->stats.errorCount + m->stats.ignoredErrorCount;
      if (m->root.summary) {
        for (const auto& f : m->root.summary->failedEntries) {
          // The cap spans all sources: after eight paths from the first, the second adds at most
          // two. readErrors still holds the full count.
          if (res.failedPaths.size() >= kMaxFailedPaths) break;
          res.failedPaths.push_back((fs::path(cleanPath(s.path)) / f.path).string() + ": " + f.error);
        }
      }
    }
    return Ok();
  });
  if (!session) {
    // Bytes sent before the session failed are still reported.
    res.bytesNew = uploaded->load() - start;
    return {res, Fail(Wrap(session.error(), "backup session"))};
  }
  // Skipped when a source failed. By now the snapshots are saved, so a maintenance failure is
  // logged and does not turn the backup into an error.
  if (failed.empty()) {
    auto st = r.DirectWriteSession(ctx, {.purpose = "maintenance"}, [&](repo::RepositoryWriter& w) -> Status {
      TAVIK_TRY(w.RunMaintenance(ctx, repo::MaintenanceMode::kAuto));
      return Ok();
    });
    if (!st) log_.Warn("repository maintenance failed", {{"buddy", t.buddyID}, {"err", st.error()}});
  }
  // Taken after maintenance, so bytes that maintenance uploads are included.
  res.bytesNew = uploaded->load() - start;
  return {res, JoinAll(std::move(failed))};
}

// ---------------------------------------------------------------------------
// Reading

Result<std::vector<Snapshot>> Engine::Snapshots(const Context& ctx, const Target& t) {
  auto unlock = lock(t.buddyID);
  // Unlike ensureOpen, open neither creates nor connects a repository; the local configuration
  // must already exist.
  TAVIK_ASSIGN(auto r, open(ctx, t));
  Closer closer{r, ctx};
  TAVIK_ASSIGN_WRAP(auto sources, r->ListSources(ctx), "list sources");
  std::vector<Snapshot> out;
  for (const auto& src : sources) {
    TAVIK_ASSIGN_WRAP(auto snaps, r->ListSnapshots(ctx, src), "list snapshots");
    for (const auto& m : snaps) {
      out.push_back(Snapshot{m.id, m.source.path, m.startTime, m.endTime, m.stats.totalFileSize,
                             m.stats.totalFileCount, m.stats.totalDirectoryCount, m.Incomplete()});
    }
  }
  // bench_engine's restore depends on this order: the first match of a source is its latest
  // snapshot.
  std::stable_sort(out.begin(), out.end(),
                   [](const Snapshot& a, const Snapshot& b) { return a.startTime > b.startTime; });
  return out;
}

Result<std::vector<Entry>> Engine::Browse(const Context& ctx, const Target& t, std::string_view snapshotID,
                                          std::string_view path) {
  auto unlock = lock(t.buddyID);
  TAVIK_ASSIGN(auto r, open(ctx, t));
  Closer closer{r, ctx};
  TAVIK_ASSIGN(auto found, findEntry(ctx, *r, snapshotID, path));
  if (!found.entry.IsDir()) return Fail(ErrNotFound);
  TAVIK_ASSIGN_WRAP(auto children, r->ListFolder(ctx, found.entry), "list folder");
  std::vector<Entry> out;
  out.reserve(children.size());
  for (const auto& c : children) out.push_back(Entry{c.name, c.IsDir(), c.size, timeOfNs(c.mtimeNs)});
  // Folders come first, then names without regard to ASCII case: folder "b", then "A.txt", then
  // "c.txt". Names that differ only in case compare equal and keep the order of the listing.
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return AsciiLower(a.name) < AsciiLower(b.name);
  });
  return out;
}

Result<RestoreResult> Engine::Restore(const Context& ctx, const Target& t, std::string_view snapshotID,
                                      std::string_view path, const fs::path& targetFolder, bool overwrite) {
  auto unlock = lock(t.buddyID);
  if (!targetFolder.is_absolute()) return Fail(Error("target folder must be an absolute path"));
  TAVIK_ASSIGN(auto r, open(ctx, t));
  Closer closer{r, ctx};
  TAVIK_ASSIGN(auto found, findEntry(ctx, *r, snapshotID, path));
  // The leading slash guarantees that rfind finds one. "docs\2024/" turns into "/docs/2024" and
  // gives "2024"; an empty path leaves "/" and an empty name, so the source folder's name is used
  // instead, for example "data" for "/srv/data".
  std::string p = "/" + std::string(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string name = p.substr(p.rfind('/') + 1);
  if (name.empty()) name = fs::path(found.snapshot.source.path).filename().string();
  if (name.empty()) name = "restore";  // a snapshot of a volume's root
  const fs::path dest = targetFolder / name;

  repo::RestoreOutputOptions out;
  out.overwriteDirectories = true;
  out.overwriteFiles = overwrite;
  out.overwriteSymlinks = false;
  out.ignorePermissionErrors = true;
  out.writeFilesAtomically = true;
  out.skipOwners = true;
  out.skipPermissions = false;
  out.skipTimes = false;
  out.writeSparseFiles = false;
  // `incremental` and `overwriteFiles` are set opposite to each other, so exactly one of them is
  // on.
  repo::RestoreOptions ro{
      .parallel = 4, .incremental = !overwrite, .ignoreErrors = false, .restoreDirEntryAtDepth = -1};
  TAVIK_ASSIGN_WRAP(auto stats, r->Restore(ctx, found.entry, dest, out, ro), "restore");
  return RestoreResult{dest.string(), stats.restoredFiles, stats.restoredBytes};
}

std::pair<VerifyResult, Status> Engine::Verify(const Context& ctx, const Target& t, int sampleSize) {
  auto unlock = lock(t.buddyID);
  auto opened = open(ctx, t);
  if (!opened) return {VerifyResult{}, Fail(opened.error())};
  Closer closer{*opened, ctx};
  repo::Repository& r = **opened;
  auto sources = r.ListSources(ctx);
  if (!sources) return {VerifyResult{}, Fail(Wrap(sources.error(), "list sources"))};
  std::vector<FileRef> files;
  for (const auto& src : *sources) {
    if (files.size() >= kVerifyCandidates) break;
    auto snaps = r.ListSnapshots(ctx, src);
    if (!snaps || snaps->empty()) continue;
    // Chosen by start time, so the order in which the snapshots are listed does not matter.
    const auto& newest = *std::max_element(
        snaps->begin(), snaps->end(), [](const auto& a, const auto& b) { return a.startTime < b.startTime; });
    if (auto st = collectFiles(ctx, r, newest.root, "", files, kVerifyCandidates); !st) {
      return {VerifyResult{}, Fail(st.error())};
    }
  }
  std::mt19937_64 rng(std::random_device{}());
  std::shuffle(files.begin(), files.end(), rng);
  // Must come before the casts below, where a negative number would become a huge size and select
  // all files.
  if (sampleSize < 0) sampleSize = 0;
  // Cutting a shuffled list gives a sample without repeats: 5000 files and a size of 20 leave 20
  // different ones. A shorter list is checked whole.
  if (files.size() > static_cast<size_t>(sampleSize)) files.resize(static_cast<size_t>(sampleSize));

  VerifyResult res;
  std::vector<uint8_t> buf(1 << 20);
  for (const auto& f : files) {
    // Returns the counts of the files verified so far along with the error; the first failure ends
    // the run.
    auto fail = [&](const Error& e) {
      return std::pair<VerifyResult, Status>{res, Fail(Wrap(e, fmt::format("verify {}", f.path)))};
    };
    auto reader = r.OpenFile(ctx, f.entry);
    if (!reader) return fail(reader.error());
    int64_t bytes = 0;
    for (;;) {
      auto n = (*reader)->Read(ctx, buf);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      bytes += static_cast<int64_t>(*n);
    }
    // Catches a stream that ends early without reporting an error, such as 900 bytes read of a
    // 1000-byte file.
    if (bytes != f.entry.size) return fail(Errorf("read {} of {} bytes", bytes, f.entry.size));
    res.files++;
    res.bytes += bytes;
  }
  return {res, Ok()};
}

}  // namespace tavik::engine
