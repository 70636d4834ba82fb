// The local half of a shared folder: marker, index and scan, excludes, trash,
// conflict names and the state files.
#include "share/folder.h"

#include <algorithm>
#include <array>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"
#include "base/timefmt.h"
#include "share/internal.h"

namespace tavik::share {

const Error ErrFolderMissing = Error::Sentinel("folder is missing or not this shared folder");
const Error ErrOtherShare = Error::Sentinel("folder already belongs to another shared folder");
const Error ErrNotExist = Error::Sentinel("file does not exist");
const Error ErrIndexTooLarge = Error::Sentinel("index of the member is too large");
const Error ErrChangedDuringSync = Error::Sentinel("file changed during the sync");
const Error ErrMemberUnreachable = Error::Sentinel("member not reachable");
const Error ErrMismatch = Error::Sentinel("received file does not match the index");

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kMarkerFormat = "tavik-share-v1";
constexpr std::string_view kMarkerPath = ".tavik/share.json";
// In nanoseconds, to compare with Entry::mtime. The int64_t{180} comes first so that the whole
// product, about 1.56e16, is computed in 64 bits; in a 32-bit int it would overflow.
constexpr int64_t kTombstoneLife = int64_t{180} * 24 * 3600 * 1000000000;
constexpr auto kTrashLife = std::chrono::hours(24 * 30);

// Windows treats these device names as reserved with an extension too, so only the part before the
// first dot counts: "con.tar.gz" is refused, while "com0" and "com10" pass.
bool reservedName(std::string_view el) {
  std::string base = AsciiLower(el.substr(0, el.find('.')));
  if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
  if (base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '1' &&
      base[3] <= '9') {
    return true;
  }
  return false;
}

// Takes an unsigned char so that the bytes of multi-byte UTF-8 characters, 128 and up, do not turn
// negative and fall under the control-character test. The slash is absent because ValidPath has
// already split at it.
bool badChar(unsigned char c) {
  if (c < 32 || c == 127) return true;
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '|':
    case '?':
    case '*':
    case '\\':
      return true;
    default:
      return false;
  }
}

// Lock files of office programs and the folder metadata of desktops. Only the scan leaves them
// out; ValidPath accepts such names.
bool ignoredName(std::string_view name) {
  if (name.starts_with("~$") || name.starts_with(".~lock.")) return true;
  std::string l = AsciiLower(name);
  return l == "thumbs.db" || l == "desktop.ini" || l == ".ds_store";
}

// Reads a small file through the root (at most `max` bytes).
Result<std::string> readSmall(Root& r, std::string_view rel, size_t max) {
  TAVIK_ASSIGN(auto f, r.Open(rel));
  std::string out;
  std::array<uint8_t, 4096> buf;
  for (;;) {
    TAVIK_ASSIGN(size_t n, f->Read(buf));
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
    // Checked after each chunk, so a file of exactly `max` bytes passes and at most one buffer
    // more than that is held in memory.
    if (out.size() > max) return Fail("file too large");
  }
  return out;
}

// Writes a file through the root under a temporary name and renames it over
// the target.
Status writeIn(Root& r, const std::string& rel, std::string_view data, int mode) {
  std::string tmp = rel + ".tmp";
  TAVIK_ASSIGN(auto f, r.Create(tmp, mode));
  auto st = f->Write(AsBytes(data));
  if (st) st = f->Close();
  if (st) st = r.Rename(tmp, rel, false);
  if (!st) r.RemoveAll(tmp).IgnoreError();  // the first failure is the one to report
  return st;
}

