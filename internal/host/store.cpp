#include "host/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/timefmt.h"
#include "host/platform.h"

namespace tavik::host {

const Error ErrInvalidBlobID = Error::Sentinel("invalid blob id");
const Error ErrInvalidOwnerID = Error::Sentinel("invalid owner id");
const Error ErrBlobTooLarge = Error::Sentinel("blob too large");
const Error ErrBodyTooShort = Error::Sentinel("body shorter than announced");
const Error ErrBlobExists = Error::Sentinel("blob already exists");
const Error ErrBlobNotFound = Error::Sentinel("blob not found");
const Error ErrQuotaExceeded = Error::Sentinel("quota exceeded");
const Error ErrHostDiskFull = Error::Sentinel("host disk is full");
const Error ErrInvalidRange = Error::Sentinel("invalid range");
const Error ErrLocationInUse = Error::Sentinel("hosting location already holds data of buddies");

namespace fs = std::filesystem;

namespace {

constexpr mode_t kDirMode = 0750;
constexpr size_t kCopyBuffer = 256 << 10;
constexpr std::string_view kBlobs = "blobs", kRetained = "retained", kTmp = "tmp";

bool idChar(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') return true;
  return !first && (c == '.' || c == '-');
}

bool reservedDeviceName(std::string_view stem) {
  std::string up(stem);
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9';
}

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now; the close error, if any.
  int Close() {
    int rc = ::close(fd);
    fd = -1;
    return rc == 0 ? 0 : errno;
  }
};

Time mtimeOf(const struct stat& st) {
  return FromUnixNanos(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
}

Meta metaOf(std::string_view id, const struct stat& st) {
  return Meta{std::string(id), static_cast<int64_t>(st.st_size), mtimeOf(st)};
}

// Creates `dir` and its missing parents with kDirMode.
Status mkdirAll(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(ErrnoError("mkdir", dir, ENOTDIR));
  }
  if (errno != ENOENT) return Fail(ErrnoError("stat", dir, errno));
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) TAVIK_TRY(mkdirAll(parent));
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir", dir, errno));
  return Ok();
}

// The names in `dir`, sorted; ENOENT as an error with that errno.
Result<std::vector<std::string>> readDirNames(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(ErrnoError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(ErrnoError("readdir", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

// Reads `length` bytes at `offset` of `fd` (length < 0: to the end) into `out`.
Status copyOut(const Context& ctx, int fd, int64_t offset, int64_t length, const Writer& out) {
  std::vector<uint8_t> buf(kCopyBuffer);
  int64_t done = 0;
  while (length < 0 || done < length) {
    if (ctx.Done()) return ctx.Err();
    size_t want = buf.size();
    if (length >= 0) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), length - done));
    ssize_t n = ::pread(fd, buf.data(), want, offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", errno));
    }
    if (n == 0) {
      if (length < 0) return Ok();
      return Fail(Errorf("unexpected end of file after {} of {} bytes", done, length));
    }
    TAVIK_TRY(out(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n))));
    done += n;
  }
  return Ok();
}

// Parses the Unix nanoseconds at the start of a retained name.
std::optional<int64_t> retainedTime(std::string_view name) {
  auto dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + dash, v);
  if (ec != std::errc() || p != name.data() + dash) return std::nullopt;
  return v;
}

}  // namespace

bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  for (size_t i = 0; i < id.size(); i++) {
    if (!idChar(id[i], i == 0)) return false;
  }
  if (id.back() == '.' || id.find("..") != std::string_view::npos) return false;
  return !reservedDeviceName(id.substr(0, id.find('.')));
}

bool ValidOwnerID(std::string_view id) {
  return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

int64_t DiskSpace::Reserve() const {
  constexpr int64_t kMin = int64_t{1} << 30, kMax = int64_t{10} << 30;
  return std::clamp(Total / 50, kMin, kMax);
}

int64_t DiskSpace::Usable() const { return std::max<int64_t>(0, Free - Reserve()); }

bool DiskSpace::Low() const { return Usable() < (int64_t{64} << 20); }

Result<DiskSpace> MeasureDisk(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path.empty() ? fs::path(".") : path, ec);
  if (ec) p = path;
  p = p.lexically_normal();
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return Fail(Wrap(ErrnoError("stat", p, errno), "disk space"));
    fs::path parent = p.parent_path();
    if (parent == p || parent.empty()) return Fail(Wrap(ErrnoError("stat", p, ENOENT), "disk space"));
    p = parent;
  }
  auto v = platform::VolumeSpace(p);
  if (!v) return Fail(Wrap(v.error(), "disk space"));
  return *v;
}

// ---------------------------------------------------------------------------

Store::Store(fs::path root, Duration grace, std::shared_ptr<Clock> clock)
    : grace_(grace),
      clock_(clock ? std::move(clock) : SystemClock::Shared()),
      space_(MeasureDisk),
      root_(root.lexically_normal()) {}

