#include "repo/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

struct timespec ToTimespec(int64_t ns) {
  struct timespec t;
  t.tv_sec = ns / 1000000000;
  t.tv_nsec = ns % 1000000000;
  if (t.tv_nsec < 0) {
    t.tv_sec--;
    t.tv_nsec += 1000000000;
  }
  return t;
}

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
    std::error_code ec;
    if (!dest.parent_path().empty()) fs::create_directories(dest.parent_path(), ec);
    if (ec) return Fail(Errorf("create folder {}: {}", dest.parent_path().string(), ec.message()));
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
    struct stat st;
    if (::lstat(it.path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(Errorf("{} exists and is not a folder", it.path.string()));
      if (!out_.overwriteDirectories) return Fail(Errorf("folder {} already exists", it.path.string()));
    } else if (::mkdir(it.path.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(ErrnoError("create folder", it.path, errno));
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
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      if (opts_.incremental && S_ISREG(st.st_mode) && st.st_size == e.size &&
          int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec == e.mtimeNs) {
        std::lock_guard lk(mu_);
        stats_.skippedFiles++;
        stats_.skippedBytes += e.size;
        return Ok();
      }
      if (S_ISDIR(st.st_mode)) return Fail(Errorf("{} exists and is a folder", path.string()));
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
    int fd = ::open(tmp.c_str(),
                    O_WRONLY | O_CREAT | (tmp != path ? O_EXCL : O_TRUNC) | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Fail(ErrnoError("create", tmp, errno));
    auto st2 = WriteChunks(fd, tmp, chunks, e.size);
    ::close(fd);
    if (st2) st2 = ApplyMeta(e, tmp);
    if (st2 && tmp != path && ::rename(tmp.c_str(), path.c_str()) != 0)
      st2 = Fail(ErrnoError("rename", tmp, errno));
    if (!st2) {
      if (tmp != path) ::unlink(tmp.c_str());
      return st2;
    }
    std::lock_guard lk(mu_);
    stats_.restoredFiles++;
    stats_.restoredBytes += e.size;
    return Ok();
  }

  Status WriteChunks(int fd, const fs::path& path, const std::vector<ChunkSpan>& chunks, int64_t size) {
    if (chunks.empty()) return Ok();
    if (::ftruncate(fd, size) != 0) return Fail(ErrnoError("resize", path, errno));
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
              Errorf("chunk of {} holds {} bytes, expected {}", path.string(), data->size(), c->length));
        size_t done = 0;
        while (done < data->size()) {
          ssize_t n = ::pwrite(fd, data->data() + done, data->size() - done, c->offset + int64_t(done));
          if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(ErrnoError("write", path, errno));
          }
          done += size_t(n);
        }
      }
      return Ok();
    };
    if (ids.size() == 1) return write(ids[0], cm_.Read(ctx_, ids[0]));
    return cm_.ReadMany(ctx_, ids, write);
  }

  Status RestoreLink(const DirEntry& e, const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      if (!out_.overwriteSymlinks) {
        if (opts_.incremental) return Ok();
        return Fail(Errorf("{} already exists", path.string()));
      }
      if (::unlink(path.c_str()) != 0) return Fail(ErrnoError("remove", path, errno));
    }
    if (::symlink(e.linkTarget.c_str(), path.c_str()) != 0)
      return Fail(ErrnoError("create link", path, errno));
    if (!out_.skipTimes) {
      struct timespec ts[2] = {ToTimespec(e.mtimeNs), ToTimespec(e.mtimeNs)};
      ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
    }
    if (!out_.skipOwners && ::lchown(path.c_str(), e.uid, e.gid) != 0 && !out_.ignorePermissionErrors)
      return Fail(ErrnoError("change owner", path, errno));
    std::lock_guard lk(mu_);
    stats_.restoredSymlinks++;
    return Ok();
  }

  Status ApplyMeta(const DirEntry& e, const fs::path& path) {
    if (!out_.skipOwners && ::lchown(path.c_str(), e.uid, e.gid) != 0 && !out_.ignorePermissionErrors)
      return Fail(ErrnoError("change owner", path, errno));
    if (!out_.skipPermissions && ::chmod(path.c_str(), e.mode & 07777) != 0 && !out_.ignorePermissionErrors)
      return Fail(ErrnoError("change mode", path, errno));
    if (!out_.skipTimes) {
      struct timespec ts[2] = {ToTimespec(e.mtimeNs), ToTimespec(e.mtimeNs)};
      if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(ErrnoError("set times", path, errno));
    }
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
