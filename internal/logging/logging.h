// The agent's log outputs behind tavik::Logger: JSON lines to a size-rotated
// file in the data directory and, in the foreground, text lines to standard
// error, both filtered by one level.
//
//   TAVIK_ASSIGN(auto out, logging::New("info", "/var/lib/tavik/logs/agent.log", 10, 5, 30, true));
//   out.logger.Info("agent started", {{"version", "v0.9.0"}});
//   out.close();
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"

namespace tavik::logging {

// "debug"; "info" or empty; "warn" or "warning"; "error" (any case).
// Else "unknown log level %q".
Result<Level> ParseLevel(std::string_view text);

// Closes the log file (idempotent); later records to it are dropped.
using Closer = std::function<Status()>;

struct Output {
  Logger logger;
  Closer close;
};

// Builds the logger: with a file path, JSON lines to a rotating file at that
// path (its directory created with mode 0750, "create log dir: %w"); with the
// echo flag or without a file, text lines to standard error.
Result<Output> New(std::string_view level, const std::string& file, int64_t maxSizeMB, int64_t maxBackups,
                   int64_t maxAgeDays, bool echo);

struct Options {
  std::string level;
  std::string file;
  int64_t maxSizeMB = 0;
  int64_t maxBackups = 0;
  int64_t maxAgeDays = 0;
  bool echo = false;
  std::FILE* echoTo = stderr;
  std::shared_ptr<Clock> clock;  // rotation stamps and age; none: the system clock
};
Result<Output> New(const Options& opts);

// One record as a JSON object on one line (no line break):
// {"time":"...","level":"INFO","msg":"...","key":value,...}
std::string FormatJSON(const Record& r);
// One record as a text line (no line break):
// time=... level=INFO msg="agent started" version=v0.9.0
std::string FormatText(const Record& r);

// A file that rotates when a write would take it past maxBytes: the current
// file is renamed to <name>-<UTC stamp 2006-01-02T15-04-05.000><ext> and a new
// one started; old files beyond maxBackups or older than maxAge are removed and
// the rest gzip-compressed (<backup>.gz) on a background thread.
struct RotateOptions {
  std::string path;
  int64_t maxBytes = 100 << 20;
  int64_t maxBackups = 0;              // 0: keep all (subject to maxAge)
  std::chrono::nanoseconds maxAge{0};  // 0: no age limit
  bool compress = true;
  std::shared_ptr<Clock> clock;
};

class RotatingFile {
 public:
  static Result<std::unique_ptr<RotatingFile>> Open(RotateOptions opts);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes `data` whole (rotating first when it wouldn't fit).
  Status Write(std::string_view data);
  // Starts a new file now.
  Status Rotate();
  // Closes the file and waits for pending clean-up.
  Status Close();
  // Waits until the clean-up of earlier rotations has finished (for tests).
  void WaitIdle();

 private:
  struct Impl;
  explicit RotatingFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavik::logging
