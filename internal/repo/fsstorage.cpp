/*
 * Stores each blob as one file in a two-level folder tree under a root, behind the BlobStorage
 * interface. pathOf maps an ID to its file, and reads, deletes and listings rely on PutBlob having
 * used the same mapping. PutBlob writes a temporary file next to the target and renames it, so a
 * blob appears under its name only when complete. Listing walks the folders and skips what isn't a
 * valid, regular blob file. No index or cache is kept; the file system is the only shared state.
 */
#include "repo/fsstorage.h"

#include <cerrno>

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
  // Needs a non-empty ID, which callers ensure with ValidBlobID. "p3f07" goes to p/3f and
  // "tavik.repository" to t/av, while "xy" is too short and goes to x/_. Changing this rule would
  // hide blobs already stored.
  std::string s(1, id[0]);
  s += '/';
  if (id.size() >= 3 && shardChar(id[1]) && shardChar(id[2])) {
    s.append(id.substr(1, 2));
  } else {
    s += '_';
  }
  return s;
}

Time fileTime(const FileInfo& fi) { return FromUnixNanos(fi.mtimeNs); }

// ErrBlobNotFound for a missing file, else the error itself.
Error notFoundOr(const Error& e) { return IsNotExist(e) ? ErrBlobNotFound : e; }

// Reads and deletes treat an impossible ID as a blob that isn't there; PutBlob reports a plain
// error instead.
Error invalidID(std::string_view id) {
  return Wrap(ErrBlobNotFound, fmt::format("invalid blob ID {}", Quote(id)));
}

// opts_ is set by the constructor and not changed by any method, so concurrent calls meet only in
// the file system.
class FilesystemStorage final : public BlobStorage {
 public:
  explicit FilesystemStorage(FilesystemOptions o) : opts_(std::move(o)) {}

  Status GetBlob(const Context& ctx, const BlobID& id, int64_t offset, int64_t length, Bytes& out) override {
    out.clear();
    TAVIK_TRY(ctx.Err());
    if (!ValidBlobID(id)) return Fail(invalidID(id));
    // A negative length means the whole blob and is accepted only with offset 0.
    if (offset < 0 || (length < 0 && offset != 0)) return Fail(ErrInvalidOffsetOrLength);
    auto p = pathOf(id);
    auto f = File::Open(p, OpenFlags::kRead);
    if (!f) return Fail(notFoundOr(f.error()));
    // Taken from the open file, not the path, so the size belongs to the file being read even if a
    // put replaces the blob meanwhile.
    TAVIK_ASSIGN(FileInfo fi, f->Stat());
    int64_t size = fi.size;
    if (length < 0) length = size;
    // Subtracts rather than adding offset and length, which could overflow; the first test keeps
    // the difference from going negative. With size 100 and offset 90, length 10 passes and 20 is
    // refused.
    if (offset > size || length > size - offset) return Fail(ErrInvalidOffsetOrLength);
    out.resize(static_cast<size_t>(length));
    auto n = f->ReadAt(out, offset);
    // A file that shrank after Stat gives fewer bytes. out is emptied so that no partial content
    // is left with the caller.
    if (!n || *n != out.size()) {
      out.clear();
      if (!n) return Fail(n.error());
      return Fail(Wrap(ErrInvalidOffsetOrLength, fmt::format("short read of {}", p.string())));
    }
    return Ok();
  }

  Result<BlobMetadata> GetMetadata(const Context& ctx, const BlobID& id) override {
    TAVIK_TRY(ctx.Err());
    if (!ValidBlobID(id)) return Fail(invalidID(id));
    auto fi = Stat(pathOf(id));
    if (!fi) return Fail(notFoundOr(fi.error()));
    return BlobMetadata{id, fi->size, fileTime(*fi)};
  }

