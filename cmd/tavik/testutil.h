// Fakes of the system for the command tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/testutil.h"
#include "cmd/tavik/exec.h"
#include "cmd/tavik/firewall.h"
#include "cmd/tavik/service.h"

namespace tavik::cmd::testing {

// A TCP port that was free a moment ago on 127.0.0.1.
inline int freePort() { return testutil::FreeLoopbackPort(SOCK_STREAM); }

using testutil::TempDir;

// Records every command line; answers from a table keyed by the joined words
// (the first entry whose key starts the line wins), else success with no output.
class FakeRunner final : public CommandRunner {
 public:
  struct Answer {
    std::string output;
    int exitCode = 0;
  };
  void On(std::string prefix, Answer a) { answers_.emplace_back(std::move(prefix), std::move(a)); }

  Result<std::string> Run(const Context&, const std::vector<std::string>& argv) override {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    std::lock_guard lock(mu_);
    calls_.push_back(argv);
    for (const auto& [prefix, a] : answers_) {
      if (line.rfind(prefix, 0) != 0) continue;
      if (a.exitCode == 0) return a.output;
      auto d = std::make_shared<CommandFailure>();
      d->exitCode = a.exitCode;
      d->output = a.output;
      return Fail(Error::WithDetail(fmt::format("{}: exit status {}: {}", argv[0], a.exitCode, a.output), d));
    }
    return std::string();
  }
  std::vector<std::vector<std::string>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls as joined lines.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) {
      std::string line;
      for (const auto& a : c) line += (line.empty() ? "" : " ") + a;
      out.push_back(line);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Answer>> answers_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace tavik::cmd::testing
