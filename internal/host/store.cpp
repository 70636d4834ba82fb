/*
 * Keeps the blobs of each owner as plain files under root/owner: `blobs` holds current versions,
 * `retained` replaced and deleted ones, `tmp` uploads in progress. Put reserves space, copies the
 * body to a scratch file and renames it into place; overwriting and Delete move the old file to
 * `retained`, and Purge removes it once the grace period is over. Usage counts `blobs` and
 * `retained`, so a deletion frees no quota until Purge. Locks nest in one order: the owner's lock,
 * then diskMu_, then mu_, which guards the root and the owner table. Get, Stat and List take no
 * owner lock.
 */
#include "host/store.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/timefmt.h"

namespace tavik::host {

// Fixed values by which a caller tells the expected failures apart. They are mostly returned bare,
// but ErrBodyTooShort leaves Put wrapped as "write blob".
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

constexpr int kDirMode = 0750;
// The largest buffer that one upload or download holds, whatever the size of the blob.
constexpr int64_t kCopyBuffer = 256 << 10;
// Folder names on disk: with other names, the blobs already stored would no longer be found.
constexpr std::string_view kBlobs = "blobs", kRetained = "retained", kTmp = "tmp";

// A dot or dash is refused as the first character, which rules out hidden files and names that
// look like options. Path separators are not accepted at any position.
bool idChar(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') return true;
  return !first && (c == '.' || c == '-');
}

// Names that Windows reserves for devices, compared without regard to case: "com1" and "LPT9"
// match, "com0" and "com10" don't.
bool reservedDeviceName(std::string_view stem) {
  std::string up(stem);
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9';
}

Meta metaOf(std::string_view id, const FileInfo& fi) {
  // The modification time is that of the file itself; no separate record of it is kept.
  return Meta{std::string(id), fi.size, FromUnixNanos(fi.mtimeNs)};
}

// The names in `dir`, sorted; ENOENT as an error with that errno.
Result<std::vector<std::string>> readDirNames(const fs::path& dir) {
  TAVIK_ASSIGN(auto entries, ReadDir(dir));
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& e : entries) names.push_back(std::move(e.name));
  std::sort(names.begin(), names.end());
  return names;
}

// Reads `length` bytes at `offset` of `f` (length < 0: to the end) into `out`.
Status copyOut(const Context& ctx, const File& f, int64_t offset, int64_t length, const Writer& out) {
  // At least one byte, so that a length of 0 still gives a valid buffer, and at most 256 KiB.
  std::vector<uint8_t> buf(
      static_cast<size_t>(length < 0 ? kCopyBuffer : std::clamp<int64_t>(length, 1, kCopyBuffer)));
  int64_t done = 0;
  while (length < 0 || done < length) {
    if (ctx.Done()) return ctx.Err();
    size_t want = buf.size();
    if (length >= 0) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), length - done));
    TAVIK_ASSIGN(size_t n, f.ReadAt(std::span<uint8_t>(buf.data(), want), offset + done));
    if (n == 0) {
      if (length < 0) return Ok();
      // The caller has checked the range against the file's size, so an early end means that the
      // file got shorter in the meantime.
      return Fail(Errorf("unexpected end of file after {} of {} bytes", done, length));
    }
    TAVIK_TRY(out(std::span<const uint8_t>(buf.data(), n)));
    done += static_cast<int64_t>(n);
    if (n < want && length < 0) return Ok();  // ReadAt fills the buffer unless the file ends
  }
  return Ok();
}

// Parses the Unix nanoseconds at the start of a retained name.
std::optional<int64_t> retainedTime(std::string_view name) {
  // The first dash ends the number, since the ID may contain dashes too: "1500-del-a-b" gives
  // 1500. A name without a number in front gives nothing, and Purge then leaves the file alone.
  auto dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + dash, v);
  // The digits have to reach right up to the dash, so "15x-del-a" is refused and not read as 15.
  if (ec != std::errc() || p != name.data() + dash) return std::nullopt;
  return v;
}

}  // namespace

