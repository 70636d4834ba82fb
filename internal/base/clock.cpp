/*
 * Converts between Time and Unix counts in several units. Milliseconds beyond the range saturate,
 * while seconds beyond it give nullopt, so the caller can refuse them.
 */
#include "base/clock.h"

#include <limits>

namespace tavik {

std::shared_ptr<Clock> SystemClock::Shared() {
  static std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}

int64_t UnixMillis(Time t) {
  // Rounds down also before 1970: one nanosecond before it is -1 ms, where a plain cast would give
  // 0.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
Time FromUnixMillis(int64_t ms) {
  // The divisor is the number of clock ticks in a millisecond.
  constexpr int64_t kLimit = std::numeric_limits<Time::rep>::max() / (Time::period::den / 1000);
  if (ms > kLimit) return Time::max();
  if (ms < -kLimit) return Time::min();
  return Time(std::chrono::milliseconds(ms));
}
int64_t UnixNanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
Time FromUnixNanos(int64_t ns) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(ns)));
}

std::optional<Time> FromUnixSeconds(int64_t secs, int64_t nanos) {
  constexpr int64_t kPerSecond = Time::period::den;
  if (nanos <= -kPerSecond || nanos >= kPerSecond) return std::nullopt;
  // The product can exceed 64 bits, so it is formed in 128 and checked before narrowing.
  __int128 ticks = static_cast<__int128>(secs) * kPerSecond + nanos;
  if (ticks > std::numeric_limits<Time::rep>::max() || ticks < std::numeric_limits<Time::rep>::min())
    return std::nullopt;
  return Time(Time::duration(static_cast<Time::rep>(ticks)));
}

}  // namespace tavik
