/*
 * Feeds EvaluateHealth a recovery-kit flag, a list of buddies and fixed thresholds, and checks the
 * level, the ordered reasons, the named verifier and the JSON form. Cases are written as ages in
 * hours; health() turns those into time points counted back from one constant moment, so results
 * don't depend on the clock. A table covers the rules and their boundaries, while two further
 * tests look at the latest backup time and the exact serialized text.
 */
#include "core/health.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/timefmt.h"

namespace tavik::core {
namespace {

using namespace std::chrono_literals;
using Hours = std::chrono::hours;

// Fixed so that boundary cases such as exactly 26 h are hit to the second; a real clock would
// drift past them.
const Time kNow = *ParseRFC3339("2026-06-10T12:00:00Z");

// The table's ages sit on or next to these limits, so changing a value here means revisiting the
// cases.
config::Health thresholds() {
  return {.backupMaxAgeGreen = 26h,
          .backupMaxAgeYellow = 72h,
          .verifyMaxAge = 192h,
          .buddyOfflineYellow = 48h,
          .quotaYellowPercent = 90};
}

// A buddy with its ages (absent: never) and quota use.
struct B {
  std::string name;
  // Hours before kNow, in the order the cases list them; an empty value becomes an absent time,
  // not age zero.
  std::optional<Hours> seen, backup, verify;
  bool verifyFailed = false;
  int64_t quota = 0, used = 0;
};

store::BuddyHealth health(const B& b) {
  // Keeps "never" apart from "just now": no age gives no time, 10h gives 02:00 on the same day.
  auto ago = [](std::optional<Hours> h) -> std::optional<Time> {
    if (!h) return std::nullopt;
    return kNow - *h;
  };
  return {.buddyID = b.name + "-id",
          .displayName = b.name,
          .lastSeen = ago(b.seen),
          .lastBackupOK = ago(b.backup),
          .lastVerifyOK = ago(b.verify),
          .lastVerifyFailed = b.verifyFailed,
          .quotaBytes = b.quota,
          .usedBytes = b.used};
}

// Baseline within every threshold: seen 1 h ago, backup and verification 10 h old, half the quota
// used. On its own with a confirmed kit it rates green.
B fresh(std::string name) { return {name, 1h, 10h, 10h, false, 100, 50}; }

TEST(EvaluateHealth, Table) {
  struct Case {
    std::string what;
    bool kit;
    std::vector<B> buddies;
    Level level;
    // Compared as a whole vector, so the order counts: reasons for red come before those for
    // yellow.
    std::vector<std::string> reasons;
    // Filled in the green cases alone; yellow and red expect it empty even when a verification is
    // fresh.
    std::string verifiedBy;
  } cases[] = {
      {"no buddy, kit not confirmed", false, {}, Level::kRed, {"recovery_kit_not_confirmed", "no_buddy"}, ""},
      {"no buddy, kit confirmed", true, {}, Level::kRed, {"no_buddy"}, ""},
      {"fresh and verified", true, {fresh("Anna")}, Level::kGreen, {}, "Anna"},
      {"fresh, kit not confirmed", false, {fresh("Anna")}, Level::kRed, {"recovery_kit_not_confirmed"}, ""},
      {"backup 30 h old",
       true,
       {{"Anna", 1h, 30h, 10h, false, 100, 50}},
       Level::kYellow,
       {"backup_aging"},
       ""},
      {"backup exactly 26 h old",
       true,
       {{"Anna", 1h, 26h, 10h, false, 100, 50}},
       Level::kYellow,
       {"backup_aging"},
       ""},
      {"backup exactly 72 h old",
       true,
       {{"Anna", 1h, 72h, 10h, false, 100, 50}},
       Level::kRed,
       {"no_recent_backup"},
       ""},
      {"never backed up", true, {{"Anna", 1h, {}, {}, false, 100, 0}}, Level::kRed, {"no_recent_backup"}, ""},
      {"seen exactly 48 h ago is not offline",
       true,
       {{"Anna", 48h, 10h, 10h, false, 100, 50}},
       Level::kGreen,
       {},
       "Anna"},
      {"seen 49 h ago",
       true,
       {{"Anna", 49h, 10h, 10h, false, 100, 50}},
       Level::kYellow,
       {"buddy_offline"},
       ""},
      {"never seen", true, {{"Anna", {}, 10h, 10h, false, 100, 50}}, Level::kYellow, {"buddy_offline"}, ""},
      {"quota exactly 90 % used", true, {{"Anna", 1h, 10h, 10h, false, 100, 90}}, Level::kGreen, {}, "Anna"},
      {"quota 91 % used", true, {{"Anna", 1h, 10h, 10h, false, 100, 91}}, Level::kYellow, {"quota_high"}, ""},
      {"quota 0 is never high", true, {{"Anna", 1h, 10h, 10h, false, 0, 5000}}, Level::kGreen, {}, "Anna"},
      {"verification stale everywhere",
       true,
       {{"Anna", 1h, 10h, 193h, false, 100, 50}},
       Level::kYellow,
       {"verification_stale"},
       ""},
      {"never verified",
       true,
       {{"Anna", 1h, 10h, {}, false, 100, 50}},
       Level::kYellow,
       {"verification_stale"},
       ""},
      {"one failed verification outweighs a fresh one",
       true,
       {{"Anna", 1h, 10h, 10h, true, 100, 50}, fresh("Bert")},
       Level::kRed,
       {"verification_failed"},
       ""},
      {"latest backup of any buddy decides the age",
       true,
       {{"Anna", 1h, 100h, 100h, false, 100, 50}, fresh("Bert")},
       Level::kGreen,
       {},
       "Bert"},
      {"first fresh buddy in list order is named",
       true,
       {fresh("Anna"), fresh("Bert")},
       Level::kGreen,
       {},
       "Anna"},
      {"red keeps its yellow reasons, red first",
       false,
       {{"Anna", {}, 30h, 10h, false, 100, 95}},
       Level::kRed,
       {"recovery_kit_not_confirmed", "backup_aging", "buddy_offline", "quota_high"},
       ""},
      {"failed verification with an old backup",
       true,
       {{"Anna", 1h, 80h, 80h, true, 100, 50}},
       Level::kRed,
       {"no_recent_backup", "verification_failed"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<store::BuddyHealth> in;
    for (const auto& b : c.buddies) in.push_back(health(b));
    Health h = EvaluateHealth(c.kit, in, thresholds(), kNow);
    // Comparing the texts makes a failure show the level by name.
    EXPECT_EQ(LevelText(h.level), LevelText(c.level));
    EXPECT_EQ(h.reasons, c.reasons);
    EXPECT_EQ(h.verifiedBy, c.verifiedBy);
  }
}

// Anna's backup is 100 h old and Bert's 5 h, so 07:00 on the day of kNow is expected although Bert
// comes second.
TEST(EvaluateHealth, LastBackupIsTheLatestOfAll) {
  Health h = EvaluateHealth(true, {health({"Anna", 1h, 100h, 100h}), health({"Bert", 1h, 5h, 5h})},
                            thresholds(), kNow);
  ASSERT_TRUE(h.lastBackup);
  EXPECT_EQ(*h.lastBackup, kNow - 5h);
  // Without buddies there is no backup time at all, rather than some default time.
  EXPECT_FALSE(EvaluateHealth(false, {}, thresholds(), kNow).lastBackup);
}

// ordered_json keeps insertion order, so comparing the dumped text also pins the order of the
// keys.
TEST(EvaluateHealth, JSON) {
  // The backup is 10 h before 12:00, hence 02:00 in the expected text.
  Health green = EvaluateHealth(true, {health(fresh("Anna"))}, thresholds(), kNow);
  EXPECT_EQ(nlohmann::ordered_json(green).dump(),
            R"({"level":"green","reasons":[],"lastBackup":"2026-06-10T02:00:00Z","verifiedBy":"Anna"})");
  // With nothing to report, lastBackup stays as null while verifiedBy is left out entirely.
  Health red = EvaluateHealth(false, {}, thresholds(), kNow);
  EXPECT_EQ(nlohmann::ordered_json(red).dump(),
            R"({"level":"red","reasons":["recovery_kit_not_confirmed","no_buddy"],"lastBackup":null})");
}

}  // namespace
}  // namespace tavik::core
