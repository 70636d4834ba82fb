// The file-system layer every module uses: a descriptor owner, open files with
// their name for error messages, metadata, directory reading, syncing, atomic
// files and one directory walker. Errors are values that keep the system's
// error number (ErrnoOf, IsNotExist). The raw system calls live in
// file_<platform>.cpp and nowhere else.
//
//   TAVIK_ASSIGN(File f, File::Open(path, OpenFlags::kRead));
//   TAVIK_ASSIGN(size_t n, f.ReadAt(buf, offset));
//   TAVIK_TRY(WriteFileAtomic(path, text, {.mode = 0600}));
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavik {

// ---------------------------------------------------------------------------
// Errors

// "<op> <path>: <system text>", with the error number kept for ErrnoOf.
Error ErrnoError(std::string_view op, const std::filesystem::path& path, int err);
Error ErrnoError(std::string_view op, int err);
// The error number behind an error made by ErrnoError, or 0.
int ErrnoOf(const Error& e);
// True for an error whose cause is "no such file or directory".
inline bool IsNotExist(const Error& e) { return ErrnoOf(e) == ENOENT; }

// ---------------------------------------------------------------------------
// Descriptors

// Owns one open descriptor (a file, folder, socket or pipe) and closes it when
// it goes. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the descriptor.
  [[nodiscard]] int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes the descriptor held (a failure is not reported) and takes `fd`.
  void Reset(int fd = -1);
  // Closes now and reports a failure of the close.
  Status Close();

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------------------
// Metadata

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

struct FileInfo {
  FileType type = FileType::kOther;
  uint32_t mode = 0;    // permission bits (07777)
  int64_t size = 0;     // bytes; a link: the length of its target
  int64_t mtimeNs = 0;  // times in nanoseconds since the Unix epoch
  int64_t ctimeNs = 0;  // last change of content or metadata
  int64_t atimeNs = 0;
  uint64_t dev = 0, ino = 0, nlink = 0;
  uint32_t uid = 0, gid = 0;
};

// One entry of a folder as the folder lists it (no metadata read).
struct DirEntry {
  std::string name;
  FileType type = FileType::kOther;
  uint64_t ino = 0;
};

// One entry of a folder with the metadata of the entry itself (links not
// followed), or why it could not be read.
struct StatEntry {
  std::string name;
  Result<FileInfo> info;
};

// ---------------------------------------------------------------------------
// Open files

enum class OpenFlags : uint32_t {
  kRead = 1,
  kWrite = 2,
  kReadWrite = 3,
  kCreate = 4,     // create when missing, with the mode given
  kExclusive = 8,  // with kCreate: fail with EEXIST when it exists
  kTruncate = 16,
  kAppend = 32,
  kNoFollow = 64,    // the last element must not be a link (ELOOP)
  kDirectory = 128,  // must be a folder (ENOTDIR)
  kNoAtime = 256,    // do not update the access time where allowed
  kNonBlock = 512,   // a FIFO or device does not block the open
  kPathOnly = 1024,  // a handle for the *At operations and Stat only
};
constexpr OpenFlags operator|(OpenFlags a, OpenFlags b) {
  return static_cast<OpenFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr bool Has(OpenFlags set, OpenFlags f) {
  return (static_cast<uint32_t>(set) & static_cast<uint32_t>(f)) == static_cast<uint32_t>(f);
}

// An open file or folder and the path it was opened by, which names it in
// errors ("read /data/a.txt: Input/output error"). Move-only; closed when it
// goes. The *At operations take a path relative to this folder.
class File {
 public:
  File() = default;
  File(Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  static Result<File> Open(const std::filesystem::path& path, OpenFlags flags, int mode = 0666);

  const std::filesystem::path& path() const { return path_; }
  const Fd& fd() const { return fd_; }
  bool IsOpen() const { return static_cast<bool>(fd_); }
  // Gives up the descriptor (e.g. to a library that closes it itself).
  [[nodiscard]] Fd ReleaseFd() { return std::move(fd_); }

  // Up to buf.size() bytes from the current position; 0 at the end.
  Result<size_t> Read(std::span<uint8_t> buf);
  // Fills buf from `offset` unless the file ends first; the bytes read.
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) const;
  // All of `data` at the current position.
  Status Write(std::span<const uint8_t> data);
  Status Write(std::string_view data) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // All of `data` at `offset`.
  Status WriteAt(std::span<const uint8_t> data, int64_t offset);
  // Content and metadata to stable storage (fsync); DataSync: content and
  // what is needed to read it back (fdatasync).
  Status Sync();
  Status DataSync();
  Result<FileInfo> Stat() const;
  Status Truncate(int64_t size);
  Status Chmod(int mode);
  Status SetTimes(int64_t atimeNs, int64_t mtimeNs);
  // A hint that the file is read from start to end.
  void AdviseSequential() const;
  // Closes now and reports a failure of the close.
  Status Close();

  // This folder's entries, without "." and "..", in the folder's order.
  Result<std::vector<DirEntry>> ReadDir() const;
  // The same, each with its metadata (links not followed).
  Result<std::vector<StatEntry>> ReadDirStat() const;
  Result<File> OpenAt(std::string_view rel, OpenFlags flags, int mode = 0666) const;
  // Opens `rel` ("a/b/c": no element empty, "." or ".."; "" is the folder
  // itself) below this folder
  // without following a link in any element, the last one included, and
  // without ever resolving outside the folder. Uses the kernel's confined
  // look-up where there is one, else walks element by element (always with
  // elementWalk).
  Result<File> OpenBeneath(std::string_view rel, OpenFlags flags, int mode = 0666,
                           bool elementWalk = false) const;
  Result<FileInfo> StatAt(std::string_view rel, bool followLinks = false) const;
  Result<std::string> ReadLinkAt(std::string_view rel) const;
  Status MakeDirAt(std::string_view rel, int mode) const;
  // Removes a file or link (dir false) or an empty folder (dir true).
  Status RemoveAt(std::string_view rel, bool dir = false) const;
  // Renames `from` (below this folder) to `to` below `toDir`; with noReplace
  // an existing target fails with EEXIST instead of being replaced.
  Status RenameAt(std::string_view from, const File& toDir, std::string_view to,
                  bool noReplace = false) const;
  // Removes the entry `name` of this folder with everything in it; links are
  // removed, never followed. A missing entry is no error.
  Status RemoveAllAt(std::string_view name) const;
  Status SetTimesAt(std::string_view rel, int64_t atimeNs, int64_t mtimeNs, bool followLinks = false) const;

 private:
  std::filesystem::path shown(std::string_view rel) const;
  Fd fd_;
  std::filesystem::path path_;
};

// ---------------------------------------------------------------------------
// Paths

// The elements of a relative path ("a/b/c"; "" has none); nullopt when an
// element is empty, "." or "..", or the path holds a NUL.
std::optional<std::vector<std::string_view>> SplitRelativePath(std::string_view rel);

Result<FileInfo> Stat(const std::filesystem::path& path);   // follows links
Result<FileInfo> Lstat(const std::filesystem::path& path);  // the entry itself
Result<std::vector<DirEntry>> ReadDir(const std::filesystem::path& dir);
// One folder; an existing entry fails with EEXIST.
Status MakeDir(const std::filesystem::path& dir, int mode);
// The folder and its missing parents (new ones get `mode`); an existing
// folder is fine, an existing file fails with ENOTDIR.
Status MakeDirs(const std::filesystem::path& dir, int mode);
Status Rename(const std::filesystem::path& from, const std::filesystem::path& to);
// Fails with EEXIST when `to` exists.
Status RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
// A file, link or empty folder.
Status Remove(const std::filesystem::path& path);
// A folder with everything in it, or one entry; links are removed, never
// followed. A missing path is no error.
Status RemoveAll(const std::filesystem::path& path);
// A second name for a file; fails with EEXIST when `to` exists.
Status Link(const std::filesystem::path& from, const std::filesystem::path& to);
Status Symlink(const std::string& target, const std::filesystem::path& link);
Result<std::string> ReadLink(const std::filesystem::path& link);
Status Chmod(const std::filesystem::path& path, int mode);
// Owner and group of the entry itself (a link is not followed).
Status Lchown(const std::filesystem::path& path, uint32_t uid, uint32_t gid);
Status SetTimes(const std::filesystem::path& path, int64_t atimeNs, int64_t mtimeNs,
                bool followLinks = false);
// fsync of a folder, which makes a rename or a new entry in it durable.
Status SyncDir(const std::filesystem::path& dir);

struct SpaceInfo {
  uint64_t capacity = 0, free = 0, available = 0;  // bytes; available: to this user
};
Result<SpaceInfo> Space(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Whole files

struct ReadFileOptions {
  // Refuse files longer than this ("<path> is larger than <n> bytes"); 0: any.
  size_t maxBytes = 0;
};
Result<std::string> ReadFile(const std::filesystem::path& path, ReadFileOptions opts = {});

struct AtomicWriteOptions {
  int mode = 0644;         // permission bits of the new file (the umask does not apply)
  bool sync = true;        // sync the file before and its folder after the rename
  bool noReplace = false;  // an existing target fails the commit with EEXIST
  // The temporary is "<target>.tmp-<random>", or "<tempPrefix><random>" in
  // the target's folder (e.g. ".secret-": hidden, and known to clean-ups).
  // Read while the temporary is created only.
  std::string_view tempPrefix;
};

// Files that must never be half-written: written under a temporary name in the
// same folder, optionally synced, then renamed over the target.
Status WriteFileAtomic(const std::filesystem::path& path, std::span<const uint8_t> data,
                       AtomicWriteOptions opts = {});
inline Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                              AtomicWriteOptions opts = {}) {
  return WriteFileAtomic(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), opts);
}

// Streaming form: Create, Write..., Commit. Destroying it uncommitted removes
// the temporary file.
class AtomicFile {
 public:
  static Result<AtomicFile> Create(const std::filesystem::path& path, AtomicWriteOptions opts = {});
  AtomicFile(AtomicFile&&) noexcept;
  AtomicFile& operator=(AtomicFile&&) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();

  Status Write(std::span<const uint8_t> data);
  Status Commit();
  void Abort();
  File& file() { return file_; }
  const std::filesystem::path& TempPath() const { return file_.path(); }

 private:
  AtomicFile() = default;
  std::filesystem::path path_;
  AtomicWriteOptions opts_;
  File file_;
};

// ---------------------------------------------------------------------------
// Walking a tree

enum class WalkStep { kContinue, kSkipDir };

// What a walk meets: the entry's path relative to the walk's root ("a/b.txt")
// and the listing's entry (its name and metadata, or why it had none). For a
// folder, kSkipDir keeps the walk out of it.
using WalkFn = std::function<Result<WalkStep>(const std::string& path, const StatEntry& entry)>;
// Lists one folder given by its path relative to the root ("" is the root).
using ListDirFn = std::function<Result<std::vector<StatEntry>>(const std::string& dir)>;
// A folder below the root that cannot be listed: Ok() to walk on without it,
// an error to end the walk with it. Without one, the walk ends.
using WalkDirErrorFn = std::function<Status(const std::string& dir, const Error& err)>;

// Depth first, each folder's entries sorted by name, a folder's contents right
// after the folder itself. Checks the context before each entry. A root that
// cannot be listed fails the walk.
Status Walk(const Context& ctx, const ListDirFn& list, const WalkFn& visit,
            const WalkDirErrorFn& onDirError = nullptr);
// The same over the folder `root` on disk; links are reported, not followed.
Status Walk(const Context& ctx, const std::filesystem::path& root, const WalkFn& visit,
            const WalkDirErrorFn& onDirError = nullptr);

}  // namespace tavik
