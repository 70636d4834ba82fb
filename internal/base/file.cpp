// The portable part of the file-system layer, built on the operations of
// file_<platform>.cpp.
#include "base/file.h"

#include <algorithm>
#include <cstring>

#include "base/codec.h"
#include "base/crypto.h"

namespace tavik {
namespace {

// Carries the errno value inside an Error, so ErrnoOf can recover the number without parsing the
// text.
struct ErrnoDetail : ErrorDetail {
  explicit ErrnoDetail(int e) : err(e) {}
  int err;
};

// Deeper than any real tree; guards the recursion against a file system that
// loops.
constexpr int kMaxDepth = 4096;

// Tries a plain removal first and treats the name as a directory only if that fails with EISDIR or
// EPERM, the codes systems give for unlinking a directory. A name that is already gone counts as
// removed.
Status removeAllAt(const File& parent, std::string_view name, int depth) {
  auto gone = parent.RemoveAt(name);
  if (gone || IsNotExist(gone.error())) return Ok();
  int err = ErrnoOf(gone.error());
  if (err != EISDIR && err != EPERM) return gone;
  if (depth > kMaxDepth) return Fail(ErrnoError("remove", parent.path() / name, ELOOP));
  // Opened relative to the parent's handle and without following links, so a symlink that takes
  // the directory's place after the first attempt does not lead the removal elsewhere.
  TAVIK_ASSIGN(File dir,
               parent.OpenAt(name, OpenFlags::kRead | OpenFlags::kDirectory | OpenFlags::kNoFollow));
  TAVIK_ASSIGN(auto entries, dir.ReadDir());
  Status st = Ok();
  for (const auto& e : entries) {
    auto r = removeAllAt(dir, e.name, depth + 1);
    // Keeps the first failure but goes on with the siblings, so as much as possible is removed.
    if (!r && st) st = r;
  }
  // Returns the child's own error; removing the directory now would only report that it is not
  // empty.
  TAVIK_TRY(st);
  auto rm = parent.RemoveAt(name, true);
  if (!rm && !IsNotExist(rm.error())) return rm;
  return Ok();
}

std::string joinRel(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// Visits a directory's entries before going deeper, with dir relative to the root and empty for
// the root itself. Names are sorted within each directory, not as full paths: a directory a
// holding b, next to a file a.txt, gives a, a/b, a.txt.
Status walkDir(const Context& ctx, const ListDirFn& list, const WalkFn& visit,
               const WalkDirErrorFn& onDirError, const std::string& dir, int depth) {
  auto entries = list(dir);
  if (!entries) {
    // A root that cannot be listed always fails the walk. For a directory below it the handler
    // decides: Ok skips that directory, an error ends the walk.
    if (dir.empty() || !onDirError) return Fail(entries.error());
    return onDirError(dir, entries.error());
  }
  if (depth > kMaxDepth) return Fail(ErrnoError("walk", dir, ELOOP));
  std::sort(entries->begin(), entries->end(),
            [](const StatEntry& a, const StatEntry& b) { return a.name < b.name; });
  for (const auto& e : *entries) {
    TAVIK_TRY(ctx.Err());
    std::string path = joinRel(dir, e.name);
    TAVIK_ASSIGN(WalkStep step, visit(path, e));
    // An entry without info is visited but not entered, since its type is unknown.
    if (step == WalkStep::kContinue && e.info && e.info->type == FileType::kDirectory) {
      TAVIK_TRY(walkDir(ctx, list, visit, onDirError, path, depth + 1));
    }
  }
  return Ok();
}

}  // namespace

Error ErrnoError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error::WithDetail(fmt::format("{} {}: {}", op, path.string(), std::strerror(err)),
                           std::make_shared<ErrnoDetail>(err));
}

Error ErrnoError(std::string_view op, int err) {
  return Error::WithDetail(fmt::format("{}: {}", op, std::strerror(err)), std::make_shared<ErrnoDetail>(err));
}

// Finds the detail through wrapped and joined errors too, and gives 0 when there is none.
int ErrnoOf(const Error& e) {
  const auto* d = e.As<ErrnoDetail>();
  return d ? d->err : 0;
}

// ---------------------------------------------------------------------------
// Paths

std::optional<std::vector<std::string_view>> SplitRelativePath(std::string_view rel) {
  // The views point into rel, whose text must outlive them. An empty rel gives an empty list,
  // which is not the same as nullopt.
  std::vector<std::string_view> out;
  if (rel.empty()) return out;
  if (rel.find('\0') != std::string_view::npos) return std::nullopt;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string_view el =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty element comes from a leading, trailing or doubled slash, so "/a", "a/" and "a//b"
    // are all refused, while "a/b" gives "a" and "b".
    if (el.empty() || el == "." || el == "..") return std::nullopt;
    out.push_back(el);
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

Result<std::vector<DirEntry>> ReadDir(const std::filesystem::path& dir) {
  TAVIK_ASSIGN(File d, File::Open(dir, OpenFlags::kRead | OpenFlags::kDirectory));
  return d.ReadDir();
}

Status MakeDirs(const std::filesystem::path& dir, int mode) {
  if (dir.empty()) return Ok();
  if (auto fi = Stat(dir); fi && fi->type == FileType::kDirectory) return Ok();
  // From the top down, so an error names the element that failed.
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    auto made = MakeDir(cur, mode);
    // EEXIST is accepted whatever stands there; if the last element is not a directory, the check
    // after the loop reports ENOTDIR.
    if (!made && ErrnoOf(made.error()) != EEXIST) return made;
  }
  auto fi = Stat(dir);
  if (!fi) return Fail(ErrnoError("mkdir", dir, ErrnoOf(fi.error())));
  if (fi->type != FileType::kDirectory) return Fail(ErrnoError("mkdir", dir, ENOTDIR));
  return Ok();
}

Status RemoveAll(const std::filesystem::path& path) {
  std::filesystem::path name = path.filename(), parent = path.parent_path();
  // The last element must be a real name, so "/" and "a/b/" are refused with EINVAL.
  if (name.empty() || name == "." || name == "..") return Fail(ErrnoError("remove", path, EINVAL));
  auto dir = File::Open(parent.empty() ? std::filesystem::path(".") : parent,
                        OpenFlags::kPathOnly | OpenFlags::kDirectory);
  if (!dir) {
    if (IsNotExist(dir.error())) return Ok();
    return Fail(dir.error());
  }
  // Wraps the same descriptor again under the path as given: for "foo" the directory opened is
  // ".", but errors then name "foo" and not "./foo".
  File named(dir->ReleaseFd(), parent);
  return named.RemoveAllAt(name.string());
}

Status File::RemoveAllAt(std::string_view name) const { return removeAllAt(*this, name, 0); }

// ---------------------------------------------------------------------------
// Whole files

Result<std::string> ReadFile(const std::filesystem::path& path, ReadFileOptions opts) {
  TAVIK_ASSIGN(File f, File::Open(path, OpenFlags::kRead));
  std::string out;
  uint8_t buf[65536];
  for (;;) {
    TAVIK_ASSIGN(size_t n, f.Read(buf));
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), n);
    // Checked after each chunk, so an oversized file is given up at most one buffer past the
    // limit. Exactly maxBytes bytes still pass, and 0 means no limit.
    if (opts.maxBytes > 0 && out.size() > opts.maxBytes) {
      return Fail(Errorf("{} is larger than {} bytes", path.string(), opts.maxBytes));
    }
  }
  return out;
}

