#include "repo/restore.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/crypto.h"
#include "base/file.h"
#include "repo/reader.h"
#include "repo/upload.h"

namespace tavik::repo {

namespace fs = std::filesystem;

namespace {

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
    int n = std::max(1, opts_.parallel);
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

  Status RestoreOne(const Item& it) {
    switch (it.entry.kind) {
      case EntryKind::kDir:
        return RestoreDir(it);
      case EntryKind::kFile:
        return RestoreFile(it.entry, it.path);
      case EntryKind::kSymlink:
        return RestoreLink(it.entry, it.path);
    }
    return Ok();
  }

  Status RestoreDir(const Item& it) {
    if (auto st = Lstat(it.path)) {
      if (st->type != FileType::kDirectory)
        return Fail(Errorf("{} exists and is not a folder", it.path.string()));
      if (!out_.overwriteDirectories) return Fail(Errorf("folder {} already exists", it.path.string()));
    } else if (auto made = MakeDir(it.path, 0700); !made && ErrnoOf(made.error()) != EEXIST) {
      return Fail(ErrnoError("create folder", it.path, ErrnoOf(made.error())));
    }
    TAVIK_ASSIGN_WRAP(auto children, ReadListing(ctx_, cm_, it.entry.object),
                      "list folder " + it.path.string());
    {
      std::lock_guard lk(mu_);
      stats_.restoredDirs++;
      dirs_.emplace_back(it.entry, it.path);
    }
    if (opts_.restoreDirEntryAtDepth >= 0 && it.depth >= opts_.restoreDirEntryAtDepth) return Ok();
    for (auto& c : children) {
      if (!ValidEntryName(c.name)) return Fail(Errorf("invalid name in snapshot below {}", it.path.string()));
      fs::path p = it.path / c.name;
      Push({std::move(c), std::move(p), it.depth + 1});
    }
    return Ok();
  }

  Status RestoreFile(const DirEntry& e, const fs::path& path) {
    if (auto st = Lstat(path)) {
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
    Status st2 = WriteChunks(*f, chunks, e.size);
    if (Status closed = f->Close(); st2 && !closed) st2 = closed;
    if (st2) st2 = ApplyMeta(e, tmp);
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
    return cm_.ReadMany(ctx_, ids, write);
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
};

}  // namespace

Result<RestoreStats> RestoreEntry(const Context& ctx, ContentManager& cm, const DirEntry& entry,
                                  const fs::path& dest, const RestoreOutputOptions& out,
                                  const RestoreOptions& opts) {
  Restorer r(ctx, cm, out, opts);
  return r.Run(entry, dest);
}

}  // namespace tavik::repo
