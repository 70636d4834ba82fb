// Waiting on a condition that also ends when a context ends (internal).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace tavik::repo {

// Waits on `cv` (`lock` holds its mutex) until pred() is true or `ctx` ends;
// returns pred(). `owner` keeps the mutex and `cv` alive: the context's
// wake-up call may still run on another thread after the wait returned.
template <class Pred>
bool WaitUntil(const Context& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
               const std::shared_ptr<void>& owner, Pred pred) {
  if (pred() || ctx.Done()) return pred();
  // Registered without the lock: a context that ended meanwhile calls back at once.
  std::mutex* mu = lock.mutex();
  lock.unlock();
  DoneRegistration wake = ctx.OnDone([mu, cv = &cv, owner] {
    { std::lock_guard l(*mu); }
    cv->notify_all();
  });
  lock.lock();
  cv.wait(lock, [&] { return pred() || ctx.Done(); });
  return pred();
}

}  // namespace tavik::repo
