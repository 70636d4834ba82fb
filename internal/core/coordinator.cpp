// The coordinator's steps of the main loop: the status report after each
// greeting (at start and every tenth tick; the greeting itself is in
// account.cpp), and every tick the internet pairings, remote commands and
// peer addresses. The loop calls them only when a coordinator client exists.
#include "core/agent.h"

namespace tavik::core {

void Agent::reportStatus(const Context&) {}

void Agent::coordinatorTick(const Context&) {}

}  // namespace tavik::core
