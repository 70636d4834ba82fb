// Size-rotated log file with time-stamped, gzip-compressed backups.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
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
constexpr std::string_view kStampLayout = "2006-01-02T15-04-05.000";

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
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  time_t tt = timegm(&tm);
  return std::chrono::system_clock::from_time_t(tt) + std::chrono::milliseconds(num(20, 3));
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// gzip of src into dst with src's mode; src removed on success, dst on failure.
Status compressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(ErrnoError("open", src, errno));
  struct stat st {};
  fstat(in, &st);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Fail(ErrnoError("open", dst, e));
  }
  gzFile gz = gzdopen(out, "wb");
  if (!gz) {
    ::close(in);
    ::close(out);
    ::unlink(dst.c_str());
    return Fail(Errorf("gzip {}: out of memory", dst));
  }
  std::vector<char> buf(1 << 16);
  Status result = Ok();
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Fail(ErrnoError("read", src, errno));
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      result = Fail(Errorf("gzip {}: write failed", dst));
      break;
    }
  }
  ::close(in);
  if (gzclose(gz) != Z_OK && result) result = Fail(Errorf("gzip {}: close failed", dst));
  if (!result) {
    ::unlink(dst.c_str());
    return result;
  }
  if (::unlink(src.c_str()) != 0) return Fail(ErrnoError("remove", src, errno));
  return Ok();
}

}  // namespace

struct RotatingFile::Impl {
  RotateOptions o;
  fs::path dir;
  std::string prefix, ext;  // "agent-" and ".log"

  std::mutex mu;
  int fd = -1;
  int64_t size = 0;
  bool closed = false;

  std::mutex millMu;
  std::condition_variable millCv;
  bool millPending = false, millBusy = false, millStop = false;
  std::thread millThread;

  Time now() const { return o.clock ? o.clock->Now() : std::chrono::system_clock::now(); }

  Status openFile(int flags, mode_t mode) {
    fd = ::open(o.path.c_str(), flags | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0) return Fail(ErrnoError("open", o.path, errno));
    struct stat st {};
    fstat(fd, &st);
    size = st.st_size;
    return Ok();
  }

  // A backup name for now that no earlier backup took.
  std::string backupName() {
    Time t = now();
    for (int i = 0; i < 1000; ++i, t += std::chrono::milliseconds(1)) {
      std::string name = (dir / (prefix + formatStamp(t) + ext)).string();
      std::error_code ec;
      if (!fs::exists(name, ec) && !fs::exists(name + std::string(kGz), ec)) return name;
    }
    return (dir / (prefix + formatStamp(t) + ext)).string();
  }

  // Moves the current file aside (if any) and starts an empty one.
  Status openNew() {
    mode_t mode = 0600;
    struct stat st {};
    if (::stat(o.path.c_str(), &st) == 0) {
      mode = st.st_mode & 0777;
      std::string backup = backupName();
      if (::rename(o.path.c_str(), backup.c_str()) != 0) return Fail(ErrnoError("rename", o.path, errno));
    }
    return openFile(O_CREAT | O_TRUNC, mode);
  }

  Status rotateLocked() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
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
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (!e.is_regular_file(ec)) continue;
      std::string name = e.path().filename().string();
      if (!name.starts_with(prefix)) continue;
      std::string_view rest = std::string_view(name).substr(prefix.size());
      if (rest.ends_with(kGz)) rest.remove_suffix(kGz.size());
      if (!rest.ends_with(ext)) continue;
      rest.remove_suffix(ext.size());
      if (auto t = parseStamp(rest)) out.push_back({name, *t});
    }
    std::sort(out.begin(), out.end(), [](const OldFile& a, const OldFile& b) {
      return a.stamp != b.stamp ? a.stamp > b.stamp : a.name > b.name;
    });
    return out;
  }

  void millRunOnce() {
    if (o.maxBackups <= 0 && o.maxAge.count() <= 0 && !o.compress) return;
    std::vector<OldFile> files = oldFiles(), remove, compress;
    if (o.maxBackups > 0 && static_cast<size_t>(o.maxBackups) < files.size()) {
      // A backup and its compressed form count once.
      std::vector<std::string> seen;
      std::vector<OldFile> kept;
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
    for (auto& f : remove) ::unlink((dir / f.name).c_str());
    for (auto& f : compress) {
      std::string src = (dir / f.name).string();
      // An uncompressed backup is still a backup; the next mill tries again.
      compressFile(src, src + std::string(kGz)).IgnoreError();
    }
  }

  void requestMill() {
    {
      std::lock_guard lock(millMu);
      millPending = true;
    }
    millCv.notify_all();
  }

  void millLoop() {
    std::unique_lock lock(millMu);
    for (;;) {
      millCv.wait(lock, [&] { return millPending || millStop; });
      if (millPending) {
        millPending = false;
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
  impl->dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  impl->ext = p.extension().string();
  impl->prefix = p.stem().string() + "-";
  struct stat st {};
  if (::stat(impl->o.path.c_str(), &st) != 0) {
    TAVIK_TRY(impl->openNew());
  } else if (st.st_size >= impl->o.maxBytes) {
    TAVIK_TRY(impl->openNew());
  } else {
    TAVIK_TRY(impl->openFile(O_APPEND, 0600));
  }
  impl->millThread = std::thread([raw = impl.get()] { raw->millLoop(); });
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
  if (m.fd < 0 || m.size + len > m.o.maxBytes) TAVIK_TRY(m.rotateLocked());
  Status st = writeAll(m.fd, data, m.o.path);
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
    m.closed = true;
  }
  m.stopMill();
  std::lock_guard lock(m.mu);
  if (m.fd >= 0 && ::close(m.fd) != 0) {
    m.fd = -1;
    return Fail(ErrnoError("close", m.o.path, errno));
  }
  m.fd = -1;
  return Ok();
}

}  // namespace tavik::logging
