// Web-interface sign-in helpers: session and CSRF tokens and the throttle of
// failed sign-in attempts.
//
//   TAVIK_ASSIGN(std::string token, auth::NewToken());   // 43 URL-safe characters
//   auth::Throttle t;                                     // 5 failures in 60 s
//   if (auto d = t.Allow(); !d.allowed) ... d.wait ...
//   t.Failure();  t.Success();
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tavik::auth {

// 32 random bytes as unpadded URL-safe base64 (43 characters); failure:
// "generate token: %w".
Result<std::string> NewToken();

// Same length and same bytes, compared without stopping at a difference.
bool TokensEqual(std::string_view a, std::string_view b);

// The failed-attempt throttle: once MaxFailures failures lie within Window,
// every attempt is refused until Window after the newest of them; refused
// attempts do not extend the lock. Thread-safe.
class Throttle {
 public:
  explicit Throttle(int maxFailures = 5, std::chrono::seconds window = std::chrono::seconds(60),
                    std::shared_ptr<Clock> now = nullptr);

  struct Decision {
    bool allowed = true;
    Duration wait{};  // until an attempt is allowed again (when refused)
  };
  Decision Allow();
  void Failure();
  void Success();

  const int maxFailures;
  const Duration window;
  const std::shared_ptr<Clock> clock;

 private:
  void pruneLocked(Time now);
  std::mutex mu_;
  std::deque<Time> failures_;  // oldest first
};

}  // namespace tavik::auth
