// The agent assembly: builds the running agent out of its parts, starts the
// long-running tasks, reports the start, and takes everything down in a fixed
// order when its context ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cmd/tavik/service.h"
#include "core/agent.h"

namespace tavik::cmd {

// Runs the agent until `ctx` ends. Exactly one value goes to `started`: Ok once
// the agent is up, or the error the start failed with. `echo` copies the log
// records to standard error.
Status runAgent(const Context& ctx, const std::string& cfgPath, bool echo,
                std::shared_ptr<StartResult> started);

// Called with the agent once it is built, before anything is served (test
// drivers take the agent this way).
using AgentHook = std::function<void(const std::shared_ptr<core::Agent>&)>;
Status runAgentWithHook(const Context& ctx, const std::string& cfgPath, bool echo,
                        std::shared_ptr<StartResult> started, const AgentHook& onAgent);

// The device name: the host name, or "tavik-" and six characters of the
// device ID when there is none.
std::string deviceName(const std::string& hostName, const std::string& deviceID);

}  // namespace tavik::cmd
