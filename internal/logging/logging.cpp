/*
 * Turns log records into lines and routes them to their outputs. New parses the level, opens the
 * rotating file if a path is given, adds a stream for the echo, and joins the two in a tee so that
 * the Logger holds a single sink. The file sink formats with FormatJSON, the stream sink with
 * FormatText. The logger and the returned closer share the file sink, so closing ends the file
 * output while the stream goes on.
 */
#include "logging/logging.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "base/file.h"
#include "base/format.h"
#include "base/timefmt.h"

namespace tavik::logging {
namespace {

void appendJSONValue(std::string& out, const AttrValue& v) {
  struct V {
    std::string& out;
    void operator()(const std::string& s) const { AppendJSONString(out, s); }
    void operator()(int64_t x) const { out += std::to_string(x); }
    void operator()(uint64_t x) const { out += std::to_string(x); }
    // JSON has no literal for NaN or infinity, so these go out as strings to keep the line
    // parseable.
    void operator()(double x) const {
      if (std::isfinite(x))
        out += fmt::format("{}", x);
      else
        AppendJSONString(out, fmt::format("{}", x));
    }
    void operator()(bool x) const { out += x ? "true" : "false"; }
    void operator()(const tavik::Error& e) const { AppendJSONString(out, e.Message()); }
  };
  std::visit(V{out}, v.v);
}

// Texts with blanks, '=', quotes or unprintable characters are quoted.
bool needsQuote(std::string_view s) {
  // Written bare, an empty value would be hard to tell from a missing one.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    // A length of 0 would also keep i from advancing, so the loop must end here.
    if (n == 0) return true;
    // The ranges cover the blank and the ASCII controls below it, DEL, and the C1 controls 0x80 to
    // 0x9f.
    if (r <= ' ' || r == '=' || r == '"' || r == 0x7f || (r >= 0x80 && r < 0xa0)) return true;
    i += n;
  }
  return false;
}

void appendTextValue(std::string& out, std::string_view s) {
  if (needsQuote(s))
    out += Quote(s);
  else
    out.append(s);
}

std::string localStamp(Time t) {
  auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(t);
  // Floor keeps the millisecond part within 0 to 999 even before 1970: -1 ms becomes second -1
  // plus 999 ms.
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // The offset is in minutes east of UTC. For -12600 seconds it is -210; sign and size are printed
  // apart, giving -03:30.
  long off = tm.tm_gmtoff / 60;
  std::string zone = "Z";
  if (off != 0)
    zone = fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', std::labs(off) / 60, std::labs(off) % 60);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (ms - secs).count(), zone);
}

class FileSink final : public LogSink {
 public:
  explicit FileSink(std::unique_ptr<RotatingFile> f) : file_(std::move(f)) {}
  void Write(const Record& r) override {
    std::string line = FormatJSON(r);
    // The line break belongs to the same write, so a rotation can't part it from its record.
    line.push_back('\n');
    file_->Write(line).IgnoreError();  // a failed write has nowhere else to go
  }
  Status close() { return file_->Close(); }

 private:
  std::unique_ptr<RotatingFile> file_;
};

class StreamSink final : public LogSink {
 public:
  explicit StreamSink(std::FILE* f) : f_(f) {}
  void Write(const Record& r) override {
    std::string line = FormatText(r);
    line.push_back('\n');
    // Formatting is done before the lock, which covers just the write and the flush, so lines of
    // several threads don't mix.
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fflush(f_);
  }

 private:
  std::mutex mu_;
  std::FILE* f_;
};

class TeeSink final : public LogSink {
 public:
  explicit TeeSink(std::vector<std::shared_ptr<LogSink>> sinks) : sinks_(std::move(sinks)) {}
  void Write(const Record& r) override {
    for (auto& s : sinks_) s->Write(r);
  }

 private:
  std::vector<std::shared_ptr<LogSink>> sinks_;
};

}  // namespace