// Tells two failures apart: no value when the marker cannot be read or is not a JSON object, an
// empty string when it is an object without a text id. Init writes a marker in both cases, while
// root() accepts only a value equal to its own id.
std::optional<std::string> markerID(Root& r) {
  auto text = readSmall(r, kMarkerPath, 64 * 1024);
  if (!text) return std::nullopt;
  try {
    auto j = json::parse(*text);
    if (!j.is_object()) return std::nullopt;
    auto it = j.find("id");
    if (it == j.end() || !it->is_string()) return std::string();
    return it->get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::tm utcTm(Time t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  return tm;
}

// UTC, so the name does not depend on the device's time zone and parseTrashStamp can reverse it:
// 2024-03-05 07:08:09 becomes "20240305-070809", 15 characters with the dash at index 8.
std::string trashStamp(Time t) {
  std::tm tm = utcTm(t);
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The time of a trash folder's name, or nothing for any other name.
std::optional<Time> parseTrashStamp(std::string_view s) {
  if (s.size() != 15 || s[8] != '-') return std::nullopt;
  for (size_t i = 0; i < s.size(); i++) {
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; i++) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(9, 2);
  tm.tm_min = num(11, 2);
  tm.tm_sec = num(13, 2);
  // timegm normalises impossible dates instead of refusing them: "20240230-120000" comes back as 1
  // March. Comparing with the fields as they were read rejects such names, so PurgeTrash leaves
  // these folders alone.
  std::tm want = tm;
  std::time_t secs = ::timegm(&tm);
  if (tm.tm_year != want.tm_year || tm.tm_mon != want.tm_mon || tm.tm_mday != want.tm_mday ||
      tm.tm_hour != want.tm_hour || tm.tm_min != want.tm_min || tm.tm_sec != want.tm_sec) {
    return std::nullopt;
  }
  return std::chrono::system_clock::from_time_t(secs);
}

// Splits the last element's extension off: "a/b.tar.gz" -> "a/b.tar", ".gz".
std::pair<std::string_view, std::string_view> splitExt(std::string_view rel) {
  size_t slash = rel.rfind('/');
  size_t dot = rel.rfind('.');
  // A dot before the last slash belongs to a folder, not to the file. Trash targets depend on
  // this, as they start with ".tavik/": without the check, a file "notes" in there would be split
  // inside the folder name.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {rel, {}};
  return {rel.substr(0, dot), rel.substr(dot)};
}

std::string encodeIndex(const Index& idx, Time scannedAt) {
  std::string out;
  // A rough guess of 160 bytes per entry that spares most reallocations; the string still grows if
  // paths are longer.
  out.reserve(64 + idx.entries.size() * 160);
  out += "{\"scannedAt\":";
  AppendJSONString(out, FormatRFC3339Nano(scannedAt));
  out += ",\"entries\":[";
  bool first = true;
  for (const auto& [p, e] : idx.entries) {
    if (!first) out += ',';
    first = false;
    detail::AppendEntryJSON(out, e);
  }
  out += "]}\n";
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Index and paths

std::vector<Entry> Index::List() const {
  // Tombstones are included, so a caller that wants only existing files has to test `deleted`.
  std::vector<Entry> out;
  out.reserve(entries.size());
  for (const auto& [p, e] : entries) out.push_back(e);
  return out;
}

int64_t Index::Used() const {
  int64_t n = 0;
  for (const auto& [p, e] : entries) {
    if (!e.deleted) n += e.size;
  }
  return n;
}

// Accepts only relative paths that can exist on every platform, Windows included, and that stay
// inside the folder. An empty element is refused, which covers "/a", "a//b" and "a/" alike.
bool ValidPath(std::string_view rel) {
  if (rel.empty() || rel == "." || rel.size() > 1024 || !ValidUtf8(rel)) return false;
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string_view el =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (el.empty() || el == "." || el == "..") return false;
    // Windows drops trailing dots and spaces, so "a." and "a" would name the same file there.
    if (el.back() == ' ' || el.back() == '.') return false;
    // Only the first element is compared, as the folder's own data lies directly under the root;
    // the lower-casing also covers ".Tavik" on a file system that ignores case.
    if (first && AsciiLower(el) == ".tavik") return false;
    for (unsigned char c : el) {
      if (badChar(c)) return false;
    }
    if (reservedName(el)) return false;
    if (slash == std::string_view::npos) return true;
    first = false;
    start = slash + 1;
  }
}

// Adds up existing files by their first path element: "docs/a/b.txt" counts towards "docs". Files
// directly in the root belong to no subfolder and are skipped.
std::map<std::string, SubFolder> Summarize(const std::map<std::string, Entry>& entries) {
  std::map<std::string, SubFolder> out;
  for (const auto& [p, e] : entries) {
    if (e.deleted) continue;
    size_t slash = p.find('/');
    if (slash == std::string::npos) continue;
    std::string top = p.substr(0, slash);
    auto& sf = out[top];
    sf.path = top;
    sf.files++;
    sf.bytes += e.size;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Init and the confined root

Status Init(std::string_view shareID, const std::filesystem::path& dir) {
  TAVIK_TRY_WRAP(MakeDirs(dir, 0700), "create shared folder");
  auto r = OpenRoot(dir);
  if (!r) return Fail(Wrap(r.error(), "create shared folder"));
  TAVIK_TRY_WRAP((*r)->MkdirAll(".tavik", 0700), "create shared folder");
  // Only a marker with another, non-empty id stops Init. With the same id the marker is written
  // again, so Init can be repeated on one folder.
  if (auto id = markerID(**r); id && !id->empty() && *id != shareID) return Fail(ErrOtherShare);
  json m = {{"format", kMarkerFormat}, {"id", shareID}};
  TAVIK_TRY_WRAP(writeIn(**r, std::string(kMarkerPath), m.dump(), 0600), "write share marker");
  return Ok();
}

Folder::Folder(std::string id, std::filesystem::path dir, std::filesystem::path stateDir,
               std::shared_ptr<Clock> clock)
    : id_(std::move(id)), dir_(std::move(dir)), stateDir_(std::move(stateDir)), clock_(std::move(clock)) {}

int64_t Folder::nowNanos() const { return UnixNanos(clock_->Now()); }

// Opens the folder anew for each operation and checks its marker. An unmounted disk often leaves
// an empty directory behind; without this check a scan of it would record each known file as
// deleted. Any failure to open is reported as ErrFolderMissing.
Result<std::unique_ptr<Root>> Folder::root() const {
  auto r = OpenRoot(dir_);
  if (!r) return Fail(ErrFolderMissing);
  auto id = markerID(**r);
  if (!id || *id != id_) return Fail(ErrFolderMissing);
  return r;
}

// ---------------------------------------------------------------------------
// Stored index

std::shared_ptr<const Folder::StoredIndex> Folder::loadIndex() const {
  // Held while the file is read, so concurrent first callers load it once. The result is a
  // snapshot: saveIndex and SetExcludes put a new object in place of stored_ and leave the old one
  // unchanged, so a holder can go on reading it without the lock.
  std::lock_guard lk(cacheMu_);
  if (stored_) return stored_;
  auto s = std::make_shared<StoredIndex>();
  auto text = ReadFile(stateDir_ / "index.json");
  if (text) {
    std::string scannedAt;
    size_t pos = 0;
    Index idx;
    auto st = detail::DecodeIndex(
        [&](std::span<uint8_t> buf) -> Result<size_t> {
          size_t n = std::min(buf.size(), text->size() - pos);
          std::copy_n(text->data() + pos, n, buf.data());
          pos += n;
          return n;
        },
        static_cast<int64_t>(text->size()), &scannedAt,
        [&](Entry&& e) -> Status {
          // The key is copied first because the entry, path included, is moved in the same call.
          std::string p = e.path;
          idx.entries.insert_or_assign(std::move(p), std::move(e));
          return Ok();
        });
    // Entries are taken over only if the whole file decoded, so a damaged file counts as no index
    // rather than half of one. If only the time is unusable, the entries still serve the next scan
    // for hashes and tombstones, but `zero` is not cleared and Fresh does not take the index as
    // current.
    if (st) {
      s->idx = std::move(idx);
      if (auto t = ParseRFC3339(scannedAt); t && *t != Time{}) {
        s->scannedAt = *t;
        s->zero = false;
      }
    }
  }
  stored_ = s;
  return stored_;
}

Status Folder::saveIndex(Index idx) {
  Time now = clock_->Now();
  // The file goes first: if writing fails, the cached index stays as it was and memory does not
  // run ahead of the disk.
  TAVIK_TRY(detail::WriteStateFile(stateDir_ / "index.json", encodeIndex(idx, now)));
  auto s = std::make_shared<StoredIndex>();
  s->idx = std::move(idx);
  s->scannedAt = now;
  s->zero = false;
  std::lock_guard lk(cacheMu_);
  stored_ = std::move(s);
  return Ok();
}

Index Folder::Stored() const { return loadIndex()->idx; }

// ---------------------------------------------------------------------------
// Scan

namespace {

// One pass over the folder that fills `next` with what is there now, using `prev` to avoid hashing
// unchanged files. It holds references only, so scan must keep all of them alive until walk
// returns. Writing tombstones is left to scan, which compares both indexes afterwards.
struct Walker {
  const Context& ctx;
  Root& root;
  const Index& prev;
  Index& next;
  const std::function<bool(std::string_view)>& excluded;

  // Keeps what the previous index knew of `path` and below it: used where the
  // disk cannot tell (an unreadable folder), so a passing error never looks
  // like a deletion to the members.
  void keepPrevious(const std::string& path) {
    if (auto it = prev.entries.find(path); it != prev.entries.end()) next.entries.insert(*it);
    // The slash keeps siblings out: for "a" the range starts at "a/", so "a.txt" and "ab/c" are
    // not touched. The entry of the path itself needs its own lookup, because names such as
    // "a.txt" sort between "a" and "a/".
    std::string prefix = path + "/";
    for (auto it = prev.entries.lower_bound(prefix);
         it != prev.entries.end() && it->first.starts_with(prefix); ++it) {
      next.entries.insert(*it);
    }
  }

  Status walk() {
    return Walk(
        ctx, [&](const std::string& dir) { return root.ReadDir(dir); },
        [&](const std::string& path, const DirEntry& de) { return visit(path, de); },
        [&](const std::string& dir, const Error& err) {
          // A folder that vanished during the walk is a real deletion, so its entries are not kept
          // and scan turns them into tombstones.
          if (!IsNotExist(err)) keepPrevious(dir);
          return Ok();
        });
  }

  Result<WalkStep> visit(const std::string& path, const DirEntry& de) {
    if (!de.info) {
      if (!IsNotExist(de.info.error())) keepPrevious(path);
      return WalkStep::kSkipDir;
    }
    if (de.info->type == FileType::kDirectory) {
      bool top = path.find('/') == std::string::npos;
      if (top && AsciiLower(de.name) == ".tavik") return WalkStep::kSkipDir;
      // Not descending into an excluded or invalid folder also saves hashing everything below it.
      if (!ValidPath(path) || excluded(path)) return WalkStep::kSkipDir;
    } else if (de.info->type == FileType::kRegular) {
      if (!ignoredName(de.name) && ValidPath(path) && !excluded(path)) file(path, *de.info);
    }
    return WalkStep::kContinue;
  }

  void file(const std::string& path, const FileInfo& fi) {
    Entry e{path, fi.size, fi.mtimeNs, {}, false};
    auto old = prev.entries.find(path);
    const Entry* was = old == prev.entries.end() ? nullptr : &old->second;
    // Same size and mtime count as unchanged and the stored hash is reused, which spares reading
    // the file. A tombstone does not qualify, so a file that came back is hashed again.
    if (was && !was->deleted && was->size == fi.size && was->mtime == fi.mtimeNs) {
      e.hash = was->hash;
    } else {
      auto h = hashFile(path);
      if (!h) {
        // A file that cannot be read keeps its previous entry, so it does not look deleted. A new
        // one is left out and tried again by the next scan.
        if (was) next.entries.insert(*old);
        return;
      }
      e.hash = std::move(*h);
    }
    next.entries.emplace(path, std::move(e));
  }

  Result<std::string> hashFile(const std::string& path) {
    TAVIK_ASSIGN(auto f, root.Open(path));
    return detail::HashStream(ctx, [&](std::span<uint8_t> b) { return f->Read(b); });
  }
};

}  // namespace

// The caller must hold mu_. Nothing is saved until the walk has succeeded, so a cancelled or
// failed scan leaves the previous index in force.
Result<Index> Folder::scan(const Context& ctx) {
  TAVIK_ASSIGN(auto r, root());
  auto prev = loadIndex();
  Index next;
  // A named object, because Walker stores a reference to it and a temporary would be gone before
  // walk runs.
  std::function<bool(std::string_view)> ex = [this](std::string_view p) { return excluded(p); };
  Walker w{ctx, *r, prev->idx, next, ex};
  if (auto st = w.walk(); !st) return Fail(Wrap(st.error(), "scan shared folder"));
  int64_t now = nowNanos();
  for (const auto& [p, e] : prev->idx.entries) {
    // Excluded paths are dropped without a tombstone: leaving a folder out must not tell the
    // members that its files were deleted.
    if (next.entries.contains(p) || excluded(p)) continue;
    if (e.deleted) {
      // The mtime of a tombstone is the time the deletion was noticed, set below, so its age runs
      // from there. After 180 days the entry is dropped for good.
      if (now - e.mtime < kTombstoneLife) next.entries.emplace(p, e);
    } else {
      next.entries.emplace(p, Entry{p, 0, now, {}, true});
    }
  }
  Index out = next;
  TAVIK_TRY(saveIndex(std::move(next)));
  return out;
}

Result<Index> Folder::Scan(const Context& ctx) {
  std::lock_guard lk(mu_);
  return scan(ctx);
}

Result<Index> Folder::Fresh(const Context& ctx, Duration maxAge) {
  std::unique_lock lk(mu_, std::defer_lock);
  if (!lk.try_lock_for(busyWait_)) {
    // A long synchronisation holds the folder (it may itself be waiting for
    // this member's index): answer what its scan stored.
    TAVIK_TRY(root());
    auto s = loadIndex();
    // Here maxAge is ignored: an older index is better than keeping the member waiting. Only when
    // there is no stored index does the call block until the folder is free.
    if (!s->zero) return s->idx;
    lk.lock();
  }
  TAVIK_TRY(root());
  // Loaded after the lock is held, since the previous holder may just have saved a newer index
  // that makes another scan needless.
  auto s = loadIndex();
  if (!s->zero && clock_->Now() - s->scannedAt < maxAge) return s->idx;
  return scan(ctx);
}

Result<std::pair<Index, std::map<std::string, std::string>>> Folder::FreshFor(const Context& ctx,
                                                                              Duration maxAge,
                                                                              std::string_view memberID) {
  std::unique_lock lk(mu_, std::defer_lock);
  if (!lk.try_lock_for(busyWait_)) {
    TAVIK_TRY(root());
    // The running synchronisation writes its index and base under stateMu_.
    std::lock_guard st(stateMu_);
    // Index and agreed state are read under one lock so that they belong together; an index from
    // before a step paired with a base from after it would mislead the member's decision.
    auto s = loadIndex();
    if (!s->zero) return std::pair{s->idx, Agreed(memberID)};
  }
  // By now stateMu_ has been released at the end of the block above. Waiting for mu_ while still
  // holding it could deadlock with the running synchronisation, which holds mu_ and needs stateMu_
  // to write its results.
  if (!lk.owns_lock()) lk.lock();
  TAVIK_TRY(root());
  auto s = loadIndex();
  if (!s->zero && clock_->Now() - s->scannedAt < maxAge) return std::pair{s->idx, Agreed(memberID)};
  TAVIK_ASSIGN(auto idx, scan(ctx));
  return std::pair{std::move(idx), Agreed(memberID)};
}

// ---------------------------------------------------------------------------
// Excludes

bool Folder::excluded(std::string_view rel) const {
  // Matches whole path elements: "docs" covers "docs" and "docs/a" but not "docs2". Takes no lock
  // itself; the caller holds mu_ or exMu_. Either is enough for reading, because SetExcludes
  // changes the list while holding both.
  for (const auto& ex : excludes_) {
    if (rel.size() >= ex.size() && rel.starts_with(ex) &&
        (rel.size() == ex.size() || rel[ex.size()] == '/')) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> Folder::Excludes() const {
  std::lock_guard lk(exMu_);
  return excludes_;
}

// Replaces the whole list. Every item is trimmed ("/docs/" becomes "docs") and checked before
// anything changes, so one invalid item leaves the old list in force; an item of slashes only
// becomes empty and is refused.
Status Folder::SetExcludes(std::vector<std::string> list, bool prune) {
  std::lock_guard lk(mu_);
  for (auto& item : list) {
    size_t a = item.find_first_not_of('/');
    size_t b = item.find_last_not_of('/');
    item = a == std::string::npos ? std::string() : item.substr(a, b - a + 1);
    if (!ValidPath(item)) return Fail(Errorf("invalid folder to leave out: {}", Quote(item)));
  }
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  {
    std::lock_guard ek(exMu_);
    excludes_ = std::move(list);
  }
  // Pruning also forgets the agreed state of the excluded paths. Suppose a file "a" was removed
  // here and its folder is included again later: with base "a" Decide returns kWait, as if the
  // user had deleted it, but with no base it returns kTake and the file is fetched again.
  if (!prune) return Ok();

  auto s = loadIndex();
  if (!s->zero) {
    Index idx = s->idx;
    std::erase_if(idx.entries, [&](const auto& kv) { return excluded(kv.first); });
    if (idx.entries.size() != s->idx.entries.size()) {
      std::string text = encodeIndex(idx, s->scannedAt);
      TAVIK_TRY(detail::WriteStateFile(stateDir_ / "index.json", text));
      auto ns = std::make_shared<StoredIndex>();
      ns->idx = std::move(idx);
      // The old scan time is kept, as pruning looks at no files and must not make the index appear
      // fresher.
      ns->scannedAt = s->scannedAt;
      ns->zero = false;
      std::lock_guard ck(cacheMu_);
      stored_ = std::move(ns);
    }
  }
  auto stateFiles = ReadDir(stateDir_);
  for (const auto& de : stateFiles ? *stateFiles : std::vector<tavik::DirEntry>{}) {
    const std::string& name = de.name;
    // Must match the names built by basePath. Files that cannot be read or parsed are skipped;
    // only a failed write is reported.
    if (!name.starts_with("base-") || !name.ends_with(".json")) continue;
    auto text = ReadFile(stateDir_ / name);
    if (!text) continue;
    json j;
    try {
      j = json::parse(*text);
    } catch (const std::exception&) {
      continue;
    }
    if (!j.is_object()) continue;
    // Keys are collected first, because erasing while iterating would invalidate the iterator.
    std::vector<std::string> drop;
    for (auto kv = j.begin(); kv != j.end(); ++kv) {
      if (excluded(kv.key())) drop.push_back(kv.key());
    }
    if (drop.empty()) continue;
    for (const auto& k : drop) j.erase(k);
    TAVIK_TRY(
        detail::WriteStateFile(stateDir_ / name, j.dump(-1, ' ', false, json::error_handler_t::replace)));
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// Serving files

Result<OpenedFile> Folder::OpenFile(std::string_view rel) {
  {
    // Takes exMu_ rather than mu_, so serving a file does not wait for a long synchronisation.
    // Excluded, invalid and absent paths all give ErrNotExist, so a member cannot tell them apart.
    std::lock_guard lk(exMu_);
    if (excluded(rel)) return Fail(ErrNotExist);
  }
  if (!ValidPath(rel)) return Fail(ErrNotExist);
  TAVIK_ASSIGN(auto r, root());
  // Open takes only a regular file; its size is that of the open file.
  auto f = r->Open(rel);
  if (!f) return Fail(ErrNotExist);
  auto fi = (*f)->Stat();
  if (!fi) return Fail(ErrNotExist);
  return OpenedFile{std::move(*f), fi->size};
}

// ---------------------------------------------------------------------------
// Trash and conflict copies

Status Folder::moveToTrash(Root& r, const std::string& rel) {
  std::string base = ".tavik/trash/" + trashStamp(clock_->Now());
  // The path below the stamp is kept: "docs/a.txt" goes to ".tavik/trash/<stamp>/docs/a.txt", so
  // the original place can be read from the trash.
  std::string target = base + "/" + rel;
  TAVIK_TRY_WRAP(r.MkdirAll(target.substr(0, target.rfind('/')), 0700), "create trash folder");
  // Two versions of one path trashed within the same second must not replace
  // each other: the later one gets a number.
  auto [stem, ext] = splitExt(target);
  for (int n = 1; n <= 100; n++) {
    // The second version of "a.txt" becomes "a (2).txt". The rename itself refuses an existing
    // target with EEXIST, so no separate check is needed that another move could overtake; any
    // other error ends the loop at once.
    std::string cand = n == 1 ? target : fmt::format("{} ({}){}", stem, n, ext);
    auto st = r.Rename(rel, cand, true);
    if (st) return Ok();
    if (ErrnoOf(st.error()) != EEXIST) return Fail(Wrap(st.error(), "move to trash"));
  }
  return Fail(Wrap(ErrnoError("rename", rel, EEXIST), "move to trash"));
}

std::string detail::ConflictName(Root& r, std::string_view rel, std::string_view device, Time now) {
  auto [base, ext] = splitExt(rel);
  std::string dev(device);
  size_t a = dev.find_first_not_of(" \t\r\n\v\f");
  size_t b = dev.find_last_not_of(" \t\r\n\v\f");
  dev = a == std::string::npos ? std::string() : dev.substr(a, b - a + 1);
  // The device name becomes part of a file name, so separators and characters that ValidPath
  // refuses turn into dashes: "lab.pc/2" gives "lab-pc-2".
  for (char& c : dev) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || std::string_view("<>:\"|?*\\/.").find(c) != std::string_view::npos) c = '-';
  }
  std::time_t s = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&s, &tm);
  // Local time, unlike the trash stamp, as this name is meant for people; it has no colon, which
  // ValidPath would refuse.
  std::string stamp = fmt::format("{:04d}-{:02d}-{:02d} {:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min);
  for (int n = 1; n <= 52; n++) {
    std::string cand = n == 1 ? fmt::format("{} (Konflikt {} {}){}", base, dev, stamp, ext)
                              : fmt::format("{} (Konflikt {} {} {}){}", base, dev, stamp, n, ext);
    auto fi = r.Stat(cand);
    // Only a definite "does not exist" makes a name free; any other error counts as taken. After
    // 52 attempts the result is empty, which the caller must check before using it as a path.
    if (!fi && IsNotExist(fi.error())) return cand;
  }
  return {};
}

std::string Folder::conflictName(Root& r, std::string_view rel, std::string_view device) {
  return detail::ConflictName(r, rel, device, clock_->Now());
}

Result<int> Folder::PurgeTrash() {
  TAVIK_ASSIGN(auto r, root());
  r->RemoveAll(".tavik/tmp").IgnoreError();  // retried by the next purge
  auto list = r->ReadDir(".tavik/trash");
  if (!list) {
    if (IsNotExist(list.error())) return 0;
    return Fail(Wrap(list.error(), "read trash"));
  }
  Time now = clock_->Now();
  int n = 0;
  for (const auto& de : *list) {
    auto t = parseTrashStamp(de.name);
    // Age comes from the folder's name, not from its mtime. Names that are not a valid stamp are
    // left alone.
    if (!t || now - *t < kTrashLife) continue;
    // Counts only the folders that were really removed; a failed one stays and is tried again by
    // the next purge.
    if (r->RemoveAll(".tavik/trash/" + de.name)) n++;
  }
  return n;
}

std::filesystem::path Folder::basePath(std::string_view member) const {
  // Hex makes any member id usable as a file name, slashes included, and keeps different ids in
  // different files.
  return stateDir_ / ("base-" + HexEncode(AsBytes(member)) + ".json");
}

std::filesystem::path Folder::treePath(std::string_view member) const {
  return stateDir_ / ("tree-" + HexEncode(AsBytes(member)) + ".json");
}

}  // namespace tavik::share
