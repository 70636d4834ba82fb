// The pure decision of a pull on one path, apart from the files: what the
// local, the member's and the agreed state of the path say to do.
#pragma once

#include <optional>
#include <string_view>

namespace tavik::share::detail {

enum class Decision {
  kAgree,                // same content or both absent: base := R
  kTake,                 // only the member changed it, or deleted here and changed there
  kTrash,                // only the member deleted it
  kWait,                 // only this device changed it
  kKeepEdit,             // changed here, deleted there: the file stays, base := ""
  kKeepWinner,           // changed on both sides, this device won: the base stays
  kTakeKeepingConflict,  // changed on both sides, the member won
};

// Whether the decision changes this device's copy.
bool Moves(Decision d);

// The three-way decision, by the first row that holds. L, R and B are the
// local, the member's and the agreed state ("" for none); localWins is the
// tie-break of two edits.
Decision Decide(std::string_view L, std::string_view R, std::string_view B, bool localWins);

// The decision of a pull: Decide, reconciled with what the member will do
// when it pulls from here, when it tells its own agreed state for this device
// (memberBase). When both sides would wait for each other, or both would move
// (a base that missed a step, or a state that came back), the newer state wins
// on both sides alike (localNewer), so the two copies end equal either way.
Decision DecidePull(std::string_view L, std::string_view R, std::string_view B,
                    std::optional<std::string_view> memberBase, bool localWins, bool localNewer);

}  // namespace tavik::share::detail
