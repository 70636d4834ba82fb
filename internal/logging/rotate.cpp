// Size-rotated log file with time-stamped, gzip-compressed backups.
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/file.h"
#include "logging/logging.h"

namespace tavik::logging {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGz = ".gz";
// Also the pattern for parseStamp: a digit here stands for any digit, any other character for
// itself. formatStamp spells out the same shape separately, so the two must change together.
constexpr std::string_view kStampLayout = "2006-01-02T15-04-05.000";

// UTC keeps the order of backups intact when the local zone or daylight saving time changes.
std::string formatStamp(Time t) {
  auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(t);
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>((ms - secs).count()));
  return buf;
}

// Returns nothing for text of another shape, which keeps files such as agent-notastamp.log out of
// the clean-up.
std::optional<Time> parseStamp(std::string_view s) {
  if (s.size() != kStampLayout.size()) return std::nullopt;
  for (size_t i = 0; i < s.size(); ++i) {
    char want = kStampLayout[i];
    bool digit = want >= '0' && want <= '9';
    if (digit ? !(s[i] >= '0' && s[i] <= '9') : s[i] != want) return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // The pattern lets any digits through, and timegm would carry an hour 25 into the next day
  // instead of refusing it. Second 60 is allowed as a leap second.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  // timegm reads the fields as UTC, matching gmtime_r in formatStamp; mktime would shift the stamp
  // by the local offset.
  time_t tt = timegm(&tm);
  return std::chrono::system_clock::from_time_t(tt) + std::chrono::milliseconds(num(20, 3));
}

// gzip of src into dst with src's mode; src removed on success, dst on failure.
Status compressFile(const std::string& src, const std::string& dst) {
  TAVIK_ASSIGN(File in, File::Open(src, OpenFlags::kRead));
  TAVIK_ASSIGN(FileInfo fi, in.Stat());
  TAVIK_ASSIGN(File out, File::Open(dst, OpenFlags::kWrite | OpenFlags::kCreate | OpenFlags::kTruncate,
                                    static_cast<int>(fi.mode & 0777)));
  // The descriptor passes from the File to an Fd and then to zlib. Until gzdopen has succeeded the
  // Fd owns it, so the failure path can still close it.
  Fd outFd = out.ReleaseFd();
  gzFile gz = gzdopen(outFd.get(), "wb");
  if (!gz) {
    outFd.Reset();
    Remove(dst).IgnoreError();  // the failure to report is the one above
    return Fail(Errorf("gzip {}: out of memory", dst));
  }
  static_cast<void>(outFd.Release());  // gzclose closes it
  std::vector<uint8_t> buf(1 << 16);
  Status result = Ok();
  for (;;) {
    auto n = in.Read(buf);
    if (!n) {
      result = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(*n)) != static_cast<int>(*n)) {
      result = Fail(Errorf("gzip {}: write failed", dst));
      break;
    }
  }
  // gzclose writes out what is still buffered, so a full disk may show up only here. It also runs
  // after an earlier error, which is then the one kept.
  if (gzclose(gz) != Z_OK && result) result = Fail(Errorf("gzip {}: close failed", dst));
  if (!result) {
    Remove(dst).IgnoreError();  // the failure to report is the one above
    return result;
  }
  // The source goes last, once the gzip file is complete. If the process stops in between, both
  // exist and a later clean-up compresses the source again over the old output.
  return Remove(src);
}

}  // namespace

// Two locks split the state: mu guards the current file, its size and closed, while millMu guards
// the three mill flags. The worker holds neither during the clean-up itself, so writers don't wait
// for compression.
struct RotatingFile::Impl {
  RotateOptions o;
  fs::path dir;
  std::string prefix, ext;  // "agent-" and ".log"

  std::mutex mu;
  File file;
  int64_t size = 0;
  bool closed = false;

  std::mutex millMu;
  std::condition_variable millCv;
  bool millPending = false, millBusy = false, millStop = false;
  std::thread millThread;

  Time now() const { return o.clock ? o.clock->Now() : std::chrono::system_clock::now(); }

  Status openFile(OpenFlags flags, int mode) {
    TAVIK_ASSIGN(file, File::Open(o.path, OpenFlags::kWrite | flags, mode));
    auto fi = file.Stat();
    // An appended file starts at its present size, so earlier content counts towards the limit.
    size = fi ? fi->size : 0;
    return Ok();
  }