std::pair<std::shared_ptr<Store::OwnerState>, fs::path> Store::owner(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = owners_.find(id);
  if (it == owners_.end()) it = owners_.emplace(std::string(id), std::make_shared<OwnerState>()).first;
  return {it->second, root_ / std::string(id)};
}

fs::path Store::Root() const {
  std::lock_guard lk(mu_);
  return root_;
}

void Store::SetDiskMeter(DiskMeter meter) {
  std::lock_guard lk(diskMu_);
  space_ = std::move(meter);
}

Result<host::DiskSpace> Store::measure() const { return space_(Root()); }

Result<host::DiskSpace> Store::DiskSpace(const Context&) const {
  std::lock_guard lk(diskMu_);
  return measure();
}

Status Store::ensureDirs(const fs::path& dir, std::string_view owner) {
  for (auto sub : {kBlobs, kRetained, kTmp}) {
    TAVIK_TRY_WRAP(mkdirAll(dir / sub), "create owner dir");
  }
  fs::path manifest = dir / "manifest.json";
  struct stat st {};
  if (::stat(manifest.c_str(), &st) == 0) return Ok();
  nlohmann::ordered_json j;
  j["format"] = "tavik-host-v1";
  j["owner"] = owner;
  j["created"] = FormatRFC3339Nano(clock_->Now());
  TAVIK_TRY_WRAP(WriteFileAtomic(manifest, j.dump(2), {.mode = 0600}), "write manifest");
  return Ok();
}

Result<int64_t> Store::usageLocked(OwnerState& st, const fs::path& dir) {
  if (st.usage >= 0) return st.usage;
  int64_t sum = 0;
  for (auto sub : {kBlobs, kRetained}) {
    fs::path d = dir / sub;
    auto names = readDirNames(d);
    if (!names) {
      if (IsNotExist(names.error())) continue;
      return Fail(Wrap(names.error(), fmt::format("read {}", sub)));
    }
    for (const auto& n : *names) {
      struct stat fst {};
      if (::lstat((d / n).c_str(), &fst) != 0) {
        return Fail(Wrap(ErrnoError("lstat", d / n, errno), fmt::format("stat {}", n)));
      }
      sum += static_cast<int64_t>(fst.st_size);
    }
  }
  st.usage = sum;
  return sum;
}

std::string Store::retainedName(std::string_view reason, std::string_view id) const {
  return fmt::format("{}-{}-{}", UnixNanos(clock_->Now()), reason, id);
}

namespace {

// Moves `from` into `retainedDir` under a name built from the time, the reason
// and the ID; a name already taken (two moves within one clock tick) takes
// the next nanosecond, so no former version is ever replaced. False when
// `from` does not exist.
Result<bool> retain(const fs::path& from, const fs::path& retainedDir, int64_t nowNs, std::string_view reason,
                    std::string_view id) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(ErrnoError("stat", from, errno));
  }
  for (int64_t t = nowNs;; t++) {
    TAVIK_ASSIGN(bool moved,
                 platform::RenameNoReplace(from, retainedDir / fmt::format("{}-{}-{}", t, reason, id)));
    if (moved) return true;
  }
}

}  // namespace