Result<AtomicFile> AtomicFile::Create(const std::filesystem::path& path, AtomicWriteOptions opts) {
  AtomicFile a;
  a.path_ = path;
  a.opts_ = opts;
  std::filesystem::path tmp;
  if (opts.tempPrefix.empty()) {
    tmp = path;
    // The temporary stays in the target's directory, so the rename does not cross file systems.
    // Six random bytes become 12 hex digits after ".tmp-".
    tmp += ".tmp-" + HexEncode(RandomBytes(6));
  } else {
    tmp = path.parent_path() / (std::string(opts.tempPrefix) + HexEncode(RandomBytes(6)));
  }
  auto f = File::Open(tmp, OpenFlags::kWrite | OpenFlags::kCreate | OpenFlags::kExclusive, opts.mode);
  if (!f) return Fail(ErrnoError("create", tmp, ErrnoOf(f.error())));
  // From here on a owns the temporary, so an early return removes it through the destructor.
  a.file_ = std::move(*f);
  // The umask must not widen or narrow what the caller asked for.
  if (auto st = a.file_.Chmod(opts.mode); !st) return Fail(st.error());
  return a;
}

// Relies on the move leaving o.file_ closed; otherwise the destructor of o would delete the
// temporary that now belongs here.
AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : path_(std::move(o.path_)), opts_(o.opts_), file_(std::move(o.file_)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& o) noexcept {
  if (this != &o) {
    Abort();
    path_ = std::move(o.path_);
    opts_ = o.opts_;
    file_ = std::move(o.file_);
  }
  return *this;
}

