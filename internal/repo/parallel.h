// Running independent steps on a few threads at once (internal): requests to a
// storage that may be a peer across a slow network are kept in flight
// together instead of one after another.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavik::repo {

// Calls fn(i) for every i in [0, n) on up to `threads` threads (the caller's
// among them). After the first error (of fn, or the end of `ctx`) no further
// step starts; that error is returned once the running ones have finished.
inline Status ParallelFor(const Context& ctx, size_t n, size_t threads,
                          const std::function<Status(size_t)>& fn) {
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::optional<Error> first;
  auto work = [&] {
    for (size_t i; !stop && (i = next++) < n;) {
      Status st = ctx.Done() ? Status(Fail(ctx.Cause())) : fn(i);
      if (!st) {
        std::lock_guard lock(mu);
        if (!first) first = st.error();
        stop = true;
      }
    }
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < std::min(threads, n); t++) helpers.emplace_back(work);
  work();
  for (auto& h : helpers) h.join();
  if (first) return Fail(*first);
  return Ok();
}

}  // namespace tavik::repo
