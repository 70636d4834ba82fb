// Injectable wall clock. Production code takes a Clock& (or shared_ptr) and
// tests hand in a FakeClock.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace tavik {

using Time = std::chrono::system_clock::time_point;  // nanosecond resolution
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
  // A process-wide instance.
  static std::shared_ptr<Clock> Shared();
};

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start) {}
  Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<Time::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  Time now_;
};

// UTC Unix milliseconds, the storage form of every time. A Time holds about
// 292 years either side of 1970; FromUnixMillis saturates to Time::min() /
// Time::max() for counts beyond that (stored or received times may be
// anything).
int64_t UnixMillis(Time t);
Time FromUnixMillis(int64_t ms);
int64_t UnixNanos(Time t);
Time FromUnixNanos(int64_t ns);
// Whole seconds (plus nanoseconds) since 1970 as a Time; nullopt when out of
// range.
std::optional<Time> FromUnixSeconds(int64_t secs, int64_t nanos = 0);

}  // namespace tavik
