// The system this agent runs on, as the coordinator is told.
#include "core/agent.h"

namespace tavik::core {

std::string_view HostPlatform() { return "linux"; }

}  // namespace tavik::core
