#include "secrets/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/file.h"
#include "secrets/dirs.h"

namespace tavik::secrets {

const Error ErrNotFound = Error::Sentinel("secret not found");

namespace {

Status writeAll(int fd, std::span<const uint8_t> data, const std::filesystem::path& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", name, errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

namespace detail {

Status MakePrivateDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(ErrnoError("mkdir", dir, ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) TAVIK_TRY(MakePrivateDirs(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir", dir, errno));
  return Ok();
}

}  // namespace detail

Status Save(const std::filesystem::path& path, std::span<const uint8_t> secret) {
  return Save(path, secret, PlatformProtector());
}

Status Save(const std::filesystem::path& path, std::span<const uint8_t> secret, const Protector& p) {
  auto sealed = p.Protect(secret);
  if (!sealed) return Fail(Wrap(sealed.error(), "protect secret"));

  std::filesystem::path dir = path.parent_path();
  if (auto st = detail::MakePrivateDirs(dir); !st) return Fail(Wrap(st.error(), "create secret dir"));

  std::string tmpl = ((dir.empty() ? std::filesystem::path(".") : dir) / ".secret-XXXXXX").string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Wrap(ErrnoError("open", tmpl, errno), "create temp file"));
  const std::filesystem::path tmp = tmpl;
  bool keep = false;
  struct Cleanup {
    const std::filesystem::path& tmp;
    bool& keep;
    ~Cleanup() {
      if (!keep) ::unlink(tmp.c_str());
    }
  } cleanup{tmp, keep};

  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Wrap(ErrnoError("chmod", tmp, e), "chmod secret"));
  }
  if (auto st = writeAll(fd, *sealed, tmp); !st) {
    ::close(fd);
    return Fail(Wrap(st.error(), "write secret"));
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Wrap(ErrnoError("sync", tmp, e), "sync secret"));
  }
  if (::close(fd) != 0) return Fail(Wrap(ErrnoError("close", tmp, errno), "close secret"));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Fail(Wrap(ErrnoError("rename", tmp, errno), "store secret"));
  }
  keep = true;
  // The rename is what makes the secret durable; a failing directory sync
  // leaves a complete file either way, so it is not reported.
  SyncDir(dir.empty() ? std::filesystem::path(".") : dir).IgnoreError();
  return Ok();
}

Result<Bytes> Load(const std::filesystem::path& path) { return Load(path, PlatformProtector()); }

Result<Bytes> Load(const std::filesystem::path& path, const Protector& p) {
  auto data = ReadFile(path);
  if (!data) {
    if (IsNotExist(data.error())) return Fail(ErrNotFound);
    return Fail(Wrap(data.error(), "read secret"));
  }
  auto plain = p.Unprotect(AsBytes(*data));
  if (!plain) return Fail(Wrap(plain.error(), "unprotect secret"));
  return std::move(*plain);
}

}  // namespace tavik::secrets
