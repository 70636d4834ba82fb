// The service shell on Linux: a systemd unit managed with systemctl, readiness
// reported with sd_notify, error entries in the journal.
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "cmd/tavik/service.h"
#include "cmd/tavik/signals.h"

namespace tavik::cmd {

// Returned by State and Uninstall when the unit file is absent; callers recognise it with Is
// rather than by its text.
const Error ErrNotInstalled = Error::Sentinel("the service is not installed");

// ---- StartResult ----

void StartResult::Put(Status st) {
  {
    // The inner block releases the lock before notifying, so a woken waiter does not run straight
    // into a held mutex.
    std::lock_guard lock(mu_);
    // Later values are dropped: after Put(Fail) a Put(Ok) leaves the failure in place.
    if (value_) return;
    value_ = std::move(st);
  }
  cv_.notify_all();
}

// The predicate is checked before waiting, so a value that is already there returns at once, even
// with a zero duration. A timeout gives an empty optional. The value is copied, not taken, so a
// later call sees it again.
std::optional<Status> StartResult::WaitFor(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return value_.has_value(); });
  return value_;
}

// ---- program ----

program::program(std::string cfgPath, AgentRunner runAgent, Options opts)
    : cfgPath_(std::move(cfgPath)), runAgent_(std::move(runAgent)), opts_(std::move(opts)) {
  // _Exit runs no destructors or atexit handlers, which matters because the call comes from the
  // agent's thread while others still run.
  if (!opts_.exit) opts_.exit = [](int code) { std::_Exit(code); };
}

// A thread object destroyed while joinable would terminate the process, so the thread is either
// joined or detached here. After a successful Stop it is already joined and nothing is left to do.
program::~program() {
  if (!agent_.joinable()) return;
  bool closed;
  {
    std::lock_guard lock(done_->mu);
    closed = done_->closed;
  }
  // A run that never ended keeps only shared state; it may outlive us.
  if (closed)
    agent_.join();
  else
    agent_.detach();
}

// Runs the agent on its own thread and blocks until it reports a result or startTimeout passes.
// The thread captures copies and shared pointers but not this, so that it can go on after the
// object is gone.
Status program::Start() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel_ = cancel;
  done_ = std::make_shared<Done>();
  auto result = std::make_shared<StartResult>();
  auto running = std::make_shared<std::atomic<bool>>(false);
  auto logSys = logToSystem_ ? logToSystem_ : [](std::string_view) {};
  agent_ = std::thread(
      [ctx, result, running, logSys, done = done_, run = runAgent_, path = cfgPath_, exitFn = opts_.exit] {
        Status st = run(ctx, path, false, result);
        // Ends the process only for a failure that nobody asked for: a cancelled run is an
        // ordinary stop, and a failure before running is set is reported by Start itself.
        if (!st && !ctx.Done() && running->load()) {
          logSys("Tavik wurde unerwartet beendet: " + st.error().Message());
          exitFn(1);
          return;
        }
        {
          // Set under the mutex so that Stop cannot check the flag, miss the change and then sleep
          // through the notification.
          std::lock_guard lock(done->mu);
          done->closed = true;
        }
        done->cv.notify_all();
      });
  auto got = result->WaitFor(opts_.startTimeout);
  // A timeout does not cancel the agent; cancel_ stays set, so a later Stop can still end it.
  if (!got) {
    logSys("Tavik konnte nicht starten: Zeitüberschreitung nach 30 Sekunden");
    return Fail("agent did not start within 30s");
  }
  if (!*got) {
    logSys("Tavik konnte nicht starten: " + got->error().Message());
    return Fail(got->error());
  }
  // The shared flag is for the agent's thread, which may outlive this object; the member serves
  // Running().
  running->store(true);
  running_.store(true);
  return Ok();
}

// Cancels the agent and waits for its thread to mark itself closed. Without an earlier Start there
// is nothing to cancel and the result is Ok. A second call after a successful stop also returns
// Ok, because closed stays true and the thread is no longer joinable.
Status program::Stop() {
  if (!cancel_) return Ok();
  cancel_();
  std::unique_lock lock(done_->mu);
  // On a timeout the thread stays joinable, and the destructor decides between join and detach.
  if (!done_->cv.wait_for(lock, opts_.stopTimeout, [&] { return done_->closed; })) {
    return Fail("agent did not stop within 15s");
  }
  lock.unlock();
  if (agent_.joinable()) agent_.join();
  return Ok();
}

// ---- systemd ----

namespace {

// One word of an ExecStart line: double-quoted, with backslash, quote,
// specifier (%) and variable ($) characters escaped.
Result<std::string> execWord(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // A line break would start a new directive in the unit. The cast keeps UTF-8 text valid: the
    // first byte of "ü", 0xC3, would be -61 as a signed char and be refused as a control
    // character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(Errorf("{} cannot stand in a unit file", Quote(s)));
    }
    // For example, a"b%c becomes "a\"b%%c" with its outer quotes.
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '%') out.push_back('%');
    if (c == '$') out.push_back('$');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// For settings written without quotes: only % is doubled, since systemd expands specifiers there,
// while quotes, backslashes and $ stay as they are.
Result<std::string> plainValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(Errorf("{} cannot stand in a unit file", Quote(s)));
    }
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  return out;
}

class Systemd final : public ServiceManager {
 public:
  Systemd(ServiceConfig cfg, SystemdOptions opts, std::string unit)
      : cfg_(std::move(cfg)), opts_(std::move(opts)), unitText_(std::move(unit)) {
    // The name "Tavik" gives "tavik.service".
    unitName_ = AsciiLower(cfg_.name) + ".service";
    unitPath_ = (std::filesystem::path(opts_.unitDir) / unitName_).string();
    under_ = opts_.underSystemd.value_or(RunningUnderSystemd());
  }

