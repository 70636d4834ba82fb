// Confined root on Linux: every path is resolved relative to a descriptor of
// the shared directory. Where the kernel has openat2, RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS let it refuse any escape; elsewhere the path is walked
// element by element with O_NOFOLLOW. The last element is always handled by a
// *at call on its parent's descriptor with no-follow semantics.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "base/file.h"
#include "share/root.h"

namespace tavik::share {
namespace {

// Implements a file-system root whose calls start from one directory descriptor, held by the
// object OpenRoot returns. Each relative path is first split and checked, then openBeneath turns
// it into a descriptor or openParent yields the parent's descriptor plus the last name for an *at
// call. Files opened for reading or writing keep their descriptor in a File object that outlives
// the lookup. Ownership sits in the move-only Fd wrapper, which closes on destruction, so early
// error returns do not leak. Failures come back as errors built from errno, which has to be read
// before another call overwrites it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // Closes the descriptor held so far before taking the new one. The self check matters because
  // reset() would otherwise close the very descriptor being moved.
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Gives up ownership without closing; the caller, or the stream that took the descriptor over,
  // must close it.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Whether openat2 is usable; cleared on the first ENOSYS (old kernel or a
// filter that hides the call).
std::atomic<bool> g_openat2{true};

Error invalidPath(std::string_view op, std::string_view rel) {
  return ErrnoError(op, std::string(rel), EINVAL);
}

// Splits a relative path into elements; false when an element is empty, "."
// or "..", or the path holds a NUL.
bool splitPath(std::string_view rel, std::vector<std::string_view>& out) {
  out.clear();
  if (rel.empty()) return true;
  // A NUL would cut the name short once it is passed on as a C string, so the kernel would see
  // another path than the one checked.
  if (rel.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string_view el =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty element covers a leading, doubled or trailing slash: "/a", "a//b" and "a/" are all
    // refused, and with the first of them absolute paths.
    if (el.empty() || el == "." || el == "..") return false;
    out.push_back(el);
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

FileInfo infoOf(const struct stat& st) {
  FileInfo fi;
  if (S_ISREG(st.st_mode)) {
    fi.type = FileType::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    fi.type = FileType::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    fi.type = FileType::kSymlink;
  } else {
    fi.type = FileType::kOther;
  }
  fi.size = static_cast<int64_t>(st.st_size);
  // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005.
  fi.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return fi;
}

class FdFile final : public File {
 public:
  FdFile(Fd fd, std::string rel) : fd_(std::move(fd)), rel_(std::move(rel)) {}
  // May return fewer bytes than asked for; 0 for a non-empty buffer means the end of the file. A
  // read interrupted by a signal is repeated.
  Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(ErrnoError("read", rel_, errno));
    }
  }
  Status Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("write", rel_, errno));
      }
      // write may accept only part of the data: of 10 bytes with 4 written, the next round starts
      // at the fifth.
      data = data.subspan(static_cast<size_t>(n));
    }
    return Ok();
  }
  Status Close() override {
    // The descriptor leaves fd_ before it is closed, so neither the destructor nor a second Close
    // can close a number that may by then belong to another file. A second Close returns Ok.
    int fd = fd_.release();
    if (fd >= 0 && ::close(fd) != 0) return Fail(ErrnoError("close", rel_, errno));
    return Ok();
  }

 private:
  Fd fd_;
  std::string rel_;
};

class LinuxRoot final : public Root {
 public:
  LinuxRoot(Fd fd, RootOptions opts) : root_(std::move(fd)), opts_(opts) {}

