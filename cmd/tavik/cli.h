// The command line: run, install, uninstall, status, login, version and the
// hidden pick-folder, with the flag --config.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/tavik/firewall.h"
#include "cmd/tavik/service.h"
#include "config/config.h"

namespace tavik::cmd {

// Everything the commands reach outside the process, so tests can replace it.
struct Deps {
  std::function<Result<std::unique_ptr<ServiceManager>>(const ServiceConfig&)> newServiceManager;
  // The system's firewall, nullptr when there is none.
  std::function<std::unique_ptr<Firewall>()> firewall;
  AgentRunner runAgent;
  // The absolute path of the running program.
  std::function<Result<std::string>()> executable;
  // Sends GET to `url` and answers the status code (the body is not read).
  std::function<Result<int>(const Context&, const std::string& url)> probe;
  std::chrono::milliseconds probeTimeout{3000};
  // The console sign-in (configuration path, stdout, stderr) -> exit code.
  std::function<int(const std::string&, std::ostream&, std::ostream&)> runLogin;
  // The folder picker of the interactive session: the bytes to print.
  std::function<Result<std::string>(const std::string& title, const std::string& initial)> pickFolder;
  config::Lookup env = config::ProcessEnv;
  std::string defaultConfigFile;  // empty: config::DefaultConfigFile()
  program::Options programOptions;
};

// The real world: systemd, the detected firewall, runAgent, the HTTP client.
Deps ProductionDeps();

// The entry: arguments without the program name; returns the exit code.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Deps& deps);

// The usage text with the flag list below it.
std::string UsageText(const std::string& defaultConfigFile);

// The service object and the service manager handle it is run with.
struct Service {
  std::unique_ptr<program> prg;
  std::unique_ptr<ServiceManager> mgr;
};
// "service setup: %w" on failure.
Result<Service> newService(const std::string& cfgPath, const Deps& deps);

// Runs the agent until SIGINT or SIGTERM.
Status runForeground(const std::string& cfgPath, const AgentRunner& runAgent);

// The three status lines; 0 only when the web interface answered 200.
int printStatus(ServiceManager& svc, const std::string& cfgPath, std::ostream& out, const Deps& deps);

}  // namespace tavik::cmd
