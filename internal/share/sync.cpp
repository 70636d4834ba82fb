// Pull synchronisation with one member: a three-way comparison of this copy,
// the member's copy and the state both last agreed on (the base).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"
#include "share/decide.h"
#include "share/folder.h"
#include "share/internal.h"

namespace tavik::share {
using detail::Decision;

namespace {

using json = nlohmann::json;

// The largest piece of a file received at once.
constexpr int64_t kReceiveBuffer = 256 * 1024;
// How many files may be received ahead of the one put in place next, per
// receiving thread.
constexpr size_t kWindowPerThread = 2;

using Base = std::map<std::string, std::string>;

// A folder with files in it stands where the member has a file: the folder
// wins (the member moves its file aside when it pulls the folder's files).
const Error errFolderInTheWay = Error::Sentinel("a folder with files stands at the path");

}  // namespace

std::map<std::string, std::string> Folder::Agreed(std::string_view memberID) const {
  Base out;
  auto text = ReadFile(basePath(memberID));
  if (!text) return out;
  try {
    auto j = json::parse(*text);
    if (!j.is_object()) return out;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!it.value().is_string()) return Base{};
      out.emplace(it.key(), it.value().get<std::string>());
    }
  } catch (const std::exception&) {
    return Base{};
  }
  return out;
}

namespace {

std::string encodeBase(const Base& b) {
  std::string out = "{";
  bool first = true;
  for (const auto& [p, s] : b) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, p);
    out += ':';
    AppendJSONString(out, s);
  }
  out += "}\n";
  return out;
}

json treeJSON(const std::map<std::string, SubFolder>& tree) {
  json j = json::object();
  for (const auto& [name, sf] : tree) {
    j[name] = {{"path", sf.path}, {"files", sf.files}, {"bytes", sf.bytes}, {"excluded", sf.excluded}};
  }
  return j;
}

// Reads the member's index into `out`, keeping the entries that may take
// part. More than kMaxRemoteEntries entries fail with ErrIndexTooLarge.
Status fetchIndex(const Context& ctx, Remote& remote, std::map<std::string, Entry>& out) {
  size_t count = 0;
  bool tooLarge = false;
  auto st = remote.Index(ctx, [&](Entry&& e) -> Status {
    if (++count > kMaxRemoteEntries) {
      tooLarge = true;
      return Fail(ErrIndexTooLarge);
    }
    if (!ValidPath(e.path) || e.size < 0) return Ok();
    std::string p = e.path;
    out.insert_or_assign(std::move(p), std::move(e));
    return Ok();
  });
  if (tooLarge) return Fail(ErrIndexTooLarge);
  if (!st) return Fail(Wrap(st.error(), "fetch index"));
  return Ok();
}

// The tie-break of two edits: the later modification time, then the greater
// hash text.
bool localWins(const Entry* mine, const Entry& theirs) {
  if (!mine) return false;
  return mine->mtime > theirs.mtime || (mine->mtime == theirs.mtime && mine->hash > theirs.hash);
}

// A total order of two different states of a path: the later time, then a
// file before a deletion, then the greater hash. No local entry is older
// than anything.
bool newer(const Entry* mine, const Entry& theirs) {
  if (!mine) return false;
  if (mine->mtime != theirs.mtime) return mine->mtime > theirs.mtime;
  if (mine->deleted != theirs.deleted) return !mine->deleted;
  return mine->hash > theirs.hash;
}

// Whether a folder holds anything but folders.
bool holdsFiles(Root& r, const std::string& rel) {
  auto entries = r.ReadDir(rel);
  if (!entries) return true;
  for (const auto& de : *entries) {
    if (!de.info || de.info->type != FileType::kDirectory) return true;
    if (holdsFiles(r, rel + "/" + de.name)) return true;
  }
  return false;
}

bool unchanged(Root& r, const Entry& e) {
  auto fi = r.Stat(e.path);
  return fi && fi->type == FileType::kRegular && fi->size == e.size && fi->mtimeNs == e.mtime;
}

}  // namespace