  // A backup name for now that no earlier backup took.
  std::string backupName() {
    Time t = now();
    // Steps on by a millisecond while the name is taken, so rotations at .250 get .250, .251 and
    // .252. The .gz name is checked too, since the worker may already have replaced the plain
    // backup by it.
    for (int i = 0; i < 1000; ++i, t += std::chrono::milliseconds(1)) {
      std::string name = (dir / (prefix + formatStamp(t) + ext)).string();
      if (!Stat(name) && !Stat(name + std::string(kGz))) return name;
    }
    return (dir / (prefix + formatStamp(t) + ext)).string();
  }

  // Moves the current file aside (if any) and starts an empty one.
  Status openNew() {
    int mode = 0600;
    if (auto fi = Stat(o.path)) {
      // The new file takes over the mode of the old one, so changed permissions outlast a
      // rotation.
      mode = static_cast<int>(fi->mode & 0777);
      TAVIK_TRY(Rename(o.path, backupName()));
    }
    return openFile(OpenFlags::kCreate | OpenFlags::kTruncate, mode);
  }

  // The caller must hold mu. Clean-up is requested last, when the new backup is in place for the
  // worker to find.
  Status rotateLocked() {
    // Every write reached the file; a failing close loses nothing more.
    if (file.IsOpen()) file.Close().IgnoreError();
    TAVIK_TRY(openNew());
    requestMill();
    return Ok();
  }

  struct OldFile {
    std::string name;
    Time stamp;
  };

  std::vector<OldFile> oldFiles() {
    std::vector<OldFile> out;
    auto entries = ReadDir(dir);
    // An unreadable directory counts as having no backups, so this round of clean-up does nothing.
    if (!entries) return out;
    for (const auto& e : *entries) {
      if (e.type != FileType::kRegular) continue;
      const std::string& name = e.name;
      if (!name.starts_with(prefix)) continue;
      std::string_view rest = std::string_view(name).substr(prefix.size());
      if (rest.ends_with(kGz)) rest.remove_suffix(kGz.size());
      if (!rest.ends_with(ext)) continue;
      rest.remove_suffix(ext.size());
      if (auto t = parseStamp(rest)) out.push_back({name, *t});
    }
    // Newest first, which the count limit in millRunOnce relies on. At equal stamps the longer .gz
    // name precedes the plain one.
    std::sort(out.begin(), out.end(), [](const OldFile& a, const OldFile& b) {
      return a.stamp != b.stamp ? a.stamp > b.stamp : a.name > b.name;
    });
    return out;
  }

  // Applies the count, then the age to what remains, and compresses last, so no work goes into a
  // backup about to be removed.
  void millRunOnce() {
    if (o.maxBackups <= 0 && o.maxAge.count() <= 0 && !o.compress) return;
    std::vector<OldFile> files = oldFiles(), remove, compress;
    if (o.maxBackups > 0 && static_cast<size_t>(o.maxBackups) < files.size()) {
      // A backup and its compressed form count once.
      std::vector<std::string> seen;
      std::vector<OldFile> kept;
      // With maxBackups 2 and backups of 03-01, 02-29 and 02-28, seen reaches 3 at the last one,
      // which is therefore removed.
      for (auto& f : files) {
        std::string base = f.name.ends_with(kGz) ? f.name.substr(0, f.name.size() - kGz.size()) : f.name;
        if (std::find(seen.begin(), seen.end(), base) == seen.end()) seen.push_back(base);
        (static_cast<int64_t>(seen.size()) > o.maxBackups ? remove : kept).push_back(f);
      }
      files = std::move(kept);
    }
    if (o.maxAge.count() > 0) {
      Time cutoff = now() - std::chrono::duration_cast<Time::duration>(o.maxAge);
      std::vector<OldFile> kept;
      for (auto& f : files) (f.stamp < cutoff ? remove : kept).push_back(f);
      files = std::move(kept);
    }
    if (o.compress) {
      for (auto& f : files) {
        if (!f.name.ends_with(kGz)) compress.push_back(f);
      }
    }
    // A backup that would not go is tried again by the next mill.
    for (auto& f : remove) Remove(dir / f.name).IgnoreError();
    for (auto& f : compress) {
      std::string src = (dir / f.name).string();
      // An uncompressed backup is still a backup; the next mill tries again.
      compressFile(src, src + std::string(kGz)).IgnoreError();
    }
  }

