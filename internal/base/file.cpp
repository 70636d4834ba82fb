#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "base/codec.h"
#include "base/crypto.h"

namespace tavik {
namespace {

struct ErrnoDetail : ErrorDetail {
  explicit ErrnoDetail(int e) : err(e) {}
  int err;
};

}  // namespace

Error ErrnoError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error::WithDetail(fmt::format("{} {}: {}", op, path.string(), std::strerror(err)),
                           std::make_shared<ErrnoDetail>(err));
}

Error ErrnoError(std::string_view op, int err) {
  return Error::WithDetail(fmt::format("{}: {}", op, std::strerror(err)), std::make_shared<ErrnoDetail>(err));
}

int ErrnoOf(const Error& e) {
  const auto* d = e.As<ErrnoDetail>();
  return d ? d->err : 0;
}

Status SyncDir(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", dir, errno));
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return Fail(ErrnoError("sync", dir, e));
  return Ok();
}

Result<AtomicFile> AtomicFile::Create(const std::filesystem::path& path, AtomicWriteOptions opts) {
  AtomicFile f;
  f.path_ = path;
  f.opts_ = opts;
  auto suffix = HexEncode(RandomBytes(6));
  f.tmp_ = path;
  f.tmp_ += ".tmp-" + suffix;
  f.fd_ = ::open(f.tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, opts.mode);
  if (f.fd_ < 0) return Fail(ErrnoError("create", f.tmp_, errno));
  // The umask must not widen or narrow what the caller asked for.
  ::fchmod(f.fd_, static_cast<mode_t>(opts.mode));
  return f;
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : path_(std::move(o.path_)), tmp_(std::move(o.tmp_)), opts_(o.opts_), fd_(o.fd_) {
  o.fd_ = -1;
}

AtomicFile& AtomicFile::operator=(AtomicFile&& o) noexcept {
  if (this != &o) {
    Abort();
    path_ = std::move(o.path_);
    tmp_ = std::move(o.tmp_);
    opts_ = o.opts_;
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

AtomicFile::~AtomicFile() { Abort(); }

void AtomicFile::Abort() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(tmp_.c_str());
    fd_ = -1;
  }
}

Status AtomicFile::Write(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", tmp_, errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

Status AtomicFile::Commit() {
  if (fd_ < 0) return Fail("atomic file already closed");
  if (opts_.sync && ::fsync(fd_) != 0) {
    auto e = ErrnoError("sync", tmp_, errno);
    Abort();
    return Fail(e);
  }
  if (::close(fd_) != 0) {
    fd_ = -1;
    auto e = ErrnoError("close", tmp_, errno);
    ::unlink(tmp_.c_str());
    return Fail(e);
  }
  fd_ = -1;
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    auto e = ErrnoError("rename", path_, errno);
    ::unlink(tmp_.c_str());
    return Fail(e);
  }
  if (opts_.sync) return SyncDir(path_.parent_path());
  return Ok();
}

Status WriteFileAtomic(const std::filesystem::path& path, std::span<const uint8_t> data,
                       AtomicWriteOptions opts) {
  TAVIK_ASSIGN(auto f, AtomicFile::Create(path, opts));
  TAVIK_TRY(f.Write(data));
  return f.Commit();
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(ErrnoError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tavik
