// The file-system layer on Linux: every raw open, read, stat and sync of the
// program goes through here.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/file.h"

namespace tavik {
namespace {

// The widening to 64 bits comes before the multiplication, so a narrower time_t cannot overflow
// here; 64-bit nanoseconds reach to about the year 2262. Example: 1 s and 500 ns give 1000000500.
int64_t nanosOf(const struct timespec& ts) { return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

// Inverse of nanosOf, for times before 1970 too. The system calls take tv_nsec only from 0 to
// 999999999, while C++ division rounds towards zero and leaves a negative remainder. Example:
// -1500000000 first gives -1 s and -500000000 ns, then the correction makes it -2 s and 500000000
// ns, the same instant.
struct timespec timespecOf(int64_t ns) {
  struct timespec ts;
  ts.tv_sec = ns / 1000000000;
  ts.tv_nsec = ns % 1000000000;
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  return ts;
}

FileType typeOf(mode_t m) {
  if (S_ISREG(m)) return FileType::kRegular;
  if (S_ISDIR(m)) return FileType::kDirectory;
  if (S_ISLNK(m)) return FileType::kSymlink;
  return FileType::kOther;
}

// Shared by the stat calls of this layer, so they all fill FileInfo alike. The mask strips the
// file type bits, which typeOf has already read: st_mode 0100644 becomes a regular file with mode
// 0644.
FileInfo infoOf(const struct stat& st) {
  FileInfo fi;
  fi.type = typeOf(st.st_mode);
  fi.mode = st.st_mode & 07777;
  fi.size = static_cast<int64_t>(st.st_size);
  fi.mtimeNs = nanosOf(st.st_mtim);
  fi.ctimeNs = nanosOf(st.st_ctim);
  fi.atimeNs = nanosOf(st.st_atim);
  fi.dev = st.st_dev;
  fi.ino = st.st_ino;
  fi.nlink = st.st_nlink;
  fi.uid = st.st_uid;
  fi.gid = st.st_gid;
  return fi;
}

// The order of the access tests matters: kReadWrite is both bits together, so it must be tried
// before kWrite, which it contains. Example: kWrite | kCreate is 6, and 6 & 3 is 2, not 3, so it
// ends as O_WRONLY | O_CREAT. With neither access bit set the result is read-only. O_CLOEXEC is on
// every descriptor, so none leaks into a program started by exec.
int openFlagsOf(OpenFlags f) {
  int fl = O_CLOEXEC;
  if (Has(f, OpenFlags::kPathOnly)) {
    fl |= O_PATH;
  } else if (Has(f, OpenFlags::kReadWrite)) {
    fl |= O_RDWR;
  } else if (Has(f, OpenFlags::kWrite)) {
    fl |= O_WRONLY;
  } else {
    fl |= O_RDONLY;
  }
  if (Has(f, OpenFlags::kCreate)) fl |= O_CREAT;
  if (Has(f, OpenFlags::kExclusive)) fl |= O_EXCL;
  if (Has(f, OpenFlags::kTruncate)) fl |= O_TRUNC;
  if (Has(f, OpenFlags::kAppend)) fl |= O_APPEND;
  if (Has(f, OpenFlags::kNoFollow)) fl |= O_NOFOLLOW;
  if (Has(f, OpenFlags::kDirectory)) fl |= O_DIRECTORY;
  if (Has(f, OpenFlags::kNonBlock)) fl |= O_NONBLOCK;
  if (Has(f, OpenFlags::kNoAtime)) fl |= O_NOATIME;
  return fl;
}

// openat with EINTR retried; O_NOATIME dropped where the caller does not own
// the file (EPERM).
int openAt(int dir, const char* path, int flags, int mode) {
  for (;;) {
    int fd = ::openat(dir, path, flags, static_cast<mode_t>(mode));
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    // Clearing the bit means this branch is taken at most once: a second EPERM has another cause
    // and goes to the caller, who reads it from errno.
    if (errno == EPERM && (flags & O_NOATIME)) {
      flags &= ~O_NOATIME;
      continue;
    }
    return -1;
  }
}

// Reads the entries of the folder open as `fd` (the descriptor stays open).
template <class Add>
Status readDir(int fd, const std::filesystem::path& shown, Add&& add) {
  // closedir closes the descriptor its stream was made from, so the stream gets a duplicate and
  // the caller keeps its own.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(ErrnoError("read folder", shown, errno));
  DIR* d = ::fdopendir(dup);
  if (!d) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(dup);
    return Fail(ErrnoError("read folder", shown, e));
  }
  // The duplicate shares the position of `fd`: start from the beginning.
  ::rewinddir(d);
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // reset before each call because `add` may make system calls of its own that leave a value
    // behind.
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) break;
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    add(d, de);
  }
  // Taken before closedir can change it. On an error `add` has already seen the earlier entries,
  // so a caller must discard what it gathered.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(ErrnoError("read folder", shown, err));
  return Ok();
}

