// The confined root on the file-system layer: every path is resolved relative
// to a descriptor of the shared folder, with no element that is a link, and
// the last element is always handled by an *At operation on its parent's
// descriptor that does not follow links (see File::OpenBeneath).
#include <cerrno>

#include "base/file.h"
#include "share/internal.h"
#include "share/root.h"

namespace tavik::share {
namespace {

// Errors name the operation of this interface and the path the caller gave.
Error relabel(std::string_view op, std::string_view rel, const Error& e) {
  int err = ErrnoOf(e);
  return err ? ErrnoError(op, std::string(rel.empty() ? "." : rel), err) : e;
}

Error invalidPath(std::string_view op, std::string_view rel) {
  return ErrnoError(op, std::string(rel), EINVAL);
}

// Splits a relative path into elements (see SplitRelativePath); false for an
// invalid one.
bool splitPath(std::string_view rel, std::vector<std::string_view>& out) {
  auto split = SplitRelativePath(rel);
  if (!split) return false;
  out = std::move(*split);
  return true;
}

class OpenFile final : public File {
 public:
  explicit OpenFile(tavik::File f) : f_(std::move(f)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return f_.Read(buf); }
  Status Write(std::span<const uint8_t> data) override { return f_.Write(data); }
  Result<FileInfo> Stat() override { return f_.Stat(); }
  Status SetTimes(int64_t atimeNs, int64_t mtimeNs) override { return f_.SetTimes(atimeNs, mtimeNs); }
  Status WriteBack() override { return detail::WriteBack(f_); }
  Status Close() override {
    if (!f_.IsOpen()) return Ok();
    return f_.Close();
  }

 private:
  tavik::File f_;
};

class ConfinedRoot final : public Root {
 public:
  ConfinedRoot(tavik::File dir, RootOptions opts) : root_(std::move(dir)), opts_(opts) {}

  Result<FileInfo> Stat(std::string_view rel) override {
    if (rel.empty()) {
      auto fi = root_.Stat();
      if (!fi) return Fail(relabel("stat", rel, fi.error()));
      return fi;
    }
    TAVIK_ASSIGN(auto parent, openParent("stat", rel));
    auto fi = parent.first.StatAt(parent.second);
    if (!fi) return Fail(relabel("stat", rel, fi.error()));
    return fi;
  }

  Result<std::vector<DirEntry>> ReadDir(std::string_view rel) override {
    TAVIK_ASSIGN(tavik::File dir, openBeneath("open", rel, OpenFlags::kRead | OpenFlags::kDirectory, 0));
    return dir.ReadDirStat();
  }

  Result<std::unique_ptr<File>> Open(std::string_view rel) override {
    if (rel.empty()) return Fail(invalidPath("open", rel));
    // Non-blocking: a FIFO put in place of the file must not hang the caller.
    // On the regular file that it must be, the flag changes nothing.
    TAVIK_ASSIGN(tavik::File f, openBeneath("open", rel, OpenFlags::kRead | OpenFlags::kNonBlock, 0));
    auto fi = f.Stat();
    if (!fi) return Fail(relabel("stat", rel, fi.error()));
    if (fi->type != FileType::kRegular) {
      return Fail(ErrnoError("open", std::string(rel), fi->type == FileType::kDirectory ? EISDIR : ENXIO));
    }
    return std::unique_ptr<File>(new OpenFile(std::move(f)));
  }

  Result<std::unique_ptr<File>> Create(std::string_view rel, int mode) override {
    if (rel.empty()) return Fail(invalidPath("create", rel));
    TAVIK_ASSIGN(
        tavik::File f,
        openBeneath("create", rel, OpenFlags::kReadWrite | OpenFlags::kCreate | OpenFlags::kTruncate, mode));
    return std::unique_ptr<File>(new OpenFile(std::move(f)));
  }

  Status MkdirAll(std::string_view rel, int mode) override {
    std::vector<std::string_view> els;
    if (!splitPath(rel, els)) return Fail(invalidPath("create folder", rel));
    const tavik::File* cur = &root_;
    tavik::File next;
    for (auto el : els) {
      auto made = cur->MakeDirAt(el, mode);
      if (!made && ErrnoOf(made.error()) != EEXIST) return Fail(relabel("create folder", rel, made.error()));
      auto opened = cur->OpenAt(el, OpenFlags::kPathOnly | OpenFlags::kDirectory | OpenFlags::kNoFollow);
      if (!opened) return Fail(relabel("create folder", rel, opened.error()));
      next = std::move(*opened);
      cur = &next;
    }
    return Ok();
  }

  Status Rename(std::string_view from, std::string_view to, bool noReplace) override {
    TAVIK_ASSIGN(auto src, openParent("rename", from));
    TAVIK_ASSIGN(auto dst, openParent("rename", to));
    auto st = src.first.RenameAt(src.second, dst.first, dst.second, noReplace);
    if (!st) return Fail(relabel("rename", from, st.error()));
    return Ok();
  }

  Status RemoveAll(std::string_view rel) override {
    if (rel.empty()) return Fail(invalidPath("remove", rel));
    auto parent = openParent("remove", rel);
    if (!parent) {
      if (IsNotExist(parent.error())) return Ok();
      return Fail(parent.error());
    }
    return parent->first.RemoveAllAt(parent->second);
  }

  Status SetTimes(std::string_view rel, int64_t atimeNs, int64_t mtimeNs) override {
    TAVIK_ASSIGN(auto parent, openParent("set times", rel));
    auto st = parent.first.SetTimesAt(parent.second, atimeNs, mtimeNs);
    if (!st) return Fail(relabel("set times", rel, st.error()));
    return Ok();
  }

 private:
  // Opens `rel` beneath the root; the empty path opens the root itself.
  Result<tavik::File> openBeneath(std::string_view op, std::string_view rel, OpenFlags flags, int mode) {
    std::vector<std::string_view> els;
    if (!splitPath(rel, els)) return Fail(invalidPath(op, rel));
    auto f = root_.OpenBeneath(rel, flags, mode, opts_.elementWalk);
    if (!f) return Fail(relabel(op, rel, f.error()));
    return f;
  }

  // The parent folder and the last element of `rel` (not empty).
  Result<std::pair<tavik::File, std::string>> openParent(std::string_view op, std::string_view rel) {
    std::vector<std::string_view> els;
    if (!splitPath(rel, els) || els.empty()) return Fail(invalidPath(op, rel));
    size_t cut = rel.size() - els.back().size();
    std::string_view dir = cut == 0 ? std::string_view() : rel.substr(0, cut - 1);
    TAVIK_ASSIGN(tavik::File fd, openBeneath(op, dir, OpenFlags::kPathOnly | OpenFlags::kDirectory, 0));
    return std::pair<tavik::File, std::string>(std::move(fd), std::string(els.back()));
  }

  tavik::File root_;  // named "": errors show paths relative to the root
  RootOptions opts_;
};

}  // namespace

Result<std::unique_ptr<Root>> OpenRoot(const std::filesystem::path& dir, RootOptions opts) {
  TAVIK_ASSIGN(tavik::File f, tavik::File::Open(dir, OpenFlags::kPathOnly | OpenFlags::kDirectory));
  return std::unique_ptr<Root>(new ConfinedRoot(tavik::File(f.ReleaseFd(), ""), opts));
}

}  // namespace tavik::share
