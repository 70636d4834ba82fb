// The commands' view of the real system on Linux.
#include <unistd.h>

#include <climits>

#include "base/file.h"
#include "cmd/tavik/cli.h"
#include "cmd/tavik/login.h"
#include "cmd/tavik/wire.h"
#include "http/http.h"
#include "picker/picker.h"

namespace tavik::cmd {

// Follows the link the kernel keeps for the running process. readlink writes no terminating zero,
// so the string is built from the returned length.
Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(ErrnoError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

// Service manager and firewall share one process runner, which both lambdas hold by value. Fields
// not set here, such as env and probeTimeout, keep the defaults from Deps.
Deps ProductionDeps() {
  Deps d;
  auto runner = NewProcessRunner();
  d.newServiceManager = [runner](const ServiceConfig& sc) {
    return NewSystemdService(sc, {.runner = runner});
  };
  d.firewall = [runner] { return DetectFirewall(runner); };
  d.runAgent = runAgent;
  d.executable = executablePath;
  d.probe = [](const Context& ctx, const std::string& url) -> Result<int> {
    // Each probe uses its own client that keeps no idle connection, so nothing is left open
    // between probes.
    http::Client client(http::ClientOptions{.maxIdleConnsPerHost = 0});
    TAVIK_ASSIGN(auto resp, client.Get(ctx, url));
    int code = resp.status;
    resp.Close();
    return code;
  };
  d.runLogin = [](const std::string& path, std::ostream& out, std::ostream& err) {
    return runLogin(path, out, err);
  };
  d.pickFolder = [](const std::string& title, const std::string& initial) -> Result<std::string> {
    return picker::RunHelper(title, initial);
  };
  return d;
}

}  // namespace tavik::cmd