// Whether openat2 is usable; cleared on the first ENOSYS (an old kernel or a
// filter that hides the call).
std::atomic<bool> g_openat2{true};

// The *at calls reject an empty path with ENOENT; "." names the open folder itself.
std::string pathArg(std::string_view rel) { return rel.empty() ? std::string(".") : std::string(rel); }

}  // namespace

// ---------------------------------------------------------------------------
// Fd

void Fd::Reset(int fd) {
  // Passing the number already held must not close it, or the object would keep a closed
  // descriptor.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Status Fd::Close() {
  // Ownership is dropped before the close, so the destructor cannot close the same number again
  // after a failure. A second Close finds -1 and succeeds.
  int fd = Release();
  // Linux releases the descriptor even when close fails: never retry.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return Fail(ErrnoError("close", errno));
  return Ok();
}

// ---------------------------------------------------------------------------
// File

std::filesystem::path File::shown(std::string_view rel) const {
  // Joining an empty `rel` would add a trailing slash, "/data" becoming "/data/", so the folder's
  // own path is returned as it is.
  if (path_.empty()) return std::filesystem::path(rel);
  if (rel.empty()) return path_;
  return path_ / rel;
}

Result<File> File::Open(const std::filesystem::path& path, OpenFlags flags, int mode) {
  int fd = openAt(AT_FDCWD, path.c_str(), openFlagsOf(flags), mode);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  return File(Fd(fd), path);
}

// One successful read ends the call, so fewer bytes than asked for do not mean the end of the
// file; only 0 for a non-empty buffer does.
Result<size_t> File::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(ErrnoError("read", path_, errno));
  }
}

// Repeats pread until the buffer is full, so a short count does mean the end was reached. Example:
// 100 bytes wanted at offset 50 of a 130-byte file: the first call gives 80, the next 0, and the
// result is 80. The file's current position does not move.
Result<size_t> File::ReadAt(std::span<uint8_t> buf, int64_t offset) const {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd_.get(), buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path_, errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// The kernel may take only part of the data, so the rest is offered again. After an error some
// leading bytes may already be written, and how many is not reported. Empty data succeeds without
// a system call.
Status File::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path_, errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return Ok();
}

// Like Write, but the offset advances with each part and the current position stays put. On Linux
// a file opened with kAppend gets the data at its end whatever the offset.
Status File::WriteAt(std::span<const uint8_t> data, int64_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_.get(), data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path_, errno));
    }
    data = data.subspan(static_cast<size_t>(n));
    offset += n;
  }
  return Ok();
}

Status File::Sync() {
  if (::fsync(fd_.get()) != 0) return Fail(ErrnoError("sync", path_, errno));
  return Ok();
}

Status File::DataSync() {
  if (::fdatasync(fd_.get()) != 0) return Fail(ErrnoError("sync", path_, errno));
  return Ok();
}

Result<FileInfo> File::Stat() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return Fail(ErrnoError("stat", path_, errno));
  return infoOf(st);
}

// Growing the file fills the new part with zeros.
Status File::Truncate(int64_t size) {
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) return Fail(ErrnoError("resize", path_, errno));
  return Ok();
}

Status File::Chmod(int mode) {
  if (::fchmod(fd_.get(), static_cast<mode_t>(mode)) != 0) return Fail(ErrnoError("chmod", path_, errno));
  return Ok();
}

Status File::SetTimes(int64_t atimeNs, int64_t mtimeNs) {
  // The order is fixed by the system call: access time first, then modification time.
  struct timespec ts[2] = {timespecOf(atimeNs), timespecOf(mtimeNs)};
  if (::futimens(fd_.get(), ts) != 0) return Fail(ErrnoError("set times", path_, errno));
  return Ok();
}

// Offset 0 with length 0 covers the whole file. The result is ignored because a refused hint
// changes nothing about what is read.
void File::AdviseSequential() const { ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL); }