Status Folder::download(const Context& ctx, Root& r, Remote& remote, const std::string& tmp,
                        const Entry& theirs, int64_t& mtime) {
  TAVIK_ASSIGN_WRAP(auto stream, remote.Fetch(ctx, theirs.path), "fetch file");
  TAVIK_ASSIGN_WRAP(auto f, r.Create(tmp, 0666), "create temporary file");
  Sha256Hasher h;
  const int64_t limit = theirs.size + 1;  // one byte more reveals a longer stream
  // Not zeroed, and no larger than the file: a run receives thousands of
  // files, most of them small.
  const size_t bufSize = static_cast<size_t>(std::min<int64_t>(limit, kReceiveBuffer));
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(bufSize);
  int64_t copied = 0;
  bool eof = false;
  while (copied < limit && !eof) {
    if (auto c = ctx.Err(); !c) return Fail(Wrap(c.error(), "receive file"));
    // Fill the buffer before writing: streams may hand out small pieces.
    size_t want = static_cast<size_t>(std::min<int64_t>(limit - copied, static_cast<int64_t>(bufSize)));
    size_t got = 0;
    while (got < want) {
      auto n = stream->Read(std::span<uint8_t>(buf.get() + got, want - got));
      if (!n) return Fail(Wrap(n.error(), "receive file"));
      if (*n == 0) {
        eof = true;
        break;
      }
      got += *n;
    }
    std::span<const uint8_t> chunk(buf.get(), got);
    TAVIK_TRY_WRAP(f->Write(chunk), "receive file");
    h.Update(chunk);
    copied += static_cast<int64_t>(got);
  }
  stream.reset();
  if (copied != theirs.size || HexEncode(h.Final()) != theirs.hash) return Fail(ErrMismatch);
  // The time goes with the content (renaming keeps it); a time that does not
  // stick only costs a re-hash.
  f->SetTimes(theirs.mtime, theirs.mtime).IgnoreError();
  auto fi = f->Stat();
  mtime = fi ? fi->mtimeNs : theirs.mtime;
  // On its way to the disk before it is put in place; a write error fails
  // this file, which then never gets into the index.
  TAVIK_TRY_WRAP(writeBack_ ? writeBack_(theirs.path) : f->WriteBack(), "write received file");
  TAVIK_TRY_WRAP(f->Close(), "receive file");
  return Ok();
}

Status Folder::clearParents(Root& r, const std::string& path, std::string_view device, Index& local,
                            SyncResult& res, const std::set<std::string>& folders) {
  // A file here where the member has a folder: it wins over the file, which
  // stays live beside it as a conflict copy.
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string parent = path.substr(0, slash);
    if (folders.contains(parent)) continue;
    auto fi = r.Stat(parent);
    if (!fi || fi->type != FileType::kRegular) continue;
    auto it = local.entries.find(parent);
    if (it == local.entries.end() || it->second.deleted || !unchanged(r, it->second))
      return Fail(ErrChangedDuringSync);
    std::string name = conflictName(r, parent, device);
    if (name.empty()) return Fail(Wrap(Error("no free name for a conflict copy"), "keep conflict copy"));
    TAVIK_TRY_WRAP(r.Rename(parent, name, true), "keep conflict copy");
    Entry moved = it->second;
    moved.path = name;
    it->second = Entry{parent, 0, nowNanos(), {}, true};
    local.entries.insert_or_assign(name, std::move(moved));
    res.conflicts++;
    return Ok();
  }
  return Ok();
}

Status Folder::install(Root& r, const std::string& tmp, int64_t mtime, bool hasLocal, bool keepConflict,
                       const Entry& local, const Entry& theirs, std::string_view device,
                       std::set<std::string>& folders, Entry& newLocal, Entry& conflict) {
  conflict = Entry{};
  if (hasLocal) {
    if (!unchanged(r, local)) return Fail(ErrChangedDuringSync);
    if (keepConflict) {
      std::string name = conflictName(r, local.path, device);
      if (name.empty()) return Fail(Wrap(Error("no free name for a conflict copy"), "keep conflict copy"));
      TAVIK_TRY_WRAP(r.Rename(local.path, name, true), "keep conflict copy");
      conflict = local;
      conflict.path = std::move(name);
    } else {
      TAVIK_TRY(moveToTrash(r, local.path));
    }
  } else if (size_t slash = theirs.path.rfind('/'); slash != std::string::npos) {
    // The folders made or seen in this run are not looked at again.
    std::string parent = theirs.path.substr(0, slash);
    if (!folders.contains(parent)) {
      TAVIK_TRY_WRAP(r.MkdirAll(parent, 0700), "create folder");
      for (size_t s = parent.find('/');; s = parent.find('/', s + 1)) {
        folders.insert(parent.substr(0, s));
        if (s == std::string::npos) break;
      }
    }
  }
  // Never over a file: whatever appeared at the path since the scan stays.
  auto placed = r.Rename(tmp, theirs.path, true);
  if (!placed && !hasLocal && ErrnoOf(placed.error()) == EEXIST) {
    // A folder the member replaced by a file: its files went to the trash in
    // this run and its empty folders go now, so the file can take its place.
    // A folder that still holds files (edits the member has not seen) stays.
    if (auto fi = r.Stat(theirs.path); fi && fi->type == FileType::kDirectory) {
      if (holdsFiles(r, theirs.path)) return Fail(errFolderInTheWay);
      TAVIK_TRY_WRAP(r.RemoveAll(theirs.path), "remove empty folder");
      folders.clear();  // some of them may have gone with it
      placed = r.Rename(tmp, theirs.path, true);
    }
  }
  TAVIK_TRY_WRAP(std::move(placed), "put file in place");
  newLocal = theirs;
  newLocal.base.reset();
  newLocal.mtime = mtime;
  return Ok();
}

