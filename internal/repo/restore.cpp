#include "repo/restore.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/crypto.h"
#include "base/file.h"
#include "repo/cpus.h"
#include "repo/reader.h"
#include "repo/upload.h"

namespace tavik::repo {

namespace fs = std::filesystem;

namespace {

// Files of one content up to this size in a folder this restore created are
// written in batches: one ReadMany for the batch (a few range reads of the
// packs instead of one read per file), each file created in place.
constexpr int64_t kBatchFileMax = 1 << 20;
constexpr size_t kBatchFiles = 64;
constexpr int64_t kBatchBytes = 4 << 20;
// Reads of a restore: ranges of 4 MiB, two in flight per file, so that a
// file being written holds at most about 16 MiB (two buffers and a decoded
// content of at most 4 MiB each) and several large files fit the budget.
constexpr ContentManager::ReadManyOptions kReads{.maxRange = 4 << 20, .threads = 2};
constexpr int64_t kReadManyMemory = 2 * ((4 << 20) + (4 << 20));

class Restorer {
 public:
  Restorer(const Context& ctx, ContentManager& cm, const RestoreOutputOptions& out,
           const RestoreOptions& opts)
      : cm_(cm), out_(out), opts_(opts) {
    auto [c, cancel] = WithCancel(ctx);
    ctx_ = c;
    cancel_ = cancel;
  }

  Result<RestoreStats> Run(const DirEntry& entry, const fs::path& dest) {
    if (dest.is_relative()) return Fail(Errorf("restore target {} is not an absolute path", dest.string()));
    if (!dest.parent_path().empty()) {
      if (auto made = MakeDirs(dest.parent_path(), 0777); !made)
        return Fail(ErrnoError("create folder", dest.parent_path(), ErrnoOf(made.error())));
    }
    Push({entry, dest, 0});
    int n = opts_.parallel > 0 ? opts_.parallel : UsableCPUs();
    budget_ = std::max<int64_t>(opts_.memoryBudget, 1);
    std::vector<std::jthread> threads;
    DoneRegistration wake = ctx_.OnDone([this] {
      { std::lock_guard lk(mu_); }
      cv_.notify_all();
    });
    for (int i = 0; i < n; i++) threads.emplace_back([this] { Work(); });
    threads.clear();
    wake.Reset();
    if (err_) return Fail(*err_);
    TAVIK_TRY(ctx_.Err());
    // Folder modes and times last, deepest first, once nothing is written into them.
    std::sort(dirs_.begin(), dirs_.end(), [](const auto& a, const auto& b) {
      return a.second.string().size() > b.second.string().size();
    });
    for (const auto& [e, path] : dirs_) {
      if (auto st = ApplyMeta(e, path); !st) {
        if (!Tolerate(st.error())) return Fail(st.error());
      }
    }
    return stats_;
  }

 private:
  struct Item {
    DirEntry entry;
    fs::path path;
    int depth;
    // The parent folder was created by this restore: nothing is in it but
    // what this restore puts there.
    bool fresh = false;
    // A batch of small files of such a folder (`entry` and `depth` unused),
    // and that folder, open.
    std::vector<DirEntry> batch;
    std::shared_ptr<File> dir;
  };

