// A token bucket: `rate` tokens (bytes) per second up to `burst`, starting
// full. Waiting for n tokens takes them at once (the count may go below
// zero) and sleeps until the debt is paid, so concurrent waiters queue in
// order and the long-run rate holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace tavik::engine {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  TokenBucket(double rate, int64_t burst)
      : rate_(rate), burst_(burst), tokens_(double(burst)), last_(Clock::now()) {}

  int64_t Burst() const { return burst_; }

  // Takes `n` tokens (at most the burst), waiting until they are there; ends
  // early with the context's error (the tokens are given back then).
  Status Wait(const Context& ctx, int64_t n) {
    Clock::duration wait{};
    {
      std::lock_guard lk(mu_);
      refill(Clock::now());
      tokens_ -= double(n);
      if (tokens_ < 0) {
        wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / rate_));
      }
    }
    if (wait <= Clock::duration::zero()) return Ok();
    if (ctx.WaitFor(wait)) {
      std::lock_guard lk(mu_);
      tokens_ = std::min(tokens_ + double(n), double(burst_));
      return ctx.Err();
    }
    return Ok();
  }

 private:
  void refill(Clock::time_point now) {
    double add = std::chrono::duration<double>(now - last_).count() * rate_;
    last_ = now;
    tokens_ = std::min(tokens_ + add, double(burst_));
  }

  const double rate_;
  const int64_t burst_;
  std::mutex mu_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace tavik::engine