namespace {

// Receives the member's files into temporary files on a few threads, ahead of
// the loop that puts them in place one by one in path order. With no threads
// each file is received when the loop asks for it.
class Prefetch {
 public:
  // Receives one file into `tmp`; its modification time as stored goes to
  // mtime.
  using Receive = std::function<Status(const std::string& tmp, const Entry& theirs, int64_t& mtime)>;

  Prefetch(const Context& ctx, Root& r, Receive receive, size_t threads)
      : ctx_(ctx),
        r_(r),
        receive_(std::move(receive)),
        threads_(threads),
        window_(threads * kWindowPerThread) {}
  ~Prefetch() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    room_.notify_all();
    for (auto& t : pool_) t.join();
    // Left-over temporaries are removed by the next purge as well.
    for (size_t i = released_; i < jobs_.size(); i++) r_.RemoveAll(jobs_[i].tmp).IgnoreError();
  }

  void add(const Entry& theirs) { jobs_.push_back(Job{&theirs, ".tavik/tmp/" + HexEncode(RandomBytes(12))}); }
  size_t size() const { return jobs_.size(); }

  void start() {
    for (size_t i = 0; i < threads_ && i < jobs_.size(); i++) pool_.emplace_back([this] { work(); });
  }

  // Waits for file i; its temporary path goes to *tmp, its time to *mtime.
  Status wait(size_t i, std::string* tmp, int64_t* mtime) {
    *tmp = jobs_[i].tmp;
    Job& j = jobs_[i];
    if (threads_ == 0) {
      j.st = receive(i);
    } else {
      std::unique_lock lk(mu_);
      done_.wait(lk, [&] { return j.done; });
    }
    *mtime = j.mtime;
    return j.st;
  }
  // File i was dealt with (moved into place, or its temporary is removed),
  // and the next file may start.
  void release(size_t i, bool placed) {
    if (!placed) r_.RemoveAll(jobs_[i].tmp).IgnoreError();  // the next purge removes what stays
    {
      std::lock_guard lk(mu_);
      released_ = i + 1;
    }
    room_.notify_one();  // room for one more file
  }

 private:
  struct Job {
    const Entry* theirs;
    std::string tmp;
    Status st = Ok();
    int64_t mtime = 0;
    bool done = false;
  };

  Status receive(size_t i) {
    if (auto c = ctx_.Err(); !c) return c;
    // Made once per run: a mkdir locks the folder above it, which every
    // receiving thread would wait for on each file.
    if (!tmpMade_.load()) {
      TAVIK_TRY_WRAP(r_.MkdirAll(".tavik/tmp", 0700), "create temporary folder");
      tmpMade_ = true;
    }
    return receive_(jobs_[i].tmp, *jobs_[i].theirs, jobs_[i].mtime);
  }

  void work() {
    for (;;) {
      std::unique_lock lk(mu_);
      room_.wait(lk, [&] { return stop_ || next_ >= jobs_.size() || next_ < released_ + window_; });
      if (stop_ || next_ >= jobs_.size()) return;
      size_t i = next_++;
      if (next_ == jobs_.size()) room_.notify_all();  // the others end
      lk.unlock();
      Status st = receive(i);
      lk.lock();
      jobs_[i].st = std::move(st);
      jobs_[i].done = true;
      // Only the file the loop waits for wakes it.
      if (i == released_) done_.notify_one();
    }
  }