// An ID is used directly as a file name, so these rules keep it to a single path component that is
// valid on Windows as well. The limit of 200 leaves room for the prefix in `retained`: 19 digits
// and "-ovw-" make 224 characters, under the usual limit of 255.
bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  for (size_t i = 0; i < id.size(); i++) {
    if (!idChar(id[i], i == 0)) return false;
  }
  // Windows drops a dot at the end of a name, so "a." and "a" would be the same file there.
  if (id.back() == '.' || id.find("..") != std::string_view::npos) return false;
  // A device name stays reserved with an extension, so the part before the first dot is tested:
  // "con.txt" is refused because of "con".
  return !reservedDeviceName(id.substr(0, id.find('.')));
}

// Exactly 16 lowercase hex digits. Refusing capitals keeps two spellings of one ID from sharing a
// folder where the file system ignores case.
bool ValidOwnerID(std::string_view id) {
  return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Space kept free for the device's own use: 2% of the disk, but at least 1 GiB and at most 10 GiB.
// A disk of 20 GiB keeps 1, one of 100 GiB keeps 2, one of 1000 GiB keeps 10.
int64_t DiskSpace::Reserve() const {
  constexpr int64_t kMin = int64_t{1} << 30, kMax = int64_t{10} << 30;
  return std::clamp(total / 50, kMin, kMax);
}

int64_t DiskSpace::Usable() const { return std::max<int64_t>(0, free - Reserve()); }

// Measured on the usable space, not the free space: a 100 GiB disk counts as low once less than 2
// GiB and 64 MiB are free.
bool DiskSpace::Low() const { return Usable() < (int64_t{64} << 20); }

// The hosting folder may not exist yet, so this climbs to the nearest parent that does: with only
// /data present, /data/Tavik is measured at /data. An error other than "not found" ends the climb.
Result<DiskSpace> MeasureDisk(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path.empty() ? fs::path(".") : path, ec);
  if (ec) p = path;
  p = p.lexically_normal();
  for (;;) {
    auto st = tavik::Stat(p);
    if (st) break;
    if (!IsNotExist(st.error())) return Fail(Wrap(st.error(), "disk space"));
    fs::path parent = p.parent_path();
    // The parent of a file system root is the root itself, so without this test the loop would not
    // end.
    if (parent == p || parent.empty()) return Fail(Wrap(st.error(), "disk space"));
    p = parent;
  }
  auto v = Space(p);
  if (!v) return Fail(Wrap(v.error(), "disk space"));
  // The system reports unsigned sizes; capping them first keeps a huge value from turning negative
  // in the signed fields.
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return host::DiskSpace{.free = static_cast<int64_t>(std::min(v->available, kMax)),
                         .total = static_cast<int64_t>(std::min(v->capacity, kMax))};
}

// ---------------------------------------------------------------------------

Store::Store(fs::path root, Duration grace, std::shared_ptr<Clock> clock)
    : grace_(grace),
      clock_(clock ? std::move(clock) : SystemClock::Shared()),
      space_(MeasureDisk),
      root_(root.lexically_normal()) {}

// Gives the state and the folder under one lock, so that both belong to the same root. The shared
// pointer keeps the state alive for a running call even after SetRoot has cleared the table.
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

// The caller holds diskMu_, which guards space_. Root() takes mu_ for a moment inside it.
Result<host::DiskSpace> Store::measure() const { return space_(Root()); }

Result<host::DiskSpace> Store::DiskSpace(const Context&) const {
  std::lock_guard lk(diskMu_);
  return measure();
}

