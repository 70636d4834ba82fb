/*
 * Checks ignore rules, policy merging and JSON, maintenance parameters and retention through the
 * public functions of the policy header. The ignore tests run tables of cases, and a failing row
 * is named by its path or pattern. The retention tests share a fixture that pins the time zone,
 * because snapshots are grouped by local hours, days and weeks.
 */
#include "repo/policy.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tavik::repo {
namespace {

// One matcher holds the whole rule list, so rules also act on each other: keep.tmp matches "*.tmp"
// first and is brought back by the later "!keep.tmp".
TEST(IgnoreMatcher, GitignoreSemantics) {
  IgnoreMatcher m({
      "# a comment",
      "*.tmp",
      "!keep.tmp",
      "/build",
      "cache/",
      "docs/**/*.pdf",
      "a/b",
      "[Tt]humbs.db",
      "",
  });
  // The folder flag is part of the input: "cache/" ignores the folder cache but not a file of that
  // name.
  struct Case {
    const char* path;
    bool dir;
    bool ignored;
  };
  Case cases[] = {
      {"x.tmp", false, true},
      {"deep/er/x.tmp", false, true},
      {"keep.tmp", false, false},  // negated later
      {"sub/keep.tmp", false, false},
      {"build", true, true},  // anchored
      {"src/build", true, false},
      {"cache", true, true},  // folders only
      {"cache", false, false},
      {"a/cache", true, true},
      {"docs/x.pdf", false, true},  // "**" spans zero folders
      {"docs/1/2/x.pdf", false, true},
      {"other/docs/x.pdf", false, false},
      {"a/b", false, true},  // inner slash anchors
      {"z/a/b", false, false},
      {"Thumbs.db", false, true},
      {"thumbs.db", false, true},
      {"xthumbs.db", false, false},
      {"# a comment", false, false},
      {"notes.txt", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.Ignored(c.path, c.dir), c.ignored) << c.path << " dir=" << c.dir;
}

// Calls GlobMatch directly, one path component at a time. A "[" without its closing bracket stands
// for itself, and a backslash takes away the meaning of the "*" after it.
TEST(IgnoreMatcher, GlobEdgeCases) {
  struct Case {
    const char* pat;
    const char* name;
    bool match;
  };
  Case cases[] = {
      {"*", "", true},        {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false},       {"?", "ü", true},
      {"??", "ü", false},  // one character, not one byte
      {"[a-c]x", "bx", true}, {"[!a-c]x", "bx", false}, {"[!a-c]x", "dx", true},        {"\\*", "*", true},
      {"\\*", "a", false},    {"[", "[", true},         {"*.tar.gz", "x.tar.gz", true},
  };
  for (const auto& c : cases) EXPECT_EQ(GlobMatch(c.pat, c.name), c.match) << c.pat << " vs " << c.name;
}

TEST(Policy, SetFieldsOfTheOverlayWinAndUnsetOnesKeepTheBase) {
  // Zero is a set value, unlike an unset field: keepHourly 0 replaces the default 48, while
  // keepDaily isn't named here and stays 7.
  Policy global = Policy::Defaults().MergedWith(
      Policy{.retention = {.keepLatest = 10, .keepHourly = 0, .keepAnnual = 0}});
  Policy source{.ignoreRules = std::vector<std::string>{"*.o"}, .volumeShadowCopy = "when-available"};
  Policy eff = global.MergedWith(source);
  EXPECT_EQ(eff.retention.keepHourly, 0);
  EXPECT_EQ(eff.retention.keepDaily, 7);  // default stays
  EXPECT_EQ(eff.ignoreRules->size(), 1u);
  EXPECT_EQ(eff.volumeShadowCopy, "when-available");
}

TEST(Policy, JsonRoundTripKeepsUnsetFieldsUnset) {
  Policy source{.ignoreRules = std::vector<std::string>{"*.o"}, .volumeShadowCopy = "when-available"};
  auto back = Policy::FromJson(source.ToJson());
  ASSERT_TRUE(back) << back.error().Message();
  // The JSON texts are compared, which covers the fields without needing an equality operator on
  // Policy.
  EXPECT_EQ(back->ToJson(), source.ToJson());
  EXPECT_FALSE(back->retention.keepLatest.has_value());  // unset stays unset
}

TEST(Policy, MalformedJsonIsRefused) {
  // Well-formed JSON with a string where a bool belongs; the next line is JSON that is cut off.
  EXPECT_FALSE(Policy::FromJson("{\"keepSymlinks\": \"yes\"}"));
  EXPECT_FALSE(Policy::FromJson("{"));
}

TEST(MaintenanceParams, JsonRoundTrip) {
  MaintenanceParams mp;
  mp.owner = "tavik@host";
  auto mb = MaintenanceParams::FromJson(mp.ToJson());
  ASSERT_TRUE(mb);
  EXPECT_EQ(mb->ToJson(), mp.ToJson());
}

class Retention : public ::testing::Test {
 protected:
  // The previous TZ is copied into a string first, since setenv may invalidate the pointer getenv
  // returned. tzset makes the C library take up the new zone.
  void SetUp() override {
    old_ = getenv("TZ") ? getenv("TZ") : "";
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    setenv("TZ", old_.c_str(), 1);
    tzset();
  }
  std::string old_;
};

// At(1, 1) is 25 hours after the base, so Tuesday 01:00 UTC.
Time At(int day, int hour) {
  // 2024-01-01 (a Monday) 00:00 UTC plus days and hours.
  return FromUnixMillis(1704067200000LL + (int64_t(day) * 24 + hour) * 3600000LL);
}

TEST_F(Retention, KeepsLatestAndNewestPerBucket) {
  std::vector<RetentionCandidate> snaps;
  // Four snapshots a day for 20 days.
  for (int d = 0; d < 20; d++)
    for (int h : {1, 7, 13, 19}) snaps.push_back({std::to_string(d) + "-" + std::to_string(h), At(d, h)});
  // The rules add up: 3 latest, 4 further days and 1 further week leave 8 of the 80 snapshots.
  RetentionPolicy p{.keepLatest = 3, .keepDaily = 5, .keepWeekly = 2};
  auto expired = ExpiredSnapshots(p, snaps);
  std::set<std::string> kept;
  for (auto& s : snaps)
    if (std::find(expired.begin(), expired.end(), s.id) == expired.end()) kept.insert(s.id);
  // Latest three, the newest of each of the last five days (day 19 already
  // among them), and the newest of the last two ISO weeks (week of day 14..19
  // is day 19, week of day 7..13 is day 13).
  std::set<std::string> want = {"19-19", "19-13", "19-7", "18-19", "17-19", "16-19", "15-19", "13-19"};
  EXPECT_EQ(kept, want);
}

TEST_F(Retention, IncompleteKeptOnlyWhileNewerThanLastComplete) {
  std::vector<RetentionCandidate> snaps = {
      {"old-partial", At(0, 1), true},
      {"complete", At(0, 2), false},
      {"new-partial", At(0, 3), true},
  };
  // keepLatest has room for all three, so old-partial expires only because a newer complete
  // snapshot exists.
  auto expired = ExpiredSnapshots(RetentionPolicy{.keepLatest = 10}, snaps);
  EXPECT_EQ(expired, std::vector<std::string>{"old-partial"});
  // Nothing to keep by: everything complete expires.
  EXPECT_EQ(ExpiredSnapshots(RetentionPolicy{}, {{"a", At(1, 1)}}), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace tavik::repo