  Status PutBlob(const Context& ctx, const BlobID& id, std::span<const uint8_t> data,
                 const PutOptions& o) override {
    TAVIK_TRY(ctx.Err());
    if (!ValidBlobID(id)) return Fail(Errorf("invalid blob ID {}", Quote(id)));
    if (o.HasRetention()) return Fail(ErrUnsupportedPutOption);
    auto p = pathOf(id);
    auto dir = p.parent_path();
    // Shard folders are made on demand by the first blob that needs them.
    if (auto made = MakeDirs(dir, 0777); !made)
      return Fail(ErrnoError("create folder", dir, ErrnoOf(made.error())));
    // Temporary names start with "." and so are never valid blob IDs.
    auto tmp = dir / ("." + id + ".tmp-" + HexEncode(RandomBytes(6)));
    // The temporary file is in the target's own folder, so the rename stays within one file
    // system. Exclusive creation fails on a name already in use instead of overwriting that file.
    auto f = File::Open(tmp, OpenFlags::kWrite | OpenFlags::kCreate | OpenFlags::kExclusive, 0600);
    if (!f) return Fail(ErrnoError("create", tmp, ErrnoOf(f.error())));
    // For failures between creation and rename. The rename branches remove the file themselves
    // because they translate the error first.
    auto fail = [&](Error e) -> Status {
      Remove(tmp).IgnoreError();  // the first failure is the one to report
      return Fail(std::move(e));
    };
    if (auto w = f->Write(data); !w) return fail(w.error());
    // Set before the rename, so the blob never shows up with another time.
    if (o.setModTime) {
      int64_t ns = UnixNanos(*o.setModTime);
      if (auto t = f->SetTimes(ns, ns); !t) return fail(t.error());
    }
    if (opts_.sync) {
      // Must precede the rename: otherwise a crash could leave the final name pointing at data
      // that never reached the disk.
      if (auto sy = f->DataSync(); !sy) return fail(sy.error());
    }
    // Some file systems report a failed write only on close, so this result counts as well.
    if (auto c = f->Close(); !c) return fail(c.error());
    if (o.doNotRecreate) {
      // An atomic "create only if absent".
      if (auto r = RenameNoReplace(tmp, p); !r) {
        int e = ErrnoOf(r.error());
        Remove(tmp).IgnoreError();
        if (e == EEXIST) return Fail(ErrBlobAlreadyExists);
        return Fail(ErrnoError("rename", p, e));
      }
    } else if (auto r = Rename(tmp, p); !r) {
      Remove(tmp).IgnoreError();
      return Fail(ErrnoError("rename", p, ErrnoOf(r.error())));
    }
    // Makes the renamed directory entry durable. If this fails the blob is already in place,
    // although the caller gets an error.
    if (opts_.sync) TAVIK_TRY(SyncDir(dir));
    if (o.getModTime) {
      // Read back from the file, since the file system may store times more coarsely than asked.
      TAVIK_ASSIGN(FileInfo fi, Stat(p));
      *o.getModTime = fileTime(fi);
    }
    return Ok();
  }

  Status DeleteBlob(const Context& ctx, const BlobID& id) override {
    TAVIK_TRY(ctx.Err());
    if (!ValidBlobID(id)) return Fail(invalidID(id));
    auto p = pathOf(id);
    // Only the file goes; emptied shard folders stay and are listed as holding nothing.
    if (auto r = Remove(p); !r) {
      if (IsNotExist(r.error())) return Fail(ErrBlobNotFound);
      return Fail(ErrnoError("delete", p, ErrnoOf(r.error())));
    }
    return Ok();
  }

