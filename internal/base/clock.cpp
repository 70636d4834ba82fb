#include "base/clock.h"

namespace tavik {

std::shared_ptr<Clock> SystemClock::Shared() {
  static std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}

int64_t UnixMillis(Time t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
Time FromUnixMillis(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }
int64_t UnixNanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
Time FromUnixNanos(int64_t ns) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace tavik
