// The service shell: the system's service manager behind an interface (systemd
// on Linux), and `program`, the service object that starts the agent when the
// service manager starts the service and stops it when asked to.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/tavik/exec.h"

namespace tavik::cmd {

inline constexpr std::string_view kVersion = "v0.9.0";
inline constexpr std::string_view kServiceName = "Tavik";
inline constexpr std::string_view kServiceDescription =
    "Verschlüsselte Backups bei Freund:innen – Hintergrunddienst mit lokaler Weboberfläche.";

// "the service is not installed"
extern const Error ErrNotInstalled;

enum class ServiceStatus { kUnknown, kRunning, kStopped };

struct ServiceConfig {
  std::string name = std::string(kServiceName);
  std::string displayName = std::string(kServiceName);
  std::string description = std::string(kServiceDescription);
  std::string executable;              // absolute path of this program
  std::vector<std::string> arguments;  // "--config", path, "run"
  bool delayedAutoStart = true;        // on Linux: started once the network is up
  std::string restart = "on-failure";
};

// What the service manager calls when it starts and stops the service.
class ServiceHooks {
 public:
  virtual ~ServiceHooks() = default;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Status Install() = 0;
  virtual Status Uninstall() = 0;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
  // ErrNotInstalled when the service doesn't exist.
  virtual Result<ServiceStatus> State() = 0;
  // False when the service manager started this process.
  virtual bool Interactive() const = 0;
  // Under the service manager: calls hooks.Start, reports readiness, waits
  // until the manager asks the service to stop, then calls hooks.Stop.
  virtual Status Run(ServiceHooks& hooks) = 0;
  // An error entry in the system log of the service (logToSystem).
  virtual void LogError(std::string_view text) = 0;
};

// Writes `text` as an error entry into the system log of the service; does
// nothing where there is none.
void logToSystem(ServiceManager& svc, std::string_view text);

// systemd: a unit "<name lower-case>.service" in `unitDir`, run through
// systemctl. `underSystemd` says whether this process is a systemd service.
struct SystemdOptions {
  std::string unitDir = "/etc/systemd/system";
  std::shared_ptr<CommandRunner> runner;
  std::optional<bool> underSystemd;  // none: detect
};
Result<std::unique_ptr<ServiceManager>> NewSystemdService(ServiceConfig cfg, SystemdOptions opts = {});

// The unit file text for cfg; fails for texts a unit file cannot carry.
Result<std::string> SystemdUnit(const ServiceConfig& cfg);
// Whether this process was started by systemd as a service.
bool RunningUnderSystemd();

// One error value handed from the agent to whoever waits for its start; never
// blocks the sender (the first value wins).
class StartResult {
 public:
  void Put(Status st);
  // The value, once one arrived within `d`.
  std::optional<Status> WaitFor(std::chrono::steady_clock::duration d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> value_;
};

// runAgent's shape: context, configuration path, echo to stderr, start result.
using AgentRunner =
    std::function<Status(const Context&, const std::string&, bool, std::shared_ptr<StartResult>)>;

// The service object.
class program final : public ServiceHooks {
 public:
  struct Options {
    std::chrono::milliseconds startTimeout{30000};
    std::chrono::milliseconds stopTimeout{15000};
    // Ends the process after an unexpected end of a started agent.
    std::function<void(int)> exit;
  };
  program(std::string cfgPath, AgentRunner runAgent, Options opts);
  ~program() override;

  // Needs the system log to report into; set before Start.
  void SetSystemLog(std::function<void(std::string_view)> logToSystem) {
    logToSystem_ = std::move(logToSystem);
  }

  Status Start() override;
  Status Stop() override;
  bool Running() const { return running_.load(); }
  const std::string& ConfigPath() const { return cfgPath_; }

 private:
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
  };
  std::string cfgPath_;
  AgentRunner runAgent_;
  Options opts_;
  std::function<void(std::string_view)> logToSystem_;
  CancelFunc cancel_;
  std::shared_ptr<Done> done_;
  std::atomic<bool> running_{false};
  std::thread agent_;
};

}  // namespace tavik::cmd