AtomicFile::~AtomicFile() { Abort(); }

// Does nothing once the file is closed, so the destructor is harmless after Commit.
void AtomicFile::Abort() {
  if (!file_.IsOpen()) return;
  file_.Close().IgnoreError();         // the file is dropped anyway
  Remove(file_.path()).IgnoreError();  // a leftover temporary harms no reader
}

Status AtomicFile::Write(std::span<const uint8_t> data) { return file_.Write(data); }

Status AtomicFile::Commit() {
  if (!file_.IsOpen()) return Fail("atomic file already closed");
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // pointing at incomplete content.
  if (opts_.sync) {
    if (auto st = file_.Sync(); !st) {
      Abort();
      return st;
    }
  }
  const std::filesystem::path tmp = file_.path();
  // Used once Close has been called, when Abort can no longer be relied on to remove the temporary
  // because it skips a closed file.
  auto fail = [&](const Error& e) {
    Remove(tmp).IgnoreError();  // the first failure is the one to report
    return Fail(e);
  };
  if (auto st = file_.Close(); !st) return fail(st.error());
  auto moved = opts_.noReplace ? RenameNoReplace(tmp, path_) : Rename(tmp, path_);
  if (!moved) return fail(ErrnoError("rename", path_, ErrnoOf(moved.error())));
  // Makes the rename itself durable. An error here comes after the new file is already in place
  // under its final name.
  if (opts_.sync) return SyncDir(path_.parent_path());
  return Ok();
}

Status WriteFileAtomic(const std::filesystem::path& path, std::span<const uint8_t> data,
                       AtomicWriteOptions opts) {
  TAVIK_ASSIGN(auto f, AtomicFile::Create(path, opts));
  // If the write fails, the destructor of f removes the temporary and the target keeps its old
  // content.
  TAVIK_TRY(f.Write(data));
  return f.Commit();
}

// ---------------------------------------------------------------------------
// Walking a tree

Status Walk(const Context& ctx, const ListDirFn& list, const WalkFn& visit,
            const WalkDirErrorFn& onDirError) {
  return walkDir(ctx, list, visit, onDirError, "", 0);
}

Status Walk(const Context& ctx, const std::filesystem::path& root, const WalkFn& visit,
            const WalkDirErrorFn& onDirError) {
  // Stays open for the whole walk, so every listing starts from the same directory even if root is
  // renamed meanwhile.
  TAVIK_ASSIGN(File top, File::Open(root, OpenFlags::kRead | OpenFlags::kDirectory));
  ListDirFn list = [&](const std::string& dir) -> Result<std::vector<StatEntry>> {
    if (dir.empty()) return top.ReadDirStat();
    // Each subdirectory is opened from top by its relative path and closed after listing, so open
    // handles do not pile up with depth.
    TAVIK_ASSIGN(File d, top.OpenBeneath(dir, OpenFlags::kRead | OpenFlags::kDirectory));
    return d.ReadDirStat();
  };
  return Walk(ctx, list, visit, onDirError);
}

}  // namespace tavik
