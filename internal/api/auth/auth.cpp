/*
 * Makes sign-in tokens, compares them, and limits failed attempts by keeping the times of recent
 * failures under a mutex. Allow and Failure both prune that list first, so it ages without a
 * timer.
 */
#include "api/auth/auth.h"

#include "base/codec.h"
#include "base/crypto.h"

namespace tavik::auth {

Result<std::string> NewToken() {
  std::vector<uint8_t> b = RandomBytes(32);
  return Base64Encode(b, Base64Alphabet::kUrl, /*pad=*/false);
}

bool TokensEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Throttle::Throttle(int maxFailures, std::chrono::seconds window, std::shared_ptr<Clock> now)
    : maxFailures(maxFailures), window(window), clock(now ? std::move(now) : SystemClock::Shared()) {}

// Below the limit, failures drop out one by one. At the limit all stay until the newest has aged:
// with failures at 0, 2, 4, 6 and 8 s, the first is over 60 s old at 61 s, yet the lock holds
// until 68 s.
void Throttle::pruneLocked(Time now) {
  if (failures_.empty()) return;
  if (failures_.size() < size_t(maxFailures)) {
    while (!failures_.empty() && now - failures_.front() >= window) failures_.pop_front();
    return;
  }
  if (now - failures_.back() >= window) failures_.clear();
}

Throttle::Decision Throttle::Allow() {
  std::lock_guard lock(mu_);
  Time now = clock->Now();
  pruneLocked(now);
  if (failures_.size() < size_t(maxFailures)) return {};
  return {false, failures_.back() + window - now};
}

void Throttle::Failure() {
  std::lock_guard lock(mu_);
  Time now = clock->Now();
  pruneLocked(now);
  failures_.push_back(now);
}

void Throttle::Success() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

}  // namespace tavik::auth
