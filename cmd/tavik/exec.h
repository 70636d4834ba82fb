// Running the system's tools (systemctl, ufw, firewall-cmd, nft): always an
// argument vector, never a shell line; output of both streams collected; a
// time-out after which the tool is killed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavik::cmd {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs argv[0] (looked up on PATH) with the rest as arguments and returns
  // its standard output and standard error together. A non-zero exit, a
  // time-out or a missing program fails with "<tool>: %w: %s": the cause
  // ("exit status 1", "signal: killed", `exec: "ufw": executable file not
  // found in $PATH`) and the collected output.
  virtual Result<std::string> Run(const Context& ctx, const std::vector<std::string>& argv) = 0;
};

// The real runner. Each run is bounded by `timeout` (and by ctx).
std::shared_ptr<CommandRunner> NewProcessRunner(std::chrono::milliseconds timeout = std::chrono::seconds(30));

// What a failed run carries besides its text: the output and exit status.
struct CommandFailure : ErrorDetail {
  int exitCode = -1;  // -1: did not run or was killed
  std::string output;
};

}  // namespace tavik::cmd
