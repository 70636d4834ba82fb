/*
 * Picks what a pull does with one path by comparing content states as plain strings; it touches no
 * files and keeps no state.
 */
#include "share/decide.h"

namespace tavik::share::detail {

bool Moves(Decision d) {
  return d == Decision::kTake || d == Decision::kTrash || d == Decision::kTakeKeepingConflict;
}

Decision Decide(std::string_view L, std::string_view R, std::string_view B, bool localWins) {
  if (L == R) return Decision::kAgree;
  if (L == B) return R.empty() ? Decision::kTrash : Decision::kTake;
  if (R == B) return Decision::kWait;
  // Both sides differ from the base and from each other here, so an empty R means a deletion
  // meeting an edit.
  if (R.empty()) return Decision::kKeepEdit;
  if (!L.empty()) return localWins ? Decision::kKeepWinner : Decision::kTakeKeepingConflict;
  return Decision::kTake;
}

Decision DecidePull(std::string_view L, std::string_view R, std::string_view B,
                    std::optional<std::string_view> memberBase, bool localWins, bool localNewer) {
  Decision d = Decide(L, R, B, localWins);
  if (!memberBase || d == Decision::kAgree) return d;
  // The member runs the same rows with the sides swapped; of two edits it wins
  // exactly when this device does not.
  Decision memberWill = Decide(R, L, *memberBase, !L.empty() && !R.empty() && !localWins);
  if (Moves(d) != Moves(memberWill)) return d;
  // With L=b, R=c, B=c and memberBase=b both sides say kWait; unless this copy is newer, it takes
  // c.
  if (localNewer) return Moves(d) ? Decision::kWait : d;
  return R.empty() ? Decision::kTrash : L.empty() ? Decision::kTake : Decision::kTakeKeepingConflict;
}

}  // namespace tavik::share::detail