  Status ListBlobs(const Context& ctx, std::string_view prefix, const ListCallback& cb) override {
    TAVIK_TRY(ctx.Err());
    std::vector<fs::path> tops;
    // The prefix narrows the walk by the rule of shardOf: "p3f" opens only p/3f, "p" or "p3" scans
    // the shards under p, and an empty prefix scans everything. The name test below does the exact
    // filtering.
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
        auto dir = File::Open(sh, OpenFlags::kRead | OpenFlags::kDirectory);
        if (!dir) {
          // A folder that doesn't exist holds no blobs, so a prefix without matches is an empty
          // listing, not an error.
          if (missingFolder(dir.error())) continue;
          return Fail(ErrnoError("list", sh, ErrnoOf(dir.error())));
        }
        auto entries = dir->ReadDir();
        if (!entries) return Fail(ErrnoError("list", sh, ErrnoOf(entries.error())));
        for (const auto& e : *entries) {
          // ValidBlobID also drops temporary files of puts in progress.
          if (!e.name.starts_with(prefix) || !ValidBlobID(e.name)) continue;
          auto fi = dir->StatAt(e.name);
          if (!fi) {
            if (IsNotExist(fi.error())) continue;  // deleted meanwhile
            return Fail(fi.error());
          }
          if (fi->type != FileType::kRegular) continue;
          // An error from the callback ends the listing and is returned. The folder's names were
          // read beforehand, so blobs deleted during the callback are skipped by the check above.
          TAVIK_TRY(cb(BlobMetadata{e.name, fi->size, fileTime(*fi)}));
        }
      }
    }
    return Ok();
  }

  // The type is written with repo:: because inside the class this method's name hides it.
  repo::ConnectionInfo ConnectionInfo() const override {
    return FilesystemConnection(opts_.path, opts_.sync);
  }
  std::string DisplayName() const override { return "Folder " + opts_.path.string(); }
  Status Close(const Context&) override { return Ok(); }
  Status FlushCaches(const Context&) override { return Ok(); }
  Status ExtendBlobRetention(const Context&, const BlobID&, RetentionMode, std::chrono::seconds) override {
    // Matches PutBlob, which refuses options with retention.
    return Fail(ErrObjectLockingUnsupported);
  }
  Result<Capacity> GetCapacity(const Context&) override {
    TAVIK_ASSIGN(SpaceInfo sp, Space(opts_.path));
    return Capacity{sp.capacity, sp.available};
  }
  bool IsReadOnly() const override { return false; }

 private:
  fs::path pathOf(std::string_view id) const { return opts_.path / shardOf(id) / std::string(id); }

  // ENOTDIR covers a plain file standing where a folder is expected.
  static bool missingFolder(const Error& e) { return ErrnoOf(e) == ENOENT || ErrnoOf(e) == ENOTDIR; }

  // The shard folders of `dir` (names starting with "." are temporary files).
  static Status subdirs(const fs::path& dir, std::vector<fs::path>& out) {
    auto entries = ReadDir(dir);
    if (!entries) {
      if (missingFolder(entries.error())) return Ok();
      return Fail(ErrnoError("list", dir, ErrnoOf(entries.error())));
    }
    for (const auto& e : *entries) {
      if (!e.name.starts_with('.') && e.type == FileType::kDirectory) out.push_back(dir / e.name);
    }
    return Ok();
  }

  FilesystemOptions opts_;
};

}  // namespace

Result<std::shared_ptr<BlobStorage>> NewFilesystemStorage(const FilesystemOptions& opts) {
  if (opts.path.empty()) return Fail("filesystem storage: empty path");
  if (auto made = MakeDirs(opts.path, 0777); !made) {
    if (ErrnoOf(made.error()) == ENOTDIR)
      return Fail(Errorf("filesystem storage: {} is not a folder", opts.path.string()));
    return Fail(ErrnoError("create storage folder", opts.path, ErrnoOf(made.error())));
  }
  FilesystemOptions o = opts;
  std::error_code ec;
  // An absolute path keeps the storage in place if the process later changes its working
  // directory; if it can't be determined, the path is used as given.
  o.path = fs::absolute(opts.path, ec);
  if (ec) o.path = opts.path;
  return std::shared_ptr<BlobStorage>(std::make_shared<FilesystemStorage>(std::move(o)));
}

repo::ConnectionInfo FilesystemConnection(const std::filesystem::path& path, bool sync) {
  return repo::ConnectionInfo{std::string(kFilesystemKind),
                              nlohmann::json{{"path", path.string()}, {"sync", sync}}};
}

}  // namespace tavik::repo