// Runs under the owner's lock and can be repeated. It creates what is missing and keeps an
// existing manifest, so "created" stays the time of first use.
Status Store::ensureDirs(const fs::path& dir, std::string_view owner) {
  for (auto sub : {kBlobs, kRetained, kTmp}) {
    TAVIK_TRY_WRAP(MakeDirs(dir / sub, kDirMode), "create owner dir");
  }
  fs::path manifest = dir / "manifest.json";
  if (Lstat(manifest)) return Ok();
  nlohmann::ordered_json j;
  j["format"] = "tavik-host-v1";
  j["owner"] = owner;
  j["created"] = FormatRFC3339Nano(clock_->Now());
  // The check above accepts whatever file is there, so a half-written manifest would stay for
  // good; hence the atomic write.
  TAVIK_TRY_WRAP(WriteFileAtomic(manifest, j.dump(2), {.mode = 0600}), "write manifest");
  return Ok();
}

// The caller holds the owner's lock. A negative usage means unknown: the folders are then scanned
// once, and Put keeps the sum up to date until Purge resets it. Scratch files are left out because
// Put counts them as reserved.
Result<int64_t> Store::usageLocked(OwnerState& st, const fs::path& dir) {
  if (st.usage >= 0) return st.usage;
  int64_t sum = 0;
  for (auto sub : {kBlobs, kRetained}) {
    fs::path d = dir / sub;
    auto names = readDirNames(d);
    if (!names) {
      // A folder that doesn't exist counts as empty, so an owner who has stored nothing has a
      // usage of 0.
      if (IsNotExist(names.error())) continue;
      return Fail(Wrap(names.error(), fmt::format("read {}", sub)));
    }
    for (const auto& n : *names) {
      auto fi = Lstat(d / n);
      if (!fi) return Fail(Wrap(fi.error(), fmt::format("stat {}", n)));
      sum += fi->size;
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
  if (auto st = Lstat(from); !st) {
    if (IsNotExist(st.error())) return false;
    return Fail(st.error());
  }
  for (int64_t t = nowNs;; t++) {
    auto moved = RenameNoReplace(from, retainedDir / fmt::format("{}-{}-{}", t, reason, id));
    if (moved) return true;
    // Only a taken name leads to another try: with 100 in use, 101 is next. Other errors end the
    // loop, which would otherwise run on.
    if (ErrnoOf(moved.error()) != EEXIST) return Fail(moved.error());
  }
}

bool present(const fs::path& p) { return static_cast<bool>(Lstat(p)); }

}  // namespace

// Works in three steps: reserve under the owner's lock, copy the body without it, commit under it
// again. A slow upload thus doesn't hold up the owner's other calls.
Result<Meta> Store::Put(const Context& ctx, std::string_view owner, std::string_view id, const Reader& body,
                        int64_t length, int64_t quota, PutOptions opts) {
  if (!ValidOwnerID(owner)) return Fail(ErrInvalidOwnerID);
  if (!ValidID(id)) return Fail(ErrInvalidBlobID);
  // The cast turns a negative length into a huge number, so one comparison refuses both negative
  // and oversized uploads.
  if (static_cast<uint64_t>(length) > static_cast<uint64_t>(kMaxBlobSize)) return Fail(ErrBlobTooLarge);
  auto [st, dir] = this->owner(owner);
  const fs::path blobPath = dir / kBlobs / std::string(id);

  // Reserve the space under the owner's lock (then the disk lock).
  {
    std::lock_guard lk(st->mu);
    TAVIK_TRY(ensureDirs(dir, owner));
    TAVIK_ASSIGN(int64_t usage, usageLocked(*st, dir));
    // An early answer that saves the transfer. It is not final, since another upload may finish
    // during the copy, so the commit below checks again.
    if (opts.doNotRecreate && present(blobPath)) return Fail(ErrBlobExists);
    // Uploads in progress count too: with 6 bytes used, 3 reserved and a quota of 10, an upload of
    // 2 is refused. Overwriting needs the full new length, because the old version goes on
    // counting in `retained`.
    if (usage + st->reserved + length > quota) return Fail(ErrQuotaExceeded);
    {
      std::lock_guard dl(diskMu_);
      auto space = measure();
      // inflight_ holds the reservations of all owners together. When the disk can't be measured,
      // the upload goes ahead.
      if (space && length > space->Usable() - inflight_.load()) return Fail(ErrHostDiskFull);
      // Added before diskMu_ is released, so that two owners can't both be promised the same free
      // space.
      inflight_ += length;
    }
    st->reserved += length;
  }
  // From here on the reservation is released exactly once and the scratch
  // file removed on every way out.
  bool released = false;
  // Has to run with the owner's lock held, because it changes `reserved`. The flag makes a second
  // call harmless.
  auto releaseLocked = [&, st = st] {
    if (released) return;
    released = true;
    st->reserved -= length;
    inflight_ -= length;
  };
  fs::path tmp;
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    // Once the commit step has released the reservation, this skips the lock. Before that, an
    // early return holds no owner lock, so taking it here can't deadlock.
    if (!released) {
      std::lock_guard lk(st->mu);
      releaseLocked();
    }
    if (!tmp.empty()) Remove(tmp).IgnoreError();  // a failed upload leaves nothing
  }};

  // The random name keeps parallel uploads of the same ID apart, and the exclusive open refuses a
  // file that already exists.
  fs::path candidate = dir / kTmp / ("put-" + HexEncode(RandomBytes(8)));
  auto file = File::Open(candidate, OpenFlags::kWrite | OpenFlags::kCreate | OpenFlags::kExclusive, 0600);
  if (!file) return Fail(Wrap(file.error(), "create temp"));
  // Set only after the open succeeded, so Cleanup doesn't remove a file that this call did not
  // create.
  tmp = candidate;
  {
    std::vector<uint8_t> buf(static_cast<size_t>(std::clamp<int64_t>(length, 1, kCopyBuffer)));
    int64_t done = 0;
    Status copy;
    while (done < length) {
      if (ctx.Done()) {
        copy = ctx.Err();
        break;
      }
      // The body comes a TLS record (16 KiB) at a time: the buffer is filled
      // before it is written, so a blob costs a write per 256 KiB, not per record.
      const size_t want =
          static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), length - done));
      size_t got = 0;
      while (got < want) {
        auto n = body(std::span<uint8_t>(buf.data() + got, want - got));
        if (!n) {
          copy = Fail(n.error());
          break;
        }
        if (*n == 0) break;
        got += *n;
      }
      if (got > 0 && copy) copy = file->Write(std::span<const uint8_t>(buf.data(), got));
      // A buffer that isn't full means that the body ended. `done` is not advanced then: with 1
      // byte of 100 received it stays 0, and the check after the loop reports the body as too
      // short.
      if (!copy || got < want) break;
      done += static_cast<int64_t>(got);
    }
    if (copy && done < length) copy = Fail(ErrBodyTooShort);
    // The data goes to disk before the rename, or a crash could leave the blob's name on
    // incomplete content.
    if (copy) copy = file->DataSync();
    Status closed = file->Close();
    // The file is closed in every case, but a close error counts only if no earlier step failed,
    // so the first cause is the one reported.
    if (copy && !closed) copy = closed;
    if (!copy) return Fail(Wrap(copy.error(), "write blob"));
  }

  std::lock_guard lk(st->mu);
  // The reservation ends and the usage grows under the same lock, so another upload can't see
  // these bytes counted twice.
  releaseLocked();
  if (present(blobPath)) {
    if (opts.doNotRecreate) return Fail(ErrBlobExists);  // a racing upload won
    auto moved = retain(blobPath, dir / kRetained, UnixNanos(clock_->Now()), "ovw", id);
    if (!moved) return Fail(Wrap(moved.error(), "retain previous version"));
  }
  TAVIK_TRY_WRAP(Rename(tmp, blobPath), "store blob");
  // The scratch file now has the blob's name, so Cleanup has nothing left to remove.
  tmp.clear();
  // The rename is durable once the folder is synced; a failure here leaves
  // the blob in place but not promised to survive a crash.
  if (auto s = SyncDir(dir / kBlobs); !s) return Fail(Wrap(s.error(), "store blob"));
  // Only the new length is added, because a replaced version moved to `retained` and still counts:
  // 5 bytes written over 5 make 10. An unknown usage stays unknown.
  if (st->usage >= 0) st->usage += length;
  TAVIK_ASSIGN_WRAP(auto fi, tavik::Stat(blobPath), "stat blob");
  return metaOf(id, fi);
}

