/*
 * Tests the tokens for form and uniqueness, the comparison for length and content, and the
 * throttle on a fake clock that the tests advance themselves, so a minute's lock is checked
 * without waiting.
 */
#include "api/auth/auth.h"

#include <gtest/gtest.h>

#include <set>

namespace tavik::auth {
namespace {

using namespace std::chrono_literals;

// 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
TEST(NewToken, FortyThreeUrlSafeCharactersEachTimeNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = NewToken();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), 43u);
    EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(TokensEqual, LengthAndEveryByteCount) {
  EXPECT_TRUE(TokensEqual("abc", "abc"));
  EXPECT_TRUE(TokensEqual("", ""));
  EXPECT_FALSE(TokensEqual("abc", "abd"));
  EXPECT_FALSE(TokensEqual("abc", "ab"));
  EXPECT_FALSE(TokensEqual("", "a"));
  // The explicit length keeps the zero byte inside the strings; a comparison that stopped there
  // would call them equal.
  EXPECT_FALSE(TokensEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(Throttle, FiveFailuresLockUntilAMinuteAfterTheLast) {
  auto clock = std::make_shared<FakeClock>(Time{} + 1000h);
  Throttle t(5, 60s, clock);
  // The failures fall at 0, 2, 4, 6 and 8 s and the clock ends at 10 s, so the lock runs until 68
  // s.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(t.Allow().allowed) << i;
    t.Failure();
    clock->Advance(2s);
  }
  // The fifth failure was 2 s ago: 58 s to wait.
  auto d = t.Allow();
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.wait, 58s);
  clock->Advance(57s);
  d = t.Allow();  // refused attempts do not extend the lock
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.wait, 1s);
  clock->Advance(1s);
  EXPECT_TRUE(t.Allow().allowed);
}

TEST(Throttle, OldFailuresAgeOutBelowTheLimitAndSuccessClears) {
  auto clock = std::make_shared<FakeClock>(Time{} + 1000h);
  Throttle t(5, 60s, clock);
  for (int i = 0; i < 4; ++i) t.Failure();
  clock->Advance(61s);
  t.Failure();  // the four old ones are gone: one failure now
  for (int i = 0; i < 3; ++i) t.Failure();
  EXPECT_TRUE(t.Allow().allowed);  // four in the window
  t.Failure();
  EXPECT_FALSE(t.Allow().allowed);
  t.Success();
  EXPECT_TRUE(t.Allow().allowed);
}

}  // namespace
}  // namespace tavik::auth