  const Context& ctx_;
  Root& r_;
  Receive receive_;
  size_t threads_, window_;
  std::vector<Job> jobs_;
  std::vector<std::thread> pool_;
  std::mutex mu_;
  // Signalled when a file has arrived (the loop waits for one), and when the
  // loop moved on so that one more may be received (a receiving thread
  // waits for that); one each: a wake-up of every thread per file costs
  // more than the files take on a busy machine.
  std::condition_variable done_, room_;
  size_t next_ = 0, released_ = 0;
  bool stop_ = false;
  std::atomic<bool> tmpMade_{false};
};

// One download decided by the comparison, carried out after the decisions.
struct Pending {
  const std::string* path;
  const Entry* theirs;
  std::string memberState;
  bool hasLocal, keepConflict;
  Entry local;
};

}  // namespace

std::pair<SyncResult, Status> Folder::SyncWith(const Context& ctx, std::string_view memberID, Remote& remote,
                                               const Options& opts) {
  SyncResult res;
  std::lock_guard lk(mu_);
  // Before anything of this run is written (see FileSystemSync).
  detail::FileSystemSync fsSync(dir_);
  auto scanned = scan(ctx);
  if (!scanned) return {res, Fail(scanned.error())};
  Index local = std::move(*scanned);

  std::map<std::string, Entry> theirs;
  if (auto st = fetchIndex(ctx, remote, theirs); !st) return {res, st};

  Base base = Agreed(memberID);
  std::erase_if(base, [&](const auto& kv) { return excluded(kv.first); });
  // The summary of the member's tree only informs the user; the sync goes on without it.
  detail::WriteStateFile(treePath(memberID), treeJSON(Summarize(theirs)).dump() + "\n").IgnoreError();

  auto rootOr = root();
  if (!rootOr) return {res, Fail(rootOr.error())};
  Root& r = **rootOr;

  int64_t used = local.Used();
  static const std::string kEmpty;
  std::vector<Pending> pending;
  Prefetch fetch(
      ctx, r,
      [&](const std::string& tmp, const Entry& e, int64_t& mtime) {
        return download(ctx, r, remote, tmp, e, mtime);
      },
      downloadThreads_);
  // Paths only this device has are left alone (the member pulls them), so the
  // member's paths are all there is to decide.
  for (const auto& [path, their] : theirs) {
    if (ctx.Done()) break;
    if (excluded(path)) {
      base.erase(path);
      continue;
    }
    auto lit = local.entries.find(path);
    const Entry* mine = lit == local.entries.end() ? nullptr : &lit->second;
    std::string L(mine ? mine->State() : std::string_view());
    std::string R(their.State());
    auto bit = base.find(path);
    const std::string& B = bit == base.end() ? kEmpty : bit->second;
    auto setBase = [&](const std::string& s) {
      if (s.empty()) {
        base.erase(path);
      } else {
        base[path] = s;
      }
    };

    Decision d = detail::DecidePull(L, R, B, their.base, localWins(mine, their), newer(mine, their));
    bool download = d == Decision::kTake || d == Decision::kTakeKeepingConflict;
    bool keepConflict = d == Decision::kTakeKeepingConflict;
    bool trash = d == Decision::kTrash;
    // The winner of two edits keeps its base: it never held the losing
    // version, so it has not agreed on it (the loser keeps it as a conflict
    // copy when it takes the winner).
    if (d == Decision::kAgree) setBase(R);
    if (d == Decision::kKeepEdit) setBase(kEmpty);
    if (trash) {
      // Unless the file changed since the scan.
      if (unchanged(r, *mine) && moveToTrash(r, path)) {
        used -= mine->size;
        lit->second = Entry{path, 0, nowNanos(), {}, true};
        setBase(kEmpty);
        res.trashed++;
      } else {
        res.failed++;
      }
      continue;
    }
    if (!download) continue;

    bool hasLocal = !L.empty();
    int64_t projected = used + their.size;
    if (hasLocal && !keepConflict) projected -= mine->size;
    if (opts.quota > 0 && projected > opts.quota) {
      res.skippedQuota++;
      continue;
    }
    // Counted as if it will arrive: a failure frees its share for the next run.
    used = projected;
    pending.push_back(Pending{&path, &their, R, hasLocal, keepConflict, mine ? *mine : Entry{}});
    fetch.add(their);
  }

  // The downloads, received ahead on a few threads and put in place in path
  // order.
  fetch.start();
  std::optional<Error> lost;
  std::set<std::string> folders;  // known to be folders in this run
  for (size_t i = 0; i < pending.size(); i++) {
    if (ctx.Done()) break;
    const Pending& p = pending[i];
    std::string tmp;
    int64_t mtime = 0;
    Entry newLocal, conflict;
    Status st = fetch.wait(i, &tmp, &mtime);
    if (st && !p.hasLocal) st = clearParents(r, *p.path, opts.device, local, res, folders);
    if (st)
      st = install(r, tmp, mtime, p.hasLocal, p.keepConflict, p.local, *p.theirs, opts.device, folders,
                   newLocal, conflict);
    fetch.release(i, static_cast<bool>(st));
    if (!st && st.error().Is(errFolderInTheWay)) continue;  // the member takes the folder
    if (!st && st.error().Is(ErrMemberUnreachable)) {
      // The member is gone: the rest would fail the same way. What arrived
      // so far is kept and the run reports the member as unreachable.
      res.failed++;
      lost = st.error();
      break;
    }
    if (!st) {
      res.failed++;
      continue;
    }
    if (!conflict.path.empty()) {
      std::string cp = conflict.path;
      local.entries.insert_or_assign(std::move(cp), std::move(conflict));
      res.conflicts++;
    }
    local.entries.insert_or_assign(*p.path, std::move(newLocal));
    if (p.memberState.empty()) {
      base.erase(*p.path);
    } else {
      base[*p.path] = p.memberState;
    }
    res.downloaded++;
    res.bytes += p.theirs->size;
  }

  // What was received reaches the disk before the index and the base name
  // it: after a power loss the index never records a version whose file
  // came back short, which the next scan would take for an edit and send to
  // every member.
  if (res.downloaded + res.trashed + res.conflicts > 0) {
    if (auto st = flush_ ? flush_(dir_) : fsSync.Sync(); !st)
      return {res, Fail(Wrap(st.error(), "sync received files"))};
  }
  std::lock_guard state(stateMu_);  // index and base change together for FreshFor
  if (auto st = saveIndex(std::move(local)); !st) return {res, st};
  if (auto st = detail::WriteStateFile(basePath(memberID), encodeBase(base)); !st) return {res, st};
  if (lost) return {res, Fail(*lost)};
  return {res, ctx.Err()};
}