Status File::Close() {
  auto st = fd_.Close();
  // Fd does not know the path, so the error is built anew with it from the number kept in the
  // first one.
  if (!st) return Fail(ErrnoError("close", path_, ErrnoOf(st.error())));
  return Ok();
}

Result<std::vector<DirEntry>> File::ReadDir() const {
  std::vector<DirEntry> out;
  Status st = readDir(fd_.get(), path_, [&](DIR* d, struct dirent* de) {
    DirEntry e{de->d_name, FileType::kOther, de->d_ino};
    switch (de->d_type) {
      case DT_REG:
        e.type = FileType::kRegular;
        break;
      case DT_DIR:
        e.type = FileType::kDirectory;
        break;
      case DT_LNK:
        e.type = FileType::kSymlink;
        break;
      case DT_UNKNOWN: {
        // Some file systems do not say: ask the entry itself.
        struct stat s;
        // If this fails, for example because the entry has just been removed, the type stays
        // kOther and the listing goes on.
        if (::fstatat(::dirfd(d), de->d_name, &s, AT_SYMLINK_NOFOLLOW) == 0) e.type = typeOf(s.st_mode);
        break;
      }
      default:
        break;
    }
    out.push_back(std::move(e));
  });
  if (!st) return Fail(st.error());
  return out;
}

// A failed stat is kept in its own entry and does not fail the listing: a file removed after
// readdir named it appears with ENOENT. Only a failure to read the folder itself fails the call.
Result<std::vector<StatEntry>> File::ReadDirStat() const {
  std::vector<StatEntry> out;
  Status st = readDir(fd_.get(), path_, [&](DIR* d, struct dirent* de) {
    struct stat s;
    StatEntry e{de->d_name, FileInfo{}};
    if (::fstatat(::dirfd(d), de->d_name, &s, AT_SYMLINK_NOFOLLOW) != 0) {
      e.info = Fail(ErrnoError("stat", shown(de->d_name), errno));
    } else {
      e.info = infoOf(s);
    }
    out.push_back(std::move(e));
  });
  if (!st) return Fail(st.error());
  return out;
}

// Ordinary look-up: ".." and links in `rel` are followed and an absolute `rel` ignores this
// folder. OpenBeneath is the confined form. The new File carries the joined path, so its errors
// name the full location.
Result<File> File::OpenAt(std::string_view rel, OpenFlags flags, int mode) const {
  int fd = openAt(fd_.get(), pathArg(rel).c_str(), openFlagsOf(flags), mode);
  if (fd < 0) return Fail(ErrnoError("open", shown(rel), errno));
  return File(Fd(fd), shown(rel));
}

