#include "repo/fsstorage.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"

namespace tavik::repo {
namespace {

namespace fs = std::filesystem;

bool shardChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

// Blobs live in <root>/<first char>/<next two chars>/<id> when those two are
// [0-9a-z] (pack and index IDs: a letter and hex digits), else <root>/<first char>/_/<id>.
std::string shardOf(std::string_view id) {
  std::string s(1, id[0]);
  s += '/';
  if (id.size() >= 3 && shardChar(id[1]) && shardChar(id[2])) {
    s.append(id.substr(1, 2));
  } else {
    s += '_';
  }
  return s;
}

Time fileTime(const struct stat& st) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

Error invalidID(std::string_view id) {
  return Wrap(ErrBlobNotFound, fmt::format("invalid blob ID {}", Quote(id)));
}

class FilesystemStorage final : public BlobStorage {
 public:
  explicit FilesystemStorage(FilesystemOptions o) : opts_(std::move(o)) {}

  Status GetBlob(const Context& ctx, const BlobID& id, int64_t offset, int64_t length, Bytes& out) override {
    out.clear();
    TAVIK_TRY(ctx.Err());
    if (!ValidBlobID(id)) return Fail(invalidID(id));
    if (offset < 0 || (length < 0 && offset != 0)) return Fail(ErrInvalidOffsetOrLength);
    auto p = pathOf(id);
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return Fail(ErrBlobNotFound);
      return Fail(ErrnoError("open", p, errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return Fail(ErrnoError("stat", p, e));
    }
    int64_t size = st.st_size;
    if (length < 0) length = size;
    if (offset > size || length > size - offset) {
      ::close(fd);
      return Fail(ErrInvalidOffsetOrLength);
    }
    out.resize(static_cast<size_t>(length));
    int64_t done = 0;
    while (done < length) {
      ssize_t n = ::pread(fd, out.data() + done, static_cast<size_t>(length - done), offset + done);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        out.clear();
        return Fail(ErrnoError("read", p, e));
      }
      if (n == 0) {
        ::close(fd);
        out.clear();
        return Fail(Wrap(ErrInvalidOffsetOrLength, fmt::format("short read of {}", p.string())));
      }
      done += n;
    }
    ::close(fd);
    return Ok();
  }

  Result<BlobMetadata> GetMetadata(const Context& ctx, const BlobID& id) override {
    TAVIK_TRY(ctx.Err());
    if (!ValidBlobID(id)) return Fail(invalidID(id));
    auto p = pathOf(id);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return Fail(ErrBlobNotFound);
      return Fail(ErrnoError("stat", p, errno));
    }
    return BlobMetadata{id, st.st_size, fileTime(st)};
  }