Status Folder::Peek(const Context& ctx, std::string_view memberID, Remote& remote) {
  Index idx;
  TAVIK_TRY(fetchIndex(ctx, remote, idx.entries));
  return detail::WriteStateFile(treePath(memberID), treeJSON(Summarize(idx.entries)).dump() + "\n");
}

std::vector<SubFolder> Folder::SubFolders() {
  std::lock_guard lk(mu_);
  auto folders = Summarize(loadIndex()->idx.entries);
  auto stateFiles = ReadDir(stateDir_);
  for (const auto& de : stateFiles ? *stateFiles : std::vector<tavik::DirEntry>{}) {
    const std::string& name = de.name;
    if (!name.starts_with("tree-") || !name.ends_with(".json")) continue;
    auto text = ReadFile(stateDir_ / name);
    if (!text) continue;
    std::map<std::string, SubFolder> tree;
    try {
      auto j = json::parse(*text);
      if (!j.is_object()) continue;
      for (auto kv = j.begin(); kv != j.end(); ++kv) {
        const auto& v = kv.value();
        if (!v.is_object()) throw std::runtime_error("folder is not an object");
        SubFolder sf;
        sf.path = kv.key();
        sf.files = v.value("files", int64_t{0});
        sf.bytes = v.value("bytes", int64_t{0});
        tree[sf.path] = sf;
      }
    } catch (const std::exception&) {
      continue;
    }
    for (auto& [p, sf] : tree) {
      if (!ValidPath(p)) continue;
      auto cur = folders.find(p);
      if (cur == folders.end() || sf.bytes > cur->second.bytes) folders[p] = sf;
    }
  }
  for (const auto& ex : excludes_) {
    if (!folders.contains(ex)) folders[ex] = SubFolder{ex, 0, 0, false};
  }
  std::vector<SubFolder> out;
  out.reserve(folders.size());
  for (auto& [p, sf] : folders) {
    sf.excluded = excluded(p);
    out.push_back(std::move(sf));
  }
  return out;
}

}  // namespace tavik::share
