// The decision of a pull on one path as a truth table: states are content
// hashes ("a", "b", "c") or "" for no file.
#include "share/decide.h"

#include <gtest/gtest.h>

namespace tavik::share::detail {
namespace {

// Turns a decision into text so that a failed expectation prints words rather than a number; the
// tests compare these strings, so each decision needs a distinct one.
const char* nameOf(Decision d) {
  switch (d) {
    case Decision::kAgree:
      return "agree";
    case Decision::kTake:
      return "take";
    case Decision::kTrash:
      return "trash";
    case Decision::kWait:
      return "wait";
    case Decision::kKeepEdit:
      return "keep edit";
    case Decision::kKeepWinner:
      return "keep winner";
    case Decision::kTakeKeepingConflict:
      return "take keeping conflict";
  }
  return "?";
}

TEST(Decide, ThreeWayTruthTable) {
  struct Row {
    const char* what;
    std::string_view local, member, agreed;
    // Each row runs with both values of the tie-break. The columns differ only where both sides
    // hold different, non-empty content that also differs from the agreed state; elsewhere the
    // equal columns prove that the tie-break has no say.
    Decision ifLocalWins, ifMemberWins;
  } rows[] = {
      {"same content", "a", "a", "b", Decision::kAgree, Decision::kAgree},
      {"same content, never agreed", "a", "a", "", Decision::kAgree, Decision::kAgree},
      {"deleted on both sides", "", "", "a", Decision::kAgree, Decision::kAgree},
      {"only the member changed it", "a", "b", "a", Decision::kTake, Decision::kTake},
      {"new at the member", "", "b", "", Decision::kTake, Decision::kTake},
      {"only the member deleted it", "a", "", "a", Decision::kTrash, Decision::kTrash},
      {"only this device changed it", "b", "a", "a", Decision::kWait, Decision::kWait},
      {"only this device deleted it", "", "a", "a", Decision::kWait, Decision::kWait},
      {"changed here, deleted there", "b", "", "a", Decision::kKeepEdit, Decision::kKeepEdit},
      {"new here, never at the member", "b", "", "", Decision::kWait, Decision::kWait},
      {"changed on both sides", "b", "c", "a", Decision::kKeepWinner, Decision::kTakeKeepingConflict},
      {"new on both sides, different", "b", "c", "", Decision::kKeepWinner, Decision::kTakeKeepingConflict},
      {"deleted here, changed there", "", "c", "a", Decision::kTake, Decision::kTake},
  };
  for (const auto& r : rows) {
    EXPECT_STREQ(nameOf(Decide(r.local, r.member, r.agreed, true)), nameOf(r.ifLocalWins)) << r.what;
    EXPECT_STREQ(nameOf(Decide(r.local, r.member, r.agreed, false)), nameOf(r.ifMemberWins)) << r.what;
  }
}

// The two lists together cover all seven decisions, so a new one has to be added to one of them as
// well as to nameOf.
TEST(Decide, MovesAreTheDecisionsThatChangeThisCopy) {
  for (Decision d : {Decision::kTake, Decision::kTrash, Decision::kTakeKeepingConflict})
    EXPECT_TRUE(Moves(d));
  for (Decision d : {Decision::kAgree, Decision::kWait, Decision::kKeepEdit, Decision::kKeepWinner}) {
    EXPECT_FALSE(Moves(d)) << nameOf(d);
  }
}

// With the member's own agreed state the two sides reach the same end: when
// both would wait or both would move, the newer state wins.
TEST(Decide, PullReconcilesWithWhatTheMemberWillDo) {
  struct Row {
    const char* what;
    std::string_view local, member, agreed;
    // No value means the member told nothing, and the plain three-way decision stands; "" would
    // mean that it told of no agreed file.
    std::optional<std::string_view> memberAgreed;
    bool localNewer;
    Decision want;
  } rows[] = {
      {"the member tells nothing", "b", "a", "a", std::nullopt, false, Decision::kWait},
      {"the sides agree", "a", "a", "b", "c", false, Decision::kAgree},
      {"one waits, one moves", "b", "a", "a", "a", false, Decision::kWait},
      {"both wait, this copy newer", "b", "c", "c", "b", true, Decision::kWait},
      {"both wait, the member's newer", "b", "c", "c", "b", false, Decision::kTakeKeepingConflict},
      {"both wait, the member's newer deletion", "b", "", "", "b", false, Decision::kTrash},
      {"both move, this copy newer", "b", "c", "b", "c", true, Decision::kWait},
      {"both move, the member's newer", "b", "c", "b", "c", false, Decision::kTakeKeepingConflict},
      {"both move, nothing here, the member's newer", "", "c", "", "c", false, Decision::kTake},
  };
  // In the row "both move, this copy newer", Decide(b, c, b) and the swapped Decide(c, b, c) both
  // give kTake, which would only exchange the two contents; the newer local copy therefore waits.
  for (const auto& r : rows) {
    // The tie-break is fixed to false because no row here reaches the case of two competing edits,
    // in either direction; only localNewer settles these rows.
    EXPECT_STREQ(nameOf(DecidePull(r.local, r.member, r.agreed, r.memberAgreed, false, r.localNewer)),
                 nameOf(r.want))
        << r.what;
  }
}

}  // namespace
}  // namespace tavik::share::detail