Result<File> File::OpenBeneath(std::string_view rel, OpenFlags flags, int mode, bool elementWalk) const {
  if (rel.empty()) {
    // The folder itself, which may well be a link: it was opened before.
    int fd = openAt(fd_.get(), ".", openFlagsOf(flags), mode);
    if (fd < 0) return Fail(ErrnoError("open", shown(rel), errno));
    return File(Fd(fd), path_);
  }
  // Both ways below rely on this check: no element is "..", and since `rel` is not empty there is
  // at least one element, which els.back() needs.
  auto split = SplitRelativePath(rel);
  if (!split) return Fail(ErrnoError("open", shown(rel), EINVAL));
  // Copied because openat needs each element to end in NUL, which a view into `rel` does not.
  std::vector<std::string> els(split->begin(), split->end());
  int fl = openFlagsOf(flags) | O_NOFOLLOW;
  std::string path(rel);
  // Relaxed order is enough: the flag guards no other data, and a thread that still sees true only
  // makes one more call that fails with ENOSYS.
  if (!elementWalk && g_openat2.load(std::memory_order_relaxed)) {
    struct open_how how = {};
    how.flags = static_cast<uint64_t>(fl);
    // openat2 answers EINVAL to a non-zero mode when nothing is to be created.
    how.mode = (fl & O_CREAT) ? static_cast<uint64_t>(mode) : 0;
    // The kernel checks every element in one call: leaving the folder is refused, and so is a link
    // anywhere in the path.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      long fd = ::syscall(SYS_openat2, fd_.get(), path.c_str(), &how, sizeof how);
      if (fd >= 0) return File(Fd(static_cast<int>(fd)), shown(rel));
      // EAGAIN means a rename or mount elsewhere raced with the look-up, so trying again can
      // succeed.
      if (errno == EINTR || errno == EAGAIN) continue;
      // This call does not go through openAt, so its O_NOATIME fallback is repeated here.
      if (errno == EPERM && (how.flags & O_NOATIME)) {
        how.flags &= ~static_cast<uint64_t>(O_NOATIME);
        continue;
      }
      break;
    }
    // EPERM: a seccomp filter refusing the call; walk instead.
    if (errno != ENOSYS && errno != EPERM) return Fail(ErrnoError("open", shown(rel), errno));
    // Only ENOSYS switches openat2 off for the whole process. EPERM may concern just this file, so
    // the next call tries openat2 again.
    if (errno == ENOSYS) g_openat2.store(false, std::memory_order_relaxed);
  }
  // `cur` owns the folder reached so far and `dir` is its plain number. At the start `dir` is this
  // File's descriptor, which `cur` must not own or it would be closed here.
  Fd cur;
  int dir = fd_.get();
  // For "a/b/c" the loop opens a, then b inside it, and c is opened after the loop with the
  // caller's flags. A single element skips the loop.
  for (size_t i = 0; i + 1 < els.size(); i++) {
    // O_PATH needs no read permission on the folders passed through. With O_NOFOLLOW a link stands
    // for itself, and O_DIRECTORY then rejects it as not a folder.
    Fd next(openAt(dir, els[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!next) return Fail(ErrnoError("open", shown(rel), errno));
    // The move closes the parent, which is no longer needed once `next` is open.
    cur = std::move(next);
    dir = cur.get();
  }
  Fd fd(openAt(dir, els.back().c_str(), fl, mode));
  if (!fd) return Fail(ErrnoError("open", shown(rel), errno));
  return File(std::move(fd), shown(rel));
}

Result<FileInfo> File::StatAt(std::string_view rel, bool followLinks) const {
  struct stat st;
  int fl = followLinks ? 0 : AT_SYMLINK_NOFOLLOW;
  // With this flag an empty path means the open descriptor itself, so it works for a File that is
  // not a folder too.
  if (rel.empty()) fl |= AT_EMPTY_PATH;
  if (::fstatat(fd_.get(), std::string(rel).c_str(), &st, fl) != 0) {
    return Fail(ErrnoError("stat", shown(rel), errno));
  }
  return infoOf(st);
}

Result<std::string> File::ReadLinkAt(std::string_view rel) const {
  std::string name(rel);
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(fd_.get(), name.c_str(), target.data(), target.size());
    if (n < 0) return Fail(ErrnoError("read link", shown(rel), errno));
    // readlinkat cuts a long target without an error, so a completely filled buffer may hold only
    // part of it. Example: a 300-byte target fills the 256 bytes, the buffer grows to 512, and the
    // next call returns 300, which is less and therefore whole.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

Status File::MakeDirAt(std::string_view rel, int mode) const {
  // The kernel takes the umask out of `mode`.
  if (::mkdirat(fd_.get(), std::string(rel).c_str(), static_cast<mode_t>(mode)) != 0) {
    return Fail(ErrnoError("mkdir", shown(rel), errno));
  }
  return Ok();
}

Status File::RemoveAt(std::string_view rel, bool dir) const {
  if (::unlinkat(fd_.get(), std::string(rel).c_str(), dir ? AT_REMOVEDIR : 0) != 0) {
    return Fail(ErrnoError("remove", shown(rel), errno));
  }
  return Ok();
}

Status File::RenameAt(std::string_view from, const File& toDir, std::string_view to, bool noReplace) const {
  std::string src(from), dst(to);
  unsigned flags = noReplace ? RENAME_NOREPLACE : 0;
  if (::renameat2(fd_.get(), src.c_str(), toDir.fd_.get(), dst.c_str(), flags) == 0) return Ok();
  int err = errno;
  // Only these two errors mean that the flag is not supported. Others, EEXIST among them, are real
  // answers and go straight to the caller.
  if (noReplace && (err == EINVAL || err == ENOSYS)) {
    // A file system without RENAME_NOREPLACE: a hard link fails on an
    // existing target just the same.
    if (::linkat(fd_.get(), src.c_str(), toDir.fd_.get(), dst.c_str(), 0) == 0) {
      ::unlinkat(fd_.get(), src.c_str(), 0);
      return Ok();
    }
    // The link's error replaces the first one, so an existing target is reported as EEXIST here
    // too. Folders cannot be hard linked, so for them this way ends in an error.
    err = errno;
  }
  return Fail(ErrnoError("rename", shown(from), err));
}

Status File::SetTimesAt(std::string_view rel, int64_t atimeNs, int64_t mtimeNs, bool followLinks) const {
  struct timespec ts[2] = {timespecOf(atimeNs), timespecOf(mtimeNs)};
  if (::utimensat(fd_.get(), pathArg(rel).c_str(), ts, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(ErrnoError("set times", shown(rel), errno));
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// Paths

Result<FileInfo> Stat(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  return infoOf(st);
}

Result<FileInfo> Lstat(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  return infoOf(st);
}

// The umask applies to `mode`, and a missing parent is an error; MakeDirs is the call that makes
// parents.
Status MakeDir(const std::filesystem::path& dir, int mode) {
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) return Fail(ErrnoError("mkdir", dir, errno));
  return Ok();
}

Status Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(ErrnoError("rename", from, errno));
  return Ok();
}

Status RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  int err = errno;
  // Same fallback and same choice of error as in File::RenameAt.
  if (err == EINVAL || err == ENOSYS) {
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return Ok();
    }
    err = errno;
  }
  return Fail(ErrnoError("rename", from, err));
}

Status Remove(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return Ok();
  // Linux answers EISDIR when unlink meets a folder, and only then is rmdir tried. The error below
  // comes from the last call made, so a folder with entries reports ENOTEMPTY, not EISDIR.
  if (errno == EISDIR && ::rmdir(path.c_str()) == 0) return Ok();
  return Fail(ErrnoError("remove", path, errno));
}

Status Link(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The error names `to`, the name that was to be made, although a missing `from` also ends here.
  if (::link(from.c_str(), to.c_str()) != 0) return Fail(ErrnoError("link", to, errno));
  return Ok();
}

Status Symlink(const std::string& target, const std::filesystem::path& link) {
  // The target is stored as text and not looked up, so it need not exist. The error names the
  // link.
  if (::symlink(target.c_str(), link.c_str()) != 0) return Fail(ErrnoError("link", link, errno));
  return Ok();
}

Result<std::string> ReadLink(const std::filesystem::path& link) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return Fail(ErrnoError("read link", link, errno));
    // As in ReadLinkAt, a full buffer may hold a cut target, so only a shorter count is accepted.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

Status Chmod(const std::filesystem::path& path, int mode) {
  // Follows a link and changes the file it points to, unlike Lchown.
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return Fail(ErrnoError("chmod", path, errno));
  return Ok();
}

Status Lchown(const std::filesystem::path& path, uint32_t uid, uint32_t gid) {
  if (::lchown(path.c_str(), uid, gid) != 0) return Fail(ErrnoError("chown", path, errno));
  return Ok();
}

Status SetTimes(const std::filesystem::path& path, int64_t atimeNs, int64_t mtimeNs, bool followLinks) {
  struct timespec ts[2] = {timespecOf(atimeNs), timespecOf(mtimeNs)};
  if (::utimensat(AT_FDCWD, path.c_str(), ts, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(ErrnoError("set times", path, errno));
  }
  return Ok();
}

Status SyncDir(const std::filesystem::path& dir) {
  // The parent path of a bare name such as "a.txt" is empty and means the current folder. The
  // reference keeps the temporary path made here alive until the function returns.
  const std::filesystem::path& p = dir.empty() ? std::filesystem::path(".") : dir;
  Fd fd(openAt(AT_FDCWD, p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd) return Fail(ErrnoError("open", p, errno));
  if (::fsync(fd.get()) != 0) return Fail(ErrnoError("sync", p, errno));
  return Ok();
}

Result<SpaceInfo> Space(const std::filesystem::path& path) {
  struct statvfs sv;
  if (::statvfs(path.c_str(), &sv) != 0) return Fail(ErrnoError("statvfs", path, errno));
  // Block counts are in units of f_frsize, and the widening comes before the multiplication so
  // that large disks do not overflow: 1000 blocks of 4096 give 4096000 bytes. f_bfree includes
  // blocks reserved for privileged users, f_bavail does not.
  return SpaceInfo{uint64_t(sv.f_blocks) * sv.f_frsize, uint64_t(sv.f_bfree) * sv.f_frsize,
                   uint64_t(sv.f_bavail) * sv.f_frsize};
}

}  // namespace tavik