// A negative length means the whole blob, and the offset is then ignored. Otherwise the range has
// to lie fully within the file; it is not shortened to fit.
Status Store::Get(const Context& ctx, std::string_view owner, std::string_view id, int64_t offset,
                  int64_t length, const Writer& out) {
  if (!ValidOwnerID(owner)) return Fail(ErrInvalidOwnerID);
  if (!ValidID(id)) return Fail(ErrInvalidBlobID);
  fs::path p = Root() / std::string(owner) / kBlobs / std::string(id);
  auto f = File::Open(p, OpenFlags::kRead);
  if (!f) {
    if (IsNotExist(f.error())) return Fail(ErrBlobNotFound);
    return Fail(Wrap(f.error(), "open blob"));
  }
  if (length < 0) {
    TAVIK_TRY_WRAP(copyOut(ctx, *f, 0, -1, out), "read blob");
    return Ok();
  }
  TAVIK_ASSIGN_WRAP(auto fi, f->Stat(), "stat blob");
  // Compared by subtraction, since offset + length could overflow. With a size of 12 and offset 5,
  // 7 bytes are left, so a length of 10 is refused.
  if (offset < 0 || offset > fi.size || length > fi.size - offset) return Fail(ErrInvalidRange);
  TAVIK_TRY_WRAP(copyOut(ctx, *f, offset, length, out), "read blob");
  return Ok();
}