Result<Level> ParseLevel(std::string_view text) {
  std::string l = AsciiLower(text);
  if (l == "debug") return Level::kDebug;
  if (l == "info" || l.empty()) return Level::kInfo;
  if (l == "warn" || l == "warning") return Level::kWarn;
  if (l == "error") return Level::kError;
  return Fail(Errorf("unknown log level {}", Quote(text)));
}

std::string FormatJSON(const Record& r) {
  std::string out = "{\"time\":";
  AppendJSONString(out, FormatRFC3339Nano(r.time));
  out += ",\"level\":";
  AppendJSONString(out, LevelName(r.level));
  out += ",\"msg\":";
  AppendJSONString(out, r.message);
  for (const Attr& a : r.attrs) {
    out.push_back(',');
    AppendJSONString(out, a.key);
    out.push_back(':');
    appendJSONValue(out, a.value);
  }
  out.push_back('}');
  return out;
}

std::string FormatText(const Record& r) {
  std::string out = "time=" + localStamp(r.time) + " level=" + std::string(LevelName(r.level)) + " msg=";
  appendTextValue(out, r.message);
  for (const Attr& a : r.attrs) {
    out.push_back(' ');
    appendTextValue(out, a.key);
    out.push_back('=');
    appendTextValue(out, a.value.Text());
  }
  return out;
}

Result<Output> New(std::string_view level, const std::string& file, int64_t maxSizeMB, int64_t maxBackups,
                   int64_t maxAgeDays, bool echo) {
  return New(Options{.level = std::string(level),
                     .file = file,
                     .maxSizeMB = maxSizeMB,
                     .maxBackups = maxBackups,
                     .maxAgeDays = maxAgeDays,
                     .echo = echo});
}

Result<Output> New(const Options& o) {
  // The level comes first, so a bad one fails before any directory or file is created.
  TAVIK_ASSIGN(Level min, ParseLevel(o.level));
  std::vector<std::shared_ptr<LogSink>> sinks;
  std::shared_ptr<FileSink> fileSink;
  if (!o.file.empty()) {
    namespace fs = std::filesystem;
    fs::path dir = fs::path(o.file).parent_path();
    if (!dir.empty()) TAVIK_TRY_WRAP(MakeDirs(dir, 0750), "create log dir");
    int64_t maxMB = o.maxSizeMB > 0 ? o.maxSizeMB : 100;
    // The shift turns MB into bytes (10 gives 10485760) and is replaced by INT64_MAX where it
    // would overflow. 100000 days are 8.64e18 ns, just below the int64 limit of about 9.22e18, so
    // the clamp keeps maxAge in range; negative days become 0, which means no age limit.
    TAVIK_ASSIGN_WRAP(auto rf,
                      RotatingFile::Open(RotateOptions{
                          .path = o.file,
                          .maxBytes = maxMB > (INT64_MAX >> 20) ? INT64_MAX : maxMB << 20,
                          .maxBackups = o.maxBackups,
                          .maxAge = std::chrono::hours(24) * std::clamp<int64_t>(o.maxAgeDays, 0, 100000),
                          .compress = true,
                          .clock = o.clock,
                      }),
                      "open log file");
    fileSink = std::make_shared<FileSink>(std::move(rf));
    sinks.push_back(fileSink);
  }
  // Without a file the stream is added even when echo is off, so sinks has at least one entry
  // below.
  if (o.echo || o.file.empty()) sinks.push_back(std::make_shared<StreamSink>(o.echoTo ? o.echoTo : stderr));
  std::shared_ptr<LogSink> sink = sinks.size() == 1 ? sinks[0] : std::make_shared<TeeSink>(std::move(sinks));
  // Capturing the shared pointer keeps the file sink alive for the closer even after the logger is
  // gone. Without a file it is null and closing succeeds.
  Closer close = [fileSink]() -> Status {
    if (!fileSink) return Ok();
    return fileSink->close();
  };
  return Output{Logger(sink, min), std::move(close)};
}

}  // namespace tavik::logging