Result<Meta> Store::Put(const Context& ctx, std::string_view owner, std::string_view id, const Reader& body,
                        int64_t length, int64_t quota, PutOptions opts) {
  if (!ValidOwnerID(owner)) return Fail(ErrInvalidOwnerID);
  if (!ValidID(id)) return Fail(ErrInvalidBlobID);
  if (static_cast<uint64_t>(length) > static_cast<uint64_t>(kMaxBlobSize)) return Fail(ErrBlobTooLarge);
  auto [st, dir] = this->owner(owner);
  const fs::path blobPath = dir / kBlobs / std::string(id);

  // Reserve the space under the owner's lock (then the disk lock).
  {
    std::lock_guard lk(st->mu);
    TAVIK_TRY(ensureDirs(dir, owner));
    TAVIK_ASSIGN(int64_t usage, usageLocked(*st, dir));
    struct stat bst {};
    if (opts.DoNotRecreate && ::lstat(blobPath.c_str(), &bst) == 0) return Fail(ErrBlobExists);
    if (usage + st->reserved + length > quota) return Fail(ErrQuotaExceeded);
    {
      std::lock_guard dl(diskMu_);
      auto space = measure();
      if (space && length > space->Usable() - inflight_.load()) return Fail(ErrHostDiskFull);
      inflight_ += length;
    }
    st->reserved += length;
  }
  // From here on the reservation is released exactly once and the scratch
  // file removed on every way out.
  bool released = false;
  auto releaseLocked = [&, st = st] {
    if (released) return;
    released = true;
    st->reserved -= length;
    inflight_ -= length;
  };
  std::string tmpl = (dir / kTmp / "put-XXXXXX").string();
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    if (!released) {
      std::lock_guard lk(st->mu);
      releaseLocked();
    }
    if (!tmpl.empty()) ::unlink(tmpl.c_str());
  }};

  Fd f(::mkstemp(tmpl.data()));
  if (f.fd < 0) {
    int e = errno;
    tmpl.clear();
    return Fail(Wrap(ErrnoError("mkstemp", dir / kTmp, e), "create temp"));
  }
  {
    std::vector<uint8_t> buf(
        static_cast<size_t>(std::min<int64_t>(kCopyBuffer, std::max<int64_t>(length, 1))));
    int64_t done = 0;
    Status copy;
    while (done < length) {
      if (ctx.Done()) {
        copy = ctx.Err();
        break;
      }
      size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), length - done));
      auto n = body(std::span<uint8_t>(buf.data(), want));
      if (!n) {
        copy = Fail(n.error());
        break;
      }
      if (*n == 0) break;
      const uint8_t* p = buf.data();
      size_t left = *n;
      while (left > 0) {
        ssize_t w = ::write(f.fd, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          copy = Fail(ErrnoError("write", tmpl, errno));
          break;
        }
        p += w;
        left -= static_cast<size_t>(w);
      }
      if (!copy) break;
      done += static_cast<int64_t>(*n);
    }
    if (copy && done < length) copy = Fail(ErrBodyTooShort);
    if (copy && ::fdatasync(f.fd) != 0) copy = Fail(ErrnoError("sync", tmpl, errno));
    int closeErr = f.Close();
    if (copy && closeErr != 0) copy = Fail(ErrnoError("close", tmpl, closeErr));
    if (!copy) return Fail(Wrap(copy.error(), "write blob"));
  }

  std::lock_guard lk(st->mu);
  releaseLocked();
  const fs::path retainedDir = dir / kRetained;
  struct stat bst {};
  if (::lstat(blobPath.c_str(), &bst) == 0) {
    if (opts.DoNotRecreate) return Fail(ErrBlobExists);  // a racing upload won
    auto moved = retain(blobPath, retainedDir, UnixNanos(clock_->Now()), "ovw", id);
    if (!moved) return Fail(Wrap(moved.error(), "retain previous version"));
  }
  if (::rename(tmpl.c_str(), blobPath.c_str()) != 0) {
    return Fail(Wrap(ErrnoError("rename", blobPath, errno), "store blob"));
  }
  tmpl.clear();
  // The rename is durable once the folder is synced; a failure here leaves
  // the blob in place but not promised to survive a crash.
  if (auto s = SyncDir(dir / kBlobs); !s) return Fail(Wrap(s.error(), "store blob"));
  if (st->usage >= 0) st->usage += length;
  struct stat nst {};
  if (::stat(blobPath.c_str(), &nst) != 0)
    return Fail(Wrap(ErrnoError("stat", blobPath, errno), "stat blob"));
  return metaOf(id, nst);
}

Status Store::Get(const Context& ctx, std::string_view owner, std::string_view id, int64_t offset,
                  int64_t length, const Writer& out) {
  if (!ValidOwnerID(owner)) return Fail(ErrInvalidOwnerID);
  if (!ValidID(id)) return Fail(ErrInvalidBlobID);
  fs::path p = Root() / std::string(owner) / kBlobs / std::string(id);
  Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) {
    if (errno == ENOENT) return Fail(ErrBlobNotFound);
    return Fail(Wrap(ErrnoError("open", p, errno), "open blob"));
  }
  if (length < 0) {
    TAVIK_TRY_WRAP(copyOut(ctx, f.fd, 0, -1, out), "read blob");
    return Ok();
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Fail(Wrap(ErrnoError("fstat", p, errno), "stat blob"));
  if (offset < 0 || offset > st.st_size || length > st.st_size - offset) return Fail(ErrInvalidRange);
  TAVIK_TRY_WRAP(copyOut(ctx, f.fd, offset, length, out), "read blob");
  return Ok();
}

Result<Meta> Store::Stat(const Context&, std::string_view owner, std::string_view id) {
  if (!ValidOwnerID(owner)) return Fail(ErrInvalidOwnerID);
  if (!ValidID(id)) return Fail(ErrInvalidBlobID);
  fs::path p = Root() / std::string(owner) / kBlobs / std::string(id);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(ErrBlobNotFound);
    return Fail(Wrap(ErrnoError("stat", p, errno), "stat blob"));
  }
  return metaOf(id, st);
}

