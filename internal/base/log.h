// The structured logger every module takes: levels, a short English message and
// key/value attributes (an error always under "err"). The sinks (JSON file,
// text on standard error, the system journal) live in the logging module; tests
// use Logger::Discard() or a CapturingSink.
//
//   log.Warn("record event", {{"err", err}});
//   auto blog = log.With({{"buddy", id}});
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace tavik {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
std::string_view LevelName(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"

struct AttrValue {
  std::variant<std::string, int64_t, uint64_t, double, bool, Error> v;
  AttrValue(std::string s) : v(std::move(s)) {}
  AttrValue(std::string_view s) : v(std::string(s)) {}
  AttrValue(const char* s) : v(std::string(s)) {}
  AttrValue(int x) : v(int64_t{x}) {}
  AttrValue(long x) : v(int64_t{x}) {}
  AttrValue(long long x) : v(int64_t{x}) {}
  AttrValue(unsigned x) : v(uint64_t{x}) {}
  AttrValue(unsigned long x) : v(uint64_t{x}) {}
  AttrValue(unsigned long long x) : v(uint64_t{x}) {}
  AttrValue(double x) : v(x) {}
  AttrValue(bool x) : v(x) {}
  AttrValue(Error e) : v(std::move(e)) {}
  // Durations are written in their text form ("1.5s").
  AttrValue(std::chrono::nanoseconds d);
  // The value as plain text (an error as its message).
  std::string Text() const;
};

struct Attr {
  std::string key;
  AttrValue value;
};
using Attrs = std::vector<Attr>;

struct Record {
  Time time;
  Level level;
  std::string message;
  Attrs attrs;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(const Record& r) = 0;
};

class Logger {
 public:
  Logger();  // discards everything
  Logger(std::shared_ptr<LogSink> sink, Level min);
  static Logger Discard();

  void Log(Level l, std::string_view msg, Attrs attrs = {}) const;
  void Debug(std::string_view msg, Attrs attrs = {}) const { Log(Level::kDebug, msg, std::move(attrs)); }
  void Info(std::string_view msg, Attrs attrs = {}) const { Log(Level::kInfo, msg, std::move(attrs)); }
  void Warn(std::string_view msg, Attrs attrs = {}) const { Log(Level::kWarn, msg, std::move(attrs)); }
  void Error(std::string_view msg, Attrs attrs = {}) const { Log(Level::kError, msg, std::move(attrs)); }
  bool Enabled(Level l) const { return sink_ && l >= min_; }
  // A logger that adds `attrs` to every record.
  Logger With(Attrs attrs) const;

 private:
  std::shared_ptr<LogSink> sink_;
  Level min_ = Level::kInfo;
  Attrs base_;
};

// Keeps records in memory, for tests.
class CapturingSink final : public LogSink {
 public:
  void Write(const Record& r) override;
  std::vector<Record> Records() const;
  // True when some record has this message.
  bool Has(std::string_view message) const;

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// Duration as Go prints it: "1h30m0s", "1.5s", "250ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tavik