  void Push(Item it) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(it));
      pending_++;
    }
    cv_.notify_one();
  }

  void Work() {
    for (;;) {
      Item it;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return pending_ == 0 || !queue_.empty() || err_ || ctx_.Done(); });
        if (pending_ == 0 || err_ || ctx_.Done()) {
          cv_.notify_all();
          return;
        }
        it = std::move(queue_.back());
        queue_.pop_back();
      }
      Status st = RestoreOne(it);
      if (!st && !Tolerate(st.error())) {
        {
          std::lock_guard lk(mu_);
          if (!err_) err_ = st.error();
        }
        cancel_();  // not under mu_: the wake-up callback takes it
      }
      {
        std::lock_guard lk(mu_);
        pending_--;
      }
      cv_.notify_all();
    }
  }

  // Counts an error when errors are ignored.
  bool Tolerate(const Error&) {
    if (!opts_.ignoreErrors || ctx_.Done()) return false;
    std::lock_guard lk(mu_);
    stats_.ignoredErrors++;
    return true;
  }

  // Holds `bytes` of the memory budget (at most all of it, so that one big
  // file can always go on) until destroyed.
  class Reservation {
   public:
    Reservation(Restorer& r, int64_t bytes) : r_(r), n_(std::min(bytes, r.budget_)) {
      std::unique_lock lk(r_.mu_);
      r_.cv_.wait(lk, [&] { return r_.used_ + n_ <= r_.budget_ || r_.ctx_.Done(); });
      r_.used_ += n_;
    }
    ~Reservation() {
      {
        std::lock_guard lk(r_.mu_);
        r_.used_ -= n_;
      }
      r_.cv_.notify_all();
    }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

   private:
    Restorer& r_;
    int64_t n_;
  };

  Status RestoreOne(const Item& it) {
    if (it.dir) return RestoreBatch(it);
    switch (it.entry.kind) {
      case EntryKind::kDir:
        return RestoreDir(it);
      case EntryKind::kFile:
        return RestoreFile(it.entry, it.path, it.fresh);
      case EntryKind::kSymlink:
        return RestoreLink(it.entry, it.path);
    }
    return Ok();
  }

  // An existing folder must be one and may be overwritten; a missing one is
  // created (`fresh`).
  Status PrepareDir(const fs::path& path, bool& fresh) {
    if (auto st = Lstat(path)) {
      if (st->type != FileType::kDirectory)
        return Fail(Errorf("{} exists and is not a folder", path.string()));
      if (!out_.overwriteDirectories) return Fail(Errorf("folder {} already exists", path.string()));
      return Ok();
    }
    auto made = MakeDir(path, 0700);
    fresh = static_cast<bool>(made);
    if (!made && ErrnoOf(made.error()) != EEXIST)
      return Fail(ErrnoError("create folder", path, ErrnoOf(made.error())));
    return Ok();
  }

  Status RestoreDir(const Item& it) {
    bool fresh = false;
    if (it.fresh) {
      auto made = MakeDir(it.path, 0700);
      fresh = static_cast<bool>(made);
      if (!made && ErrnoOf(made.error()) != EEXIST)
        return Fail(ErrnoError("create folder", it.path, ErrnoOf(made.error())));
    }
    if (!fresh) TAVIK_TRY(PrepareDir(it.path, fresh));
    TAVIK_ASSIGN_WRAP(auto children, ReadListing(ctx_, cm_, it.entry.object),
                      "list folder " + it.path.string());
    {
      std::lock_guard lk(mu_);
      stats_.restoredDirs++;
      dirs_.emplace_back(it.entry, it.path);
    }
    if (opts_.restoreDirEntryAtDepth >= 0 && it.depth >= opts_.restoreDirEntryAtDepth) return Ok();
    std::shared_ptr<File> dir;
    if (fresh) {
      auto d = File::Open(it.path, OpenFlags::kRead | OpenFlags::kDirectory | OpenFlags::kNoFollow);
      if (!d) return Fail(ErrnoError("open folder", it.path, ErrnoOf(d.error())));
      dir = std::make_shared<File>(std::move(*d));
    }
    Item batch{{}, it.path, 0, true, {}, dir};
    int64_t batchBytes = 0;
    auto pushBatch = [&] {
      if (batch.batch.empty()) return;
      Push(std::move(batch));
      batch = Item{{}, it.path, 0, true, {}, dir};
      batchBytes = 0;
    };
    for (auto& c : children) {
      if (!ValidEntryName(c.name)) return Fail(Errorf("invalid name in snapshot below {}", it.path.string()));
      if (dir && c.kind == EntryKind::kFile && c.object.kind != ObjectID::Kind::kIndirect &&
          c.size <= kBatchFileMax) {
        batchBytes += c.size;
        batch.batch.push_back(std::move(c));
        if (batch.batch.size() >= kBatchFiles || batchBytes >= kBatchBytes) pushBatch();
        continue;
      }
      fs::path p = it.path / c.name;
      Push({std::move(c), std::move(p), it.depth + 1, fresh});
    }
    pushBatch();
    return Ok();
  }

  // Small files of a folder this restore created: their contents in one
  // ReadMany, each file created in place (no file of that name can be there
  // but one this restore made) and written in one go, so a crash can leave
  // only the few files being written, their times not yet set.
  Status RestoreBatch(const Item& it) {
    int64_t bytes = 0;
    std::unordered_map<ContentID, std::vector<const DirEntry*>, ContentIDHash> where;
    std::vector<ContentID> ids;
    for (const auto& e : it.batch) {
      bytes += e.size;
      if (e.object.Empty()) {
        if (Status st = WriteFresh(*it.dir, it.path, e, {}); !st && !Tolerate(st.error())) return st;
        continue;
      }
      auto& v = where[e.object.content];
      if (v.empty()) ids.push_back(e.object.content);
      v.push_back(&e);
    }
    if (ids.empty()) return Ok();
    Reservation hold(*this, std::min(bytes, kReadManyMemory));
    return cm_.ReadMany(
        ctx_, ids,
        [&](const ContentID& id, Result<Bytes> data) -> Status {
          for (const DirEntry* e : where.at(id)) {
            Status st = data ? WriteFresh(*it.dir, it.path, *e, *data) : Status(Fail(data.error()));
            if (!st && !Tolerate(st.error())) return st;
          }
          return Ok();
        },
        kReads);
  }

  Status WriteFresh(const File& dir, const fs::path& folder, const DirEntry& e,
                    std::span<const uint8_t> data) {
    fs::path path = folder / e.name;
    if (int64_t(data.size()) != e.size)
      return Fail(Errorf("content of {} holds {} bytes, expected {}", path.string(), data.size(), e.size));
    auto f = dir.OpenAt(
        e.name, OpenFlags::kWrite | OpenFlags::kCreate | OpenFlags::kExclusive | OpenFlags::kNoFollow, 0600);
    if (!f) return Fail(ErrnoError("create", path, ErrnoOf(f.error())));
    Status st = data.empty() ? Ok() : f->Write(data);
    if (st) st = ApplyMeta(e, *f, path);
    if (Status closed = f->Close(); st && !closed) st = closed;
    if (!st) {
      dir.RemoveAt(e.name).IgnoreError();  // made by this restore; the first failure is the one to report
      return st;
    }
    std::lock_guard lk(mu_);
    stats_.restoredFiles++;
    stats_.restoredBytes += e.size;
    return Ok();
  }

  // Written under a temporary name and renamed over the target, so a crash
  // never leaves a half-written file under its name (a large file takes a
  // while). `fresh`: the folder was created by this restore, there is nothing
  // to compare with.
  Status RestoreFile(const DirEntry& e, const fs::path& path, bool fresh) {
    if (fresh) {
      // Nothing to compare with.
    } else if (auto st = Lstat(path)) {
      if (opts_.incremental && st->type == FileType::kRegular && st->size == e.size &&
          st->mtimeNs == e.mtimeNs) {
        std::lock_guard lk(mu_);
        stats_.skippedFiles++;
        stats_.skippedBytes += e.size;
        return Ok();
      }
      if (st->type == FileType::kDirectory) return Fail(Errorf("{} exists and is a folder", path.string()));
      if (!out_.overwriteFiles) {
        if (opts_.incremental) {  // present, though different: left as it is
          std::lock_guard lk(mu_);
          stats_.skippedFiles++;
          stats_.skippedBytes += e.size;
          return Ok();
        }
        return Fail(Errorf("file {} already exists", path.string()));
      }
    }
    TAVIK_ASSIGN(auto chunks, FileChunks(ctx_, cm_, e));
    fs::path tmp =
        out_.writeFilesAtomically
            ? path.parent_path() / ("." + path.filename().string() + ".tavik-" + HexEncode(RandomBytes(4)))
            : path;
    auto f = File::Open(tmp,
                        OpenFlags::kWrite | OpenFlags::kCreate | OpenFlags::kNoFollow |
                            (tmp != path ? OpenFlags::kExclusive : OpenFlags::kTruncate),
                        0600);
    if (!f) return Fail(ErrnoError("create", tmp, ErrnoOf(f.error())));
    Status st2;
    {
      Reservation hold(*this, std::min<int64_t>(e.size, kReadManyMemory));
      st2 = WriteChunks(*f, chunks, e.size);
    }
    if (st2) st2 = ApplyMeta(e, *f, tmp);
    if (Status closed = f->Close(); st2 && !closed) st2 = closed;
    if (st2 && tmp != path) st2 = Rename(tmp, path);
    if (!st2) {
      if (tmp != path) Remove(tmp).IgnoreError();  // the first failure is the one to report
      return st2;
    }
    std::lock_guard lk(mu_);
    stats_.restoredFiles++;
    stats_.restoredBytes += e.size;
    return Ok();
  }

  Status WriteChunks(File& f, const std::vector<ChunkSpan>& chunks, int64_t size) {
    if (chunks.empty()) return Ok();
    TAVIK_TRY(f.Truncate(size));
    // One content may stand at several places of a file (runs of zeros, say).
    std::unordered_map<ContentID, std::vector<const ChunkSpan*>, ContentIDHash> where;
    std::vector<ContentID> ids;
    for (const auto& c : chunks) {
      auto& v = where[c.id];
      if (v.empty()) ids.push_back(c.id);
      v.push_back(&c);
    }
    auto write = [&](const ContentID& id, Result<Bytes> data) -> Status {
      if (!data) return Fail(data.error());
      for (const ChunkSpan* c : where.at(id)) {
        if (int64_t(data->size()) != c->length)
          return Fail(
              Errorf("chunk of {} holds {} bytes, expected {}", f.path().string(), data->size(), c->length));
        TAVIK_TRY(f.WriteAt(*data, c->offset));
      }
      return Ok();
    };
    if (ids.size() == 1) return write(ids[0], cm_.Read(ctx_, ids[0]));
    return cm_.ReadMany(ctx_, ids, write, kReads);
  }

  Status RestoreLink(const DirEntry& e, const fs::path& path) {
    if (Lstat(path)) {
      if (!out_.overwriteSymlinks) {
        if (opts_.incremental) return Ok();
        return Fail(Errorf("{} already exists", path.string()));
      }
      TAVIK_TRY(Remove(path));
    }
    if (auto made = Symlink(e.linkTarget, path); !made)
      return Fail(ErrnoError("create link", path, ErrnoOf(made.error())));
    // Some file systems keep no times of links: nothing to restore there.
    if (!out_.skipTimes) SetTimes(path, e.mtimeNs, e.mtimeNs).IgnoreError();
    if (auto owned = out_.skipOwners ? Ok() : Lchown(path, e.uid, e.gid);
        !owned && !out_.ignorePermissionErrors)
      return Fail(ErrnoError("change owner", path, ErrnoOf(owned.error())));
    std::lock_guard lk(mu_);
    stats_.restoredSymlinks++;
    return Ok();
  }

  // The same on an open file (times set after the last write).
  Status ApplyMeta(const DirEntry& e, File& f, const fs::path& path) {
    if (auto owned = out_.skipOwners ? Ok() : Lchown(path, e.uid, e.gid);
        !owned && !out_.ignorePermissionErrors)
      return Fail(ErrnoError("change owner", path, ErrnoOf(owned.error())));
    if (auto moded = out_.skipPermissions ? Ok() : f.Chmod(int(e.mode & 07777));
        !moded && !out_.ignorePermissionErrors)
      return Fail(ErrnoError("change mode", path, ErrnoOf(moded.error())));
    if (!out_.skipTimes) TAVIK_TRY(f.SetTimes(e.mtimeNs, e.mtimeNs));
    return Ok();
  }

  Status ApplyMeta(const DirEntry& e, const fs::path& path) {
    if (auto owned = out_.skipOwners ? Ok() : Lchown(path, e.uid, e.gid);
        !owned && !out_.ignorePermissionErrors)
      return Fail(ErrnoError("change owner", path, ErrnoOf(owned.error())));
    if (auto moded = out_.skipPermissions ? Ok() : Chmod(path, int(e.mode & 07777));
        !moded && !out_.ignorePermissionErrors)
      return Fail(ErrnoError("change mode", path, ErrnoOf(moded.error())));
    if (!out_.skipTimes) TAVIK_TRY(SetTimes(path, e.mtimeNs, e.mtimeNs));
    return Ok();
  }

  ContentManager& cm_;
  const RestoreOutputOptions& out_;
  const RestoreOptions& opts_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  int64_t pending_ = 0;
  std::optional<Error> err_;
  RestoreStats stats_;
  std::vector<std::pair<DirEntry, fs::path>> dirs_;
  // Bytes of the memory budget held by writers, and the budget.
  int64_t used_ = 0;
  int64_t budget_ = 1;
};

}  // namespace

Result<RestoreStats> RestoreEntry(const Context& ctx, ContentManager& cm, const DirEntry& entry,
                                  const fs::path& dest, const RestoreOutputOptions& out,
                                  const RestoreOptions& opts) {
  Restorer r(ctx, cm, out, opts);
  return r.Run(entry, dest);
}

}  // namespace tavik::repo