  Status Install() override {
    // An existing unit is never overwritten; it has to be uninstalled first.
    if (Stat(unitPath_)) return Fail(Errorf("unit file already exists: {}", unitPath_));
    TAVIK_TRY(WriteFileAtomic(unitPath_, unitText_, {.mode = 0644, .sync = true}));
    // systemd has to reread its units before enable. Install does not start the service.
    TAVIK_TRY(systemctl({"daemon-reload"}));
    return systemctl({"enable", unitName_});
  }

  Status Uninstall() override {
    if (!Stat(unitPath_)) return Fail(ErrNotInstalled);
    // Disabling comes before the removal because systemctl reads the [Install] section of the file
    // to undo the links; the reload afterwards makes systemd forget the unit.
    TAVIK_TRY(systemctl({"disable", unitName_}));
    TAVIK_TRY(Remove(unitPath_));
    return systemctl({"daemon-reload"});
  }

  Status Start() override { return systemctl({"start", unitName_}); }
  Status Stop() override { return systemctl({"stop", unitName_}); }

  Result<ServiceStatus> State() override {
    if (!Stat(unitPath_)) return Fail(ErrNotInstalled);
    // is-active answers with a state word, and a non-zero exit for every
    // state but active; anything else is a failure of systemctl itself.
    auto out = opts_.runner->Run(Context::Background(), {"systemctl", "is-active", unitName_});
    std::string state = out ? *out : "";
    const auto* failure = out ? nullptr : out.error().As<CommandFailure>();
    // A stopped service arrives here as a failed command, such as "inactive\n" with exit code 3,
    // so the word is taken from the failure's output.
    if (failure) state = failure->output;
    while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.pop_back();
    if (state == "active" || state == "reloading" || state == "refreshing") return ServiceStatus::kRunning;
    if (state == "inactive" || state == "failed") return ServiceStatus::kStopped;
    if (state == "activating" || state == "deactivating" || state == "maintenance")
      return ServiceStatus::kUnknown;
    // An unknown word counts as an error only if systemctl failed as well; with exit code 0 it is
    // an unknown state.
    if (!out) return Fail(out.error());
    return ServiceStatus::kUnknown;
  }

  bool Interactive() const override { return !under_; }

  Status Run(ServiceHooks& hooks) override {
    SignalContext sig(Context::Background());
    // A failed start returns before readiness is reported, and Stop is not called.
    TAVIK_TRY(hooks.Start());
    // The unit has Type=notify, so systemd treats the service as started only after this message.
    sd_notify(0, "READY=1");
    sig.ctx().Wait();
    sd_notify(0, "STOPPING=1");
    return hooks.Stop();
  }

  void LogError(std::string_view text) override {
    if (!under_) return;
    // The explicit length is needed because a string_view need not end in a null byte. Priority 3
    // is the syslog level for errors, and the null pointer ends the field list.
    sd_journal_send("MESSAGE=%.*s", static_cast<int>(text.size()), text.data(), "PRIORITY=3",
                    "SYSLOG_IDENTIFIER=tavik", nullptr);
  }

 private:
  Status systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), "systemctl");
    auto r = opts_.runner->Run(Context::Background(), args);
    if (!r) return Fail(r.error());
    return Ok();
  }

  ServiceConfig cfg_;
  SystemdOptions opts_;
  std::string unitText_, unitName_, unitPath_;
  bool under_ = false;
};

}  // namespace

void logToSystem(ServiceManager& svc, std::string_view text) { svc.LogError(text); }

// Both signs are required: a shell started inside a service inherits the variables but has a
// parent other than process 1.
bool RunningUnderSystemd() {
  if (getppid() != 1) return false;
  const char* inv = std::getenv("INVOCATION_ID");
  const char* notify = std::getenv("NOTIFY_SOCKET");
  return (inv && *inv) || (notify && *notify);
}

Result<std::string> SystemdUnit(const ServiceConfig& cfg) {
  TAVIK_ASSIGN(std::string description, plainValue(cfg.description));
  TAVIK_ASSIGN(std::string exec, execWord(cfg.executable));
  for (const auto& a : cfg.arguments) {
    TAVIK_ASSIGN(std::string w, execWord(a));
    exec += " " + w;
  }
  std::string unit = "[Unit]\nDescription=" + description + "\n";
  // Wants pulls the target in and After sets the order; neither does the other's work.
  if (cfg.delayedAutoStart) unit += "Wants=network-online.target\nAfter=network-online.target\n";
  unit += "\n[Service]\nType=notify\nNotifyAccess=main\nExecStart=" + exec + "\n";
  if (!cfg.restart.empty()) {
    TAVIK_ASSIGN(std::string restart, plainValue(cfg.restart));
    unit += "Restart=" + restart + "\nRestartSec=5\n";
  }
  // The agent needs up to 15 s to stop. Its servers hold a descriptor per
  // connection, idle ones included: room for tens of thousands.
  unit += "TimeoutStopSec=20\nLimitNOFILE=65536\n\n[Install]\nWantedBy=multi-user.target\n";
  return unit;
}

Result<std::unique_ptr<ServiceManager>> NewSystemdService(ServiceConfig cfg, SystemdOptions opts) {
  // Building the text first makes an unusable path or argument fail here, before anything touches
  // the disk.
  TAVIK_ASSIGN(std::string unit, SystemdUnit(cfg));
  if (!opts.runner) opts.runner = NewProcessRunner();
  return std::unique_ptr<ServiceManager>(new Systemd(std::move(cfg), std::move(opts), std::move(unit)));
}

}  // namespace tavik::cmd