  // Requests made before the worker gets to them merge into one run, which is enough because a run
  // lists the directory anew.
  void requestMill() {
    {
      std::lock_guard lock(millMu);
      millPending = true;
    }
    // The worker and the waitIdle callers share this condition variable, so waking just one thread
    // could reach the wrong one.
    millCv.notify_all();
  }

  void millLoop() {
    std::unique_lock lock(millMu);
    for (;;) {
      millCv.wait(lock, [&] { return millPending || millStop; });
      // Pending work is looked at before millStop, so a request made before the stop still gets
      // its run.
      if (millPending) {
        millPending = false;
        // Set under the same lock that clears millPending, so waitIdle can't find both false while
        // work is under way.
        millBusy = true;
        lock.unlock();
        millRunOnce();
        lock.lock();
        millBusy = false;
        millCv.notify_all();
        continue;
      }
      if (millStop) return;
    }
  }

  void waitIdle() {
    std::unique_lock lock(millMu);
    millCv.wait(lock, [&] { return !millPending && !millBusy; });
  }

  void stopMill() {
    {
      std::lock_guard lock(millMu);
      millStop = true;
    }
    millCv.notify_all();
    if (millThread.joinable()) millThread.join();
  }
};

RotatingFile::RotatingFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RotatingFile::~RotatingFile() { Close().IgnoreError(); }  // Close() reports it to who asks

Result<std::unique_ptr<RotatingFile>> RotatingFile::Open(RotateOptions opts) {
  auto impl = std::make_unique<Impl>();
  if (opts.maxBytes <= 0) opts.maxBytes = int64_t{100} << 20;
  impl->o = std::move(opts);
  fs::path p(impl->o.path);
  // A bare file name has no parent path, and oldFiles needs a directory to list.
  impl->dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  impl->ext = p.extension().string();
  impl->prefix = p.stem().string() + "-";
  auto fi = Stat(impl->o.path);
  if (!fi || fi->size >= impl->o.maxBytes) {
    TAVIK_TRY(impl->openNew());
  } else {
    TAVIK_TRY(impl->openFile(OpenFlags::kAppend, 0600));
  }
  // The raw pointer stays valid because moving the unique_ptr leaves Impl in place and the
  // destructor joins the thread before Impl goes. The thread starts after the steps that may
  // return an error, since destroying a joinable std::thread ends the program.
  impl->millThread = std::thread([raw = impl.get()] { raw->millLoop(); });
  // Takes care of backups left by earlier runs without waiting for a rotation.
  impl->requestMill();
  return std::unique_ptr<RotatingFile>(new RotatingFile(std::move(impl)));
}

Status RotatingFile::Write(std::string_view data) {
  Impl& m = *impl_;
  std::lock_guard lock(m.mu);
  if (m.closed) return Fail("log file closed");
  auto len = static_cast<int64_t>(data.size());
  if (len > m.o.maxBytes) {
    return Fail(Errorf("write length {} exceeds maximum file size {}", len, m.o.maxBytes));
  }
  // A rotation that failed after closing leaves no open file, so the next write tries again. A
  // write that ends exactly at maxBytes still fits.
  if (!m.file.IsOpen() || m.size + len > m.o.maxBytes) TAVIK_TRY(m.rotateLocked());
  Status st = m.file.Write(data);
  // Counted even if the write failed, as part of it may have reached the file; at worst the next
  // rotation comes early.
  m.size += len;
  return st;
}

Status RotatingFile::Rotate() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return Fail("log file closed");
  return impl_->rotateLocked();
}

void RotatingFile::WaitIdle() { impl_->waitIdle(); }

Status RotatingFile::Close() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    if (m.closed) return Ok();
    // Set before the worker is stopped, so no later write or rotation can request a clean-up. The
    // lock is released while joining, so a concurrent Write fails at once instead of waiting for
    // the compression.
    m.closed = true;
  }
  m.stopMill();
  std::lock_guard lock(m.mu);
  if (!m.file.IsOpen()) return Ok();
  return m.file.Close();
}

}  // namespace tavik::logging