  Status PutBlob(const Context& ctx, const BlobID& id, std::span<const uint8_t> data,
                 const PutOptions& o) override {
    TAVIK_TRY(ctx.Err());
    if (!ValidBlobID(id)) return Fail(Errorf("invalid blob ID {}", Quote(id)));
    if (o.HasRetention()) return Fail(ErrUnsupportedPutOption);
    auto p = pathOf(id);
    auto dir = p.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Fail(ErrnoError("create folder", dir, ec.value()));
    // Temporary names start with "." and so are never valid blob IDs.
    auto tmp = dir / ("." + id + ".tmp-" + HexEncode(RandomBytes(6)));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(ErrnoError("create", tmp, errno));
    auto fail = [&](Error e) -> Status {
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(std::move(e));
    };
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(ErrnoError("write", tmp, errno));
      }
      done += static_cast<size_t>(n);
    }
    if (o.setModTime) {
      auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(o.setModTime->time_since_epoch()).count();
      struct timespec ts[2];
      ts[0].tv_sec = 0;
      ts[0].tv_nsec = UTIME_OMIT;
      ts[1].tv_sec = static_cast<time_t>(ns / 1000000000);
      ts[1].tv_nsec = static_cast<long>(ns % 1000000000);
      if (ts[1].tv_nsec < 0) {
        ts[1].tv_nsec += 1000000000;
        ts[1].tv_sec -= 1;
      }
      if (::futimens(fd, ts) != 0) return fail(ErrnoError("set time", tmp, errno));
    }
    if (opts_.sync && ::fdatasync(fd) != 0) return fail(ErrnoError("sync", tmp, errno));
    if (::close(fd) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return Fail(ErrnoError("close", tmp, e));
    }
    if (o.doNotRecreate) {
      // renameat2(RENAME_NOREPLACE): atomic "create only if absent".
      if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, p.c_str(), RENAME_NOREPLACE) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        if (e == EEXIST) return Fail(ErrBlobAlreadyExists);
        return Fail(ErrnoError("rename", p, e));
      }
    } else if (::rename(tmp.c_str(), p.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return Fail(ErrnoError("rename", p, e));
    }
    if (opts_.sync) TAVIK_TRY(SyncDir(dir));
    if (o.getModTime) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) return Fail(ErrnoError("stat", p, errno));
      *o.getModTime = fileTime(st);
    }
    return Ok();
  }

  Status DeleteBlob(const Context& ctx, const BlobID& id) override {
    TAVIK_TRY(ctx.Err());
    if (!ValidBlobID(id)) return Fail(invalidID(id));
    auto p = pathOf(id);
    if (::unlink(p.c_str()) != 0) {
      if (errno == ENOENT) return Fail(ErrBlobNotFound);
      return Fail(ErrnoError("delete", p, errno));
    }
    return Ok();
  }

  Status ListBlobs(const Context& ctx, std::string_view prefix, const ListCallback& cb) override {
    TAVIK_TRY(ctx.Err());
    std::vector<fs::path> tops;
    if (prefix.empty()) {
      TAVIK_TRY(subdirs(opts_.path, tops));
    } else {
      tops.push_back(opts_.path / std::string(1, prefix[0]));
    }
    for (const auto& top : tops) {
      std::vector<fs::path> shards;
      if (prefix.size() >= 3 && shardChar(prefix[1]) && shardChar(prefix[2])) {
        shards.push_back(top / std::string(prefix.substr(1, 2)));
      } else {
        TAVIK_TRY(subdirs(top, shards));
      }
      for (const auto& sh : shards) {
        TAVIK_TRY(ctx.Err());
        DIR* d = ::opendir(sh.c_str());
        if (!d) {
          if (errno == ENOENT || errno == ENOTDIR) continue;
          return Fail(ErrnoError("list", sh, errno));
        }
        std::vector<std::string> names;
        while (auto* e = ::readdir(d)) {
          std::string_view n = e->d_name;
          if (n.starts_with(prefix) && ValidBlobID(n)) names.emplace_back(n);
        }
        ::closedir(d);
        for (const auto& n : names) {
          struct stat st {};
          auto p = sh / n;
          if (::stat(p.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;  // deleted meanwhile
            return Fail(ErrnoError("stat", p, errno));
          }
          if (!S_ISREG(st.st_mode)) continue;
          TAVIK_TRY(cb(BlobMetadata{n, st.st_size, fileTime(st)}));
        }
      }
    }
    return Ok();
  }

  repo::ConnectionInfo ConnectionInfo() const override {
    return FilesystemConnection(opts_.path, opts_.sync);
  }
  std::string DisplayName() const override { return "Folder " + opts_.path.string(); }
  Status Close(const Context&) override { return Ok(); }
  Status FlushCaches(const Context&) override { return Ok(); }
  Status ExtendBlobRetention(const Context&, const BlobID&, RetentionMode, std::chrono::seconds) override {
    return Fail(ErrObjectLockingUnsupported);
  }
  Result<Capacity> GetCapacity(const Context&) override {
    struct statvfs sv {};
    if (::statvfs(opts_.path.c_str(), &sv) != 0) return Fail(ErrnoError("statvfs", opts_.path, errno));
    return Capacity{static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize,
                    static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize};
  }
  bool IsReadOnly() const override { return false; }

 private:
  fs::path pathOf(std::string_view id) const { return opts_.path / shardOf(id) / std::string(id); }

  static Status subdirs(const fs::path& dir, std::vector<fs::path>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      if (errno == ENOENT || errno == ENOTDIR) return Ok();
      return Fail(ErrnoError("list", dir, errno));
    }
    while (auto* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == ".." || n.starts_with('.')) continue;
      if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) out.push_back(dir / std::string(n));
    }
    ::closedir(d);
    return Ok();
  }

  FilesystemOptions opts_;
};

}  // namespace

Result<std::shared_ptr<BlobStorage>> NewFilesystemStorage(const FilesystemOptions& opts) {
  if (opts.path.empty()) return Fail("filesystem storage: empty path");
  std::error_code ec;
  fs::create_directories(opts.path, ec);
  if (ec) return Fail(ErrnoError("create storage folder", opts.path, ec.value()));
  if (!fs::is_directory(opts.path, ec))
    return Fail(Errorf("filesystem storage: {} is not a folder", opts.path.string()));
  FilesystemOptions o = opts;
  o.path = fs::absolute(opts.path, ec);
  if (ec) o.path = opts.path;
  return std::shared_ptr<BlobStorage>(std::make_shared<FilesystemStorage>(std::move(o)));
}

repo::ConnectionInfo FilesystemConnection(const std::filesystem::path& path, bool sync) {
  return repo::ConnectionInfo{std::string(kFilesystemKind),
                              nlohmann::json{{"path", path.string()}, {"sync", sync}}};
}

}  // namespace tavik::repo