  Result<FileInfo> Stat(std::string_view rel) override {
    struct stat st;
    if (rel.empty()) {
      if (::fstat(root_.get(), &st) != 0) return Fail(ErrnoError("stat", ".", errno));
      return infoOf(st);
    }
    TAVIK_ASSIGN(auto parent, openParent("stat", rel));
    if (::fstatat(parent.first.get(), parent.second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(ErrnoError("stat", std::string(rel), errno));
    }
    return infoOf(st);
  }

  Result<std::vector<DirEntry>> ReadDir(std::string_view rel) override {
    TAVIK_ASSIGN(Fd fd, openBeneath("open", rel, O_RDONLY | O_DIRECTORY, 0));
    DIR* d = ::fdopendir(fd.get());
    if (!d) return Fail(ErrnoError("open", std::string(rel), errno));
    // The directory stream owns the descriptor from here on and closedir closes it; without the
    // release it would be closed twice.
    fd.release();
    std::vector<DirEntry> out;
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart. It
      // is cleared in each round because the fstatat below may have left a value behind.
      errno = 0;
      struct dirent* de = ::readdir(d);
      if (!de) break;
      std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      DirEntry e{std::string(name), FileInfo{}};
      // An entry that cannot be examined, for instance because it has just vanished, is still
      // listed with its error in info, and the listing goes on.
      if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        e.info = Fail(ErrnoError("stat", join(rel, name), errno));
      } else {
        e.info = infoOf(st);
      }
      out.push_back(std::move(e));
    }
    // Saved before closedir, which may change errno.
    int err = errno;
    ::closedir(d);
    if (err != 0) return Fail(ErrnoError("read folder", std::string(rel), err));
    return out;
  }

  Result<std::unique_ptr<File>> Open(std::string_view rel) override {
    if (rel.empty()) return Fail(invalidPath("open", rel));
    // O_NONBLOCK: a FIFO put in place of the file must not hang the caller.
    TAVIK_ASSIGN(Fd fd, openBeneath("open", rel, O_RDONLY | O_NONBLOCK, 0));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat", std::string(rel), errno));
    // The type is checked on the open descriptor, not on the path, so a swap after the open cannot
    // change what was checked.
    if (!S_ISREG(st.st_mode)) {
      return Fail(ErrnoError("open", std::string(rel), S_ISDIR(st.st_mode) ? EISDIR : ENXIO));
    }
    // The flag was wanted only for the open; the File handed out reads in ordinary blocking mode.
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return std::unique_ptr<File>(new FdFile(std::move(fd), std::string(rel)));
  }

  Result<std::unique_ptr<File>> Create(std::string_view rel, int mode) override {
    if (rel.empty()) return Fail(invalidPath("create", rel));
    // An existing file is emptied, not refused.
    TAVIK_ASSIGN(Fd fd, openBeneath("create", rel, O_RDWR | O_CREAT | O_TRUNC, mode));
    return std::unique_ptr<File>(new FdFile(std::move(fd), std::string(rel)));
  }

  Status MkdirAll(std::string_view rel, int mode) override {
    std::vector<std::string_view> els;
    if (!splitPath(rel, els)) return Fail(invalidPath("create folder", rel));
    // A duplicate, so that the loop can close and replace `cur` while root_ stays open. With an
    // empty path the loop does not run and the result is Ok.
    Fd cur(::dup(root_.get()));
    if (cur.get() < 0) return Fail(ErrnoError("create folder", std::string(rel), errno));
    for (auto el : els) {
      std::string name(el);
      // EEXIST does not prove that a folder stands there; the O_DIRECTORY and O_NOFOLLOW open
      // below does, and fails on a file or a link.
      if (::mkdirat(cur.get(), name.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
        return Fail(ErrnoError("create folder", std::string(rel), errno));
      }
      Fd next(::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) return Fail(ErrnoError("create folder", std::string(rel), errno));
      cur = std::move(next);
    }
    return Ok();
  }

  Status Rename(std::string_view from, std::string_view to, bool noReplace) override {
    TAVIK_ASSIGN(auto src, openParent("rename", from));
    TAVIK_ASSIGN(auto dst, openParent("rename", to));
    unsigned flags = noReplace ? RENAME_NOREPLACE : 0;
    if (::renameat2(src.first.get(), src.second.c_str(), dst.first.get(), dst.second.c_str(), flags) == 0) {
      return Ok();
    }
    int err = errno;
    if (noReplace && (err == EINVAL || err == ENOSYS)) {
      // A file system without RENAME_NOREPLACE: a hard link fails on an
      // existing target just the same.
      if (::linkat(src.first.get(), src.second.c_str(), dst.first.get(), dst.second.c_str(), 0) == 0) {
        ::unlinkat(src.first.get(), src.second.c_str(), 0);
        return Ok();
      }
      // The link's error replaces the first one, so an occupied target is reported as EEXIST,
      // which a caller can test for as after renameat2.
      err = errno;
    }
    return Fail(ErrnoError("rename", std::string(from), err));
  }

  Status RemoveAll(std::string_view rel) override {
    if (rel.empty()) return Fail(invalidPath("remove", rel));
    auto parent = openParent("remove", rel);
    if (!parent) {
      // If a folder on the way is missing there is nothing left to remove, which counts as
      // success.
      if (IsNotExist(parent.error())) return Ok();
      return Fail(parent.error());
    }
    return removeAt(parent->first.get(), parent->second, std::string(rel), 0);
  }

  Status SetTimes(std::string_view rel, int64_t atimeNs, int64_t mtimeNs) override {
    TAVIK_ASSIGN(auto parent, openParent("set times", rel));
    struct timespec ts[2];
    ts[0].tv_sec = atimeNs / 1000000000;
    ts[0].tv_nsec = atimeNs % 1000000000;
    ts[1].tv_sec = mtimeNs / 1000000000;
    ts[1].tv_nsec = mtimeNs % 1000000000;
    for (auto& t : ts) {
      // Division truncates toward zero, so times before 1970 can leave a negative remainder, which
      // utimensat rejects. For -1 ns the split gives 0 s and -1 ns, corrected to -1 s and
      // 999999999 ns.
      if (t.tv_nsec < 0) {
        t.tv_nsec += 1000000000;
        t.tv_sec -= 1;
      }
    }
    if (::utimensat(parent.first.get(), parent.second.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(ErrnoError("set times", std::string(rel), errno));
    }
    return Ok();
  }

 private:
  static std::string join(std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    std::string s(dir);
    s += '/';
    s += name;
    return s;
  }

  // Opens `rel` beneath the root; the empty path opens the root itself. No
  // element, the last included, may be a link.
  Result<Fd> openBeneath(std::string_view op, std::string_view rel, int flags, int mode) {
    std::vector<std::string_view> els;
    if (!splitPath(rel, els)) return Fail(invalidPath(op, rel));
    flags |= O_CLOEXEC | O_NOFOLLOW;
    if (els.empty()) {
      // Opening "." gives a new descriptor with the requested access; root_ itself is O_PATH and
      // cannot be read from.
      Fd fd(::openat(root_.get(), ".", flags & ~O_NOFOLLOW, mode));
      if (fd.get() < 0) return Fail(ErrnoError(op, ".", errno));
      return fd;
    }
    std::string path(rel);
    if (!opts_.elementWalk && g_openat2.load(std::memory_order_relaxed)) {
      struct open_how how = {};
      how.flags = static_cast<uint64_t>(flags);
      // openat2 fails with EINVAL if a mode is given without a flag that creates a file.
      how.mode = (flags & O_CREAT) ? static_cast<uint64_t>(mode) : 0;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      for (;;) {
        long fd = ::syscall(SYS_openat2, root_.get(), path.c_str(), &how, sizeof how);
        if (fd >= 0) return Fd(static_cast<int>(fd));
        // EAGAIN can mean that a rename or mount elsewhere raced with the lookup, so the same call
        // is tried again.
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      // Other errors are the answer for this path and end here. EPERM falls through to the walk
      // for this call alone, while ENOSYS also turns openat2 off for later calls.
      if (errno != ENOSYS && errno != EPERM) return Fail(ErrnoError(op, path, errno));
      if (errno == ENOSYS) g_openat2.store(false, std::memory_order_relaxed);
    }
    Fd cur;
    int dirfd = root_.get();
    // Opens all elements but the last: for "a/b/c" it opens a, then b, and c follows with the
    // caller's flags. `cur` owns the folder reached and `dirfd` borrows its number; the previous
    // folder is closed only once its child is open.
    for (size_t i = 0; i + 1 < els.size(); i++) {
      std::string name(els[i]);
      Fd next(::openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) return Fail(ErrnoError(op, path, errno));
      cur = std::move(next);
      dirfd = cur.get();
    }
    std::string last(els.back());
    Fd fd(::openat(dirfd, last.c_str(), flags, mode));
    if (fd.get() < 0) return Fail(ErrnoError(op, path, errno));
    return fd;
  }

  // The parent folder's descriptor and the last element of `rel` (not empty).
  Result<std::pair<Fd, std::string>> openParent(std::string_view op, std::string_view rel) {
    std::vector<std::string_view> els;
    if (!splitPath(rel, els) || els.empty()) return Fail(invalidPath(op, rel));
    // `cut` is where the last element starts. For "a/bc" it is 4 - 2 = 2, and dropping the slash
    // leaves "a"; for "bc" it is 0 and the parent is the root.
    size_t cut = rel.size() - els.back().size();
    std::string_view dir = cut == 0 ? std::string_view() : rel.substr(0, cut - 1);
    auto fd = openBeneath(op, dir, O_PATH | O_DIRECTORY, 0);
    if (!fd) return Fail(fd.error());
    return std::pair<Fd, std::string>(std::move(*fd), std::string(els.back()));
  }

  // Tries a plain unlink first and treats the name as a folder only when that fails with EISDIR or
  // EPERM. A folder is emptied by recursion and then removed itself; a link is unlinked, not
  // followed. `rel` serves only for error messages.
  Status removeAt(int parent, const std::string& name, const std::string& rel, int depth) {
    if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
    if (errno != EISDIR && errno != EPERM) return Fail(ErrnoError("remove", rel, errno));
    if (depth > 4096) return Fail(ErrnoError("remove", rel, ELOOP));
    Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return Fail(ErrnoError("remove", rel, errno));
    DIR* d = ::fdopendir(fd.get());
    if (!d) return Fail(ErrnoError("remove", rel, errno));
    fd.release();
    // The names are collected before anything is deleted, since removing entries while readdir
    // runs may affect what it returns.
    std::vector<std::string> names;
    for (;;) {
      struct dirent* de = ::readdir(d);
      if (!de) break;
      std::string_view n = de->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    Status st = Ok();
    for (const auto& n : names) {
      auto r = removeAt(::dirfd(d), n, rel + "/" + n, depth + 1);
      // Keeps the first failure but still tries the remaining entries, so as much as possible is
      // removed. The folder itself then stays and that failure is returned.
      if (!r && st) st = r;
    }
    ::closedir(d);
    if (!st) return st;
    // ENOENT means that someone else removed the folder meanwhile, which is the wanted result.
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return Fail(ErrnoError("remove", rel, errno));
    }
    return Ok();
  }

  Fd root_;
  RootOptions opts_;
};

}  // namespace

Result<std::unique_ptr<Root>> OpenRoot(const std::filesystem::path& dir, RootOptions opts) {
  // Links in `dir` itself are followed; confinement starts at the folder reached. The descriptor
  // stays with that folder even if it is later renamed.
  Fd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError("open", dir, errno));
  return std::unique_ptr<Root>(new LinuxRoot(std::move(fd), opts));
}

}  // namespace tavik::share