Status Store::List(const Context& ctx, std::string_view owner, std::string_view prefix, const ListFunc& fn) {
  if (!ValidOwnerID(owner)) return Fail(ErrInvalidOwnerID);
  fs::path dir = Root() / std::string(owner) / kBlobs;
  auto names = readDirNames(dir);
  if (!names) {
    if (IsNotExist(names.error())) return Ok();
    return Fail(Wrap(names.error(), "list blobs"));
  }
  for (const auto& n : *names) {
    if (!n.starts_with(prefix) || !ValidID(n)) continue;
    if (ctx.Done()) return ctx.Err();
    struct stat st {};
    if (::stat((dir / n).c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Fail(Wrap(ErrnoError("stat", dir / n, errno), fmt::format("stat {}", n)));
    }
    TAVIK_TRY(fn(metaOf(n, st)));
  }
  return Ok();
}

Status Store::Delete(const Context&, std::string_view owner, std::string_view id) {
  if (!ValidOwnerID(owner)) return Fail(ErrInvalidOwnerID);
  if (!ValidID(id)) return Fail(ErrInvalidBlobID);
  auto [st, dir] = this->owner(owner);
  std::lock_guard lk(st->mu);
  TAVIK_TRY(ensureDirs(dir, owner));
  auto moved = retain(dir / kBlobs / std::string(id), dir / kRetained, UnixNanos(clock_->Now()), "del", id);
  if (!moved) return Fail(Wrap(moved.error(), "retain deleted blob"));
  return Ok();
}

Result<Sha256Digest> Store::Challenge(const Context& ctx, std::string_view owner, std::string_view id,
                                      std::span<const uint8_t> nonce) {
  if (!ValidOwnerID(owner)) return Fail(ErrInvalidOwnerID);
  if (nonce.size() < 16 || nonce.size() > 64) return Fail(ErrInvalidRange);
  Sha256Hasher h;
  h.Update(nonce);
  TAVIK_TRY(Get(ctx, owner, id, 0, -1, [&](std::span<const uint8_t> b) {
    h.Update(b);
    return Ok();
  }));
  return h.Final();
}

Result<int64_t> Store::Usage(const Context&, std::string_view owner) {
  if (!ValidOwnerID(owner)) return Fail(ErrInvalidOwnerID);
  auto [st, dir] = this->owner(owner);
  std::lock_guard lk(st->mu);
  return usageLocked(*st, dir);
}

std::pair<int, Status> Store::Purge(const Context& ctx, std::string_view owner) {
  if (!ValidOwnerID(owner)) return {0, Fail(ErrInvalidOwnerID)};
  auto [st, dir] = this->owner(owner);
  std::lock_guard lk(st->mu);
  const Time now = clock_->Now();

  // Scratch files of uploads a crash left behind.
  if (auto names = readDirNames(dir / kTmp)) {
    for (const auto& n : *names) {
      fs::path p = dir / kTmp / n;
      struct stat fst {};
      if (::lstat(p.c_str(), &fst) != 0 || S_ISDIR(fst.st_mode)) continue;
      if (now - mtimeOf(fst) > kStaleUploadAge) ::unlink(p.c_str());
    }
  }

  auto names = readDirNames(dir / kRetained);
  if (!names) {
    if (IsNotExist(names.error())) return {0, Ok()};
    return {0, Fail(Wrap(names.error(), "list retained"))};
  }
  const int64_t cutoff = UnixNanos(now - std::chrono::duration_cast<Time::duration>(grace_));
  int removed = 0;
  Status result;
  for (const auto& n : *names) {
    if (ctx.Done()) {
      result = ctx.Err();
      break;
    }
    auto t = retainedTime(n);
    if (!t || *t > cutoff) continue;
    fs::path p = dir / kRetained / n;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      result = Fail(Wrap(ErrnoError("remove", p, errno), fmt::format("purge {}", n)));
      break;
    }
    removed++;
  }
  if (removed > 0) st->usage = -1;
  return {removed, result};
}

Result<std::vector<std::string>> Store::Owners(const Context&) {
  auto names = readDirNames(Root());
  if (!names) {
    if (IsNotExist(names.error())) return std::vector<std::string>{};
    return Fail(Wrap(names.error(), "list owners"));
  }
  std::vector<std::string> out;
  fs::path root = Root();
  for (const auto& n : *names) {
    struct stat st {};
    if (ValidOwnerID(n) && ::stat((root / n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(n);
  }
  return out;
}

Status Store::SetRoot(const Context& ctx, const fs::path& root) {
  TAVIK_ASSIGN(auto owners, Owners(ctx));
  for (const auto& o : owners) {
    auto u = Usage(ctx, o);
    if (!u || *u > 0) return Fail(ErrLocationInUse);
  }
  fs::path clean = root.lexically_normal();
  TAVIK_TRY_WRAP(mkdirAll(clean), "create hosting location");
  std::lock_guard lk(mu_);
  root_ = clean;
  owners_.clear();
  return Ok();
}

}  // namespace tavik::host