Result<Meta> Store::Stat(const Context&, std::string_view owner, std::string_view id) {
  if (!ValidOwnerID(owner)) return Fail(ErrInvalidOwnerID);
  if (!ValidID(id)) return Fail(ErrInvalidBlobID);
  fs::path p = Root() / std::string(owner) / kBlobs / std::string(id);
  auto fi = tavik::Stat(p);
  if (!fi) {
    if (IsNotExist(fi.error())) return Fail(ErrBlobNotFound);
    return Fail(Wrap(fi.error(), "stat blob"));
  }
  return metaOf(id, *fi);
}

Status Store::List(const Context& ctx, std::string_view owner, std::string_view prefix, const ListFunc& fn) {
  if (!ValidOwnerID(owner)) return Fail(ErrInvalidOwnerID);
  fs::path dir = Root() / std::string(owner) / kBlobs;
  auto names = readDirNames(dir);
  if (!names) {
    // An owner without a folder has no blobs, which is an empty list and not an error.
    if (IsNotExist(names.error())) return Ok();
    return Fail(Wrap(names.error(), "list blobs"));
  }
  for (const auto& n : *names) {
    // Files whose names are not valid IDs are skipped, since Get and Stat would refuse to serve
    // them.
    if (!n.starts_with(prefix) || !ValidID(n)) continue;
    if (ctx.Done()) return ctx.Err();
    auto fi = tavik::Stat(dir / n);
    if (!fi) {
      // The folder is read without the owner's lock, so a blob may be deleted between reading its
      // name and this call.
      if (IsNotExist(fi.error())) continue;
      return Fail(Wrap(fi.error(), fmt::format("stat {}", n)));
    }
    TAVIK_TRY(fn(metaOf(n, *fi)));
  }
  return Ok();
}

