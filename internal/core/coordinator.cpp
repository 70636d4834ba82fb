// The coordinator's steps of the main loop: the greeting with the status
// report (at start and every tenth tick), and every tick the internet
// pairings, remote commands and peer addresses. The loop calls them only when
// a coordinator client exists; the coordinator client fills them in.
#include "core/agent.h"

namespace tavik::core {

void Agent::helloCoordinator(const Context&) {}

void Agent::reportStatus(const Context&) {}

void Agent::coordinatorTick(const Context&) {}

}  // namespace tavik::core