Status Store::Delete(const Context&, std::string_view owner, std::string_view id) {
  if (!ValidOwnerID(owner)) return Fail(ErrInvalidOwnerID);
  if (!ValidID(id)) return Fail(ErrInvalidBlobID);
  auto [st, dir] = this->owner(owner);
  std::lock_guard lk(st->mu);
  // The move below needs the `retained` folder to exist, even for an owner who has not uploaded
  // yet.
  TAVIK_TRY(ensureDirs(dir, owner));
  auto moved = retain(dir / kBlobs / std::string(id), dir / kRetained, UnixNanos(clock_->Now()), "del", id);
  // A missing blob is success, so a deletion can be repeated. The usage stays the same, as the
  // file only moves between two counted folders.
  if (!moved) return Fail(Wrap(moved.error(), "retain deleted blob"));
  return Ok();
}

// Hashes the nonce and then the whole blob in pieces, so memory use doesn't grow with the blob. A
// fresh nonce keeps the peer from answering with a hash it stored earlier. The ID is checked by
// Get.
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

// Holds the owner's lock throughout, so an upload can't reserve or commit meanwhile. Returns how
// many retained files went, even when an error or a cancelled context stops it halfway.
std::pair<int, Status> Store::Purge(const Context& ctx, std::string_view owner) {
  if (!ValidOwnerID(owner)) return {0, Fail(ErrInvalidOwnerID)};
  auto [st, dir] = this->owner(owner);
  std::lock_guard lk(st->mu);
  const Time now = clock_->Now();

  // Scratch files of uploads a crash left behind.
  if (auto names = readDirNames(dir / kTmp)) {
    for (const auto& n : *names) {
      fs::path p = dir / kTmp / n;
      auto fi = Lstat(p);
      if (!fi || fi->type == FileType::kDirectory) continue;
      // An upload still receiving data keeps its file's time fresh, so the age separates it from
      // an abandoned one.
      if (now - FromUnixNanos(fi->mtimeNs) > kStaleUploadAge)
        Remove(p).IgnoreError();  // failures are ignored
    }
  }

  auto names = readDirNames(dir / kRetained);
  if (!names) {
    if (IsNotExist(names.error())) return {0, Ok()};
    return {0, Fail(Wrap(names.error(), "list retained"))};
  }
  // Compared with the time in the file's name, which is when it was replaced or deleted. The
  // file's own time is that of the upload, and the grace period would start too early.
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
    if (auto rm = Remove(dir / kRetained / n); !rm && !IsNotExist(rm.error())) {
      result = Fail(Wrap(rm.error(), fmt::format("purge {}", n)));
      break;
    }
    removed++;
  }
  // The removed sizes were not added up, so the usage becomes unknown and the next call that needs
  // it scans the folders again.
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
    // Other files and folders under the root are passed over, so they don't count as owners or
    // block SetRoot.
    if (!ValidOwnerID(n)) continue;
    if (auto fi = tavik::Stat(root / n); fi && fi->type == FileType::kDirectory) out.push_back(n);
  }
  return out;
}

Status Store::SetRoot(const Context& ctx, const fs::path& root) {
  TAVIK_ASSIGN(auto owners, Owners(ctx));
  for (const auto& o : owners) {
    auto u = Usage(ctx, o);
    // Retained files count as data too, so the location can't change until they are purged. A
    // usage that can't be read also refuses the change, as the folder may not be empty.
    if (!u || *u > 0) return Fail(ErrLocationInUse);
  }
  fs::path clean = root.lexically_normal();
  // Done before the switch, so that a failure leaves the old root in use.
  TAVIK_TRY_WRAP(MakeDirs(clean, kDirMode), "create hosting location");
  std::lock_guard lk(mu_);
  root_ = clean;
  // The cached usage figures describe folders under the old root and would be wrong for the new
  // one.
  owners_.clear();
  return Ok();
}

}  // namespace tavik::host
