/*
 * Turns the words of a command line into one action and an exit code: 0 for success, 1 for a
 * failed action, 2 for wrong usage. The global flags are parsed first, then the config path is
 * made absolute, a Service is built around it, and the command word picks the handler. The version
 * and folder picker commands branch off earlier, so they need neither a config path nor a service
 * manager. Firewall, service manager, web probe and agent runner come in through Deps, so a caller
 * can replace them.
 */
#include "cmd/tavik/cli.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>

#include "base/format.h"
#include "base/hostport.h"
#include "cmd/tavik/signals.h"

namespace tavik::cmd {
namespace {

// String flags with the parsing rules of the common flag packages: "-name" or
// "--name", the value after "=" or as the next word; parsing stops at the
// first word that is not a flag or after "--"; "-h"/"-help" asks for help.
class FlagSet {
 public:
  // def is kept beside value so that the help still shows the default after parsing has changed
  // the value.
  struct Flag {
    std::string name, usage, def, value;
  };
  // The usage text is already printed when kHelp or kError is returned, so callers only have to
  // choose an exit code.
  enum class Outcome { kOk, kHelp, kError };

  FlagSet(std::string name, std::ostream& out) : name_(std::move(name)), out_(out) {}
  // value starts out as the default, so get() needs no special case for a flag that was not given.
  void addString(std::string name, std::string def, std::string usage) {
    flags_[name] = Flag{name, std::move(usage), def, def};
  }
  // Throws std::out_of_range for a name that was never added.
  std::string get(const std::string& name) const { return flags_.at(name).value; }
  void setUsage(std::function<void()> u) { usage_ = std::move(u); }
  const std::vector<std::string>& args() const { return args_; }

  // Consumes words from the front, so args() afterwards holds what follows the flags:
  // {"--config=/a", "status"} sets config to "/a" and leaves {"status"}. When a flag is repeated,
  // the last value wins.
  Outcome parse(std::vector<std::string> args) {
    args_ = std::move(args);
    while (!args_.empty()) {
      const std::string s = args_.front();
      // An empty word or a lone "-" counts as an ordinary word and ends the flags.
      if (s.size() < 2 || s[0] != '-') break;
      size_t minuses = 1;
      if (s[1] == '-') {
        minuses = 2;
        if (s.size() == 2) {
          // The "--" itself is dropped; the words after it stay untouched even if they begin with
          // "-".
          args_.erase(args_.begin());
          break;
        }
      }
      std::string name = s.substr(minuses);
      // Refuses forms such as "---config" and "--=x".
      if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
      args_.erase(args_.begin());
      std::optional<std::string> value;
      // Splits at the first "=", so "config=a=b" yields the value "a=b". "config=" yields an empty
      // value that counts as given, and the next word is not taken.
      if (size_t eq = name.find('=', 1); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      auto it = flags_.find(name);
      if (it == flags_.end()) {
        // Help is looked for only after the lookup failed, so a flag added under the name "h" or
        // "help" would take precedence.
        if (name == "help" || name == "h") {
          usage();
          return Outcome::kHelp;
        }
        return fail("flag provided but not defined: -" + name);
      }
      // The next word is taken whatever it looks like: "--config --help" sets config to "--help".
      if (!value && !args_.empty()) {
        value = args_.front();
        args_.erase(args_.begin());
      }
      if (!value) return fail("flag needs an argument: -" + name);
      it->second.value = *value;
    }
    return Outcome::kOk;
  }

  // The flag list: name, type, usage and a non-empty default.
  std::string defaults() const {
    std::string out;
    for (const auto& [name, f] : flags_) {  // sorted by name
      out += "  -" + name + " string\n    \t" + f.usage;
      if (!f.def.empty()) out += " (default " + Quote(f.def) + ")";
      out += "\n";
    }
    return out;
  }

  void usage() const {
    if (usage_)
      usage_();
    else
      out_ << "Usage of " << name_ << ":\n" << defaults();
  }

 private:
  Outcome fail(const std::string& msg) {
    out_ << msg << "\n";
    usage();
    return Outcome::kError;
  }

  std::string name_;
  std::ostream& out_;
  std::map<std::string, Flag> flags_;
  std::function<void()> usage_;
  std::vector<std::string> args_;
};

// This is a format string whose one placeholder takes the version, so a literal brace added to the
// text must be doubled. It ends with the options heading because the flag list is appended
// directly.
constexpr std::string_view kUsageHead =
    "Tavik Agent {}\n\nVerwendung:\n"
    "  tavik [--config DATEI] run        Agent starten (Vordergrund oder als Dienst)\n"
    "  tavik [--config DATEI] install    Als Systemdienst installieren\n"
    "  tavik uninstall                   Systemdienst entfernen\n"
    "  tavik [--config DATEI] status     Status von Dienst und Weboberfläche\n"
    "  tavik [--config DATEI] login      Gerät mit deinem Konto verbinden (auch ohne Bildschirm)\n"
    "  tavik version                     Version anzeigen\n\nOptionen:\n";

constexpr std::string_view kConfigUsage = "Pfad zur Konfigurationsdatei (YAML)";

// The usage callback keeps a plain pointer to the FlagSet and a reference to err. The set lives on
// the heap so that its address survives the return; err must outlive it.
std::unique_ptr<FlagSet> mainFlags(std::ostream& err, const std::string& defaultConfig) {
  auto fs = std::make_unique<FlagSet>("tavik", err);
  fs->addString("config", defaultConfig, std::string(kConfigUsage));
  fs->setUsage(
      [&err, raw = fs.get()] { err << fmt::format(fmt::runtime(kUsageHead), kVersion) << raw->defaults(); });
  return fs;
}

// Clean absolute form of a path, relative to the working directory.
Result<std::string> absolutePath(const std::string& p) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p.empty() ? "." : p, ec);
  if (ec) return Fail(Errorf("{}", ec.message()));
  // Works on the text alone, so links are not resolved and the file need not exist. From /home/x,
  // "../a/" becomes "/home/a/" and then loses its slash.
  std::string out = abs.lexically_normal().string();
  // The size test keeps the root "/" from becoming an empty string.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Failing to install or to start gives 1, while a firewall problem only prints a hint. A config
// that does not load skips the firewall step without a message, and the start is still tried.
int cmdInstall(Service& svc, const std::string& cfgPath, std::ostream& out, std::ostream& err,
               const Deps& deps) {
  if (auto st = svc.mgr->Install(); !st) {
    err << fmt::format("Installation fehlgeschlagen: {}\n", st.error());
    return 1;
  }
  out << fmt::format("Dienst {} installiert (Konfiguration: {}).\n", Quote(kServiceName), cfgPath);
  config::Config cfg;
  if (config::Load(cfgPath, cfg, deps.env)) {
    if (auto hp = SplitHostPort(cfg.peer.listen)) {
      int port = ParsePort(hp->port).value_or(0);
      // The lambda gives the macro's early return a Status to return; directly in this function it
      // would leave the whole command before the service is started.
      Status st = [&]() -> Status {
        TAVIK_ASSIGN_WRAP(std::string exe, deps.executable(), "locate executable");
        auto fw = deps.firewall();
        return addFirewallRule(fw.get(), exe, port, cfg.peer.p2pPort);
      }();
      if (!st)
        err << fmt::format("Hinweis: Firewall-Regel für Port {} konnte nicht angelegt werden: {}\n", port,
                           st.error());
    }
  }
  if (auto st = svc.mgr->Start(); !st) {
    err << fmt::format("Dienst konnte nicht gestartet werden: {}\n", st.error());
    return 1;
  }
  out << "Dienst gestartet. Weboberfläche: http://127.0.0.1:7420\n";
  return 0;
}

// Only a failed Uninstall gives 1. The firewall rule is removed last, so it stays in place when
// the service could not be removed.
int cmdUninstall(Service& svc, std::ostream& out, std::ostream& err, const Deps& deps) {
  svc.mgr->Stop().IgnoreError();  // a service that is not running is fine here
  if (auto st = svc.mgr->Uninstall(); !st) {
    err << fmt::format("Deinstallation fehlgeschlagen: {}\n", st.error());
    return 1;
  }
  auto fw = deps.firewall();
  removeFirewallRule(fw.get()).IgnoreError();  // no firewall or no rule: nothing to remove
  out << fmt::format("Dienst {} entfernt. Daten bleiben erhalten.\n", Quote(kServiceName));
  return 0;
}

int cmdRun(Service& svc, const std::string& cfgPath, std::ostream& err, const Deps& deps) {
  // In an interactive session the agent runs directly and ends on signals; otherwise the service
  // manager drives the program object.
  Status st = svc.mgr->Interactive() ? runForeground(cfgPath, deps.runAgent) : svc.mgr->Run(*svc.prg);
  if (!st) {
    err << fmt::format("Fehler: {}\n", st.error());
    return 1;
  }
  return 0;
}

int cmdPickFolder(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                  const Deps& deps) {
  FlagSet fs("pick-folder", err);
  fs.addString("title", "", "Fenstertitel");
  fs.addString("initial", "", "Startordner");
  // Asking for help also ends with 2 here, as any outcome but kOk does.
  if (fs.parse(args) != FlagSet::Outcome::kOk) return 2;
  if (!deps.pickFolder) {
    err << "Fehler: folder picker not available\n";
    return 1;
  }
  auto bytes = deps.pickFolder(fs.get("title"), fs.get("initial"));
  if (!bytes) {
    err << fmt::format("Fehler: {}\n", bytes.error());
    return 1;
  }
  // Written exactly as the picker returned it, with no line break added, so a reading process gets
  // just those bytes.
  out << *bytes;
  out.flush();
  return 0;
}

}  // namespace

std::string UsageText(const std::string& defaultConfigFile) {
  std::ostringstream err;
  mainFlags(err, defaultConfigFile)->usage();
  return err.str();
}

Result<Service> newService(const std::string& cfgPath, const Deps& deps) {
  auto wrapped = [&](Error e) { return Fail(Wrap(e, "service setup")); };
  ServiceConfig sc;
  // The installed service starts with these words and so comes back through run() with the same
  // config file. The path must be absolute, since a service has its own working directory.
  sc.arguments = {"--config", cfgPath, "run"};
  auto exe = deps.executable();
  if (!exe) return wrapped(exe.error());
  sc.executable = *exe;
  Service svc;
  svc.prg = std::make_unique<program>(cfgPath, deps.runAgent, deps.programOptions);
  auto mgr = deps.newServiceManager(sc);
  if (!mgr) return wrapped(mgr.error());
  svc.mgr = std::move(*mgr);
  // The log callback holds a plain pointer to the manager. Moving the Service keeps the manager at
  // its address, but the callback must not be used once the manager is gone.
  ServiceManager* raw = svc.mgr.get();
  svc.prg->SetSystemLog([raw](std::string_view text) { logToSystem(*raw, text); });
  return svc;
}

Status runForeground(const std::string& cfgPath, const AgentRunner& runAgent) {
  // Has to stay alive until runAgent returns, because the agent runs under its context.
  SignalContext sig(Context::Background());
  return runAgent(sig.ctx(), cfgPath, true, std::make_shared<StartResult>());
}

// The service state is only reported; the exit code depends on the config and the web probe. An
// agent running in the foreground without an installed service can therefore still give 0.
int printStatus(ServiceManager& svc, const std::string& cfgPath, std::ostream& out, const Deps& deps) {
  auto state = svc.State();
  if (!state) {
    if (state.error().Is(ErrNotInstalled))
      out << "Dienst:          nicht installiert\n";
    else
      out << fmt::format("Dienst:          unbekannt ({})\n", state.error());
  } else {
    std::string_view text = *state == ServiceStatus::kRunning   ? "läuft"
                            : *state == ServiceStatus::kStopped ? "gestoppt"
                                                                : "unbekannt";
    out << "Dienst:          " << text << "\n";
  }
  config::Config cfg;
  if (auto st = config::Load(cfgPath, cfg, deps.env); !st) {
    out << fmt::format("Konfiguration:   fehlerhaft ({})\n", st.error());
    return 1;
  }
  const std::string base = "http://" + cfg.server.listen;
  // Only checks that the address is well formed; the split parts are not used.
  if (auto hp = SplitHostPort(cfg.server.listen); !hp) {
    out << fmt::format("Weboberfläche:   Fehler ({})\n", hp.error());
    return 1;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), deps.probeTimeout);
  // Releases the timeout's context on each of the returns below.
  ScopedCancel release(cancel);
  auto code = deps.probe(ctx, base + "/api/v1/health");
  if (!code) {
    out << fmt::format("Weboberfläche:   nicht erreichbar unter {}\n", base);
    return 1;
  }
  if (*code == 200) {
    out << fmt::format("Weboberfläche:   erreichbar unter {}\n", base);
    return 0;
  }
  out << fmt::format("Weboberfläche:   antwortet mit HTTP {}\n", *code);
  return 1;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Deps& deps) {
  const std::string defaultConfig =
      deps.defaultConfigFile.empty() ? config::DefaultConfigFile() : deps.defaultConfigFile;
  auto flags = mainFlags(err, defaultConfig);
  if (flags->parse(args) != FlagSet::Outcome::kOk) return 2;
  // Refers to the list inside flags, which therefore has to live as long as rest is used.
  const auto& rest = flags->args();
  if (rest.empty()) {
    flags->usage();
    return 2;
  }
  // Must come before the check for a single word, because this command has flags of its own.
  if (rest[0] == "pick-folder") return cmdPickFolder({rest.begin() + 1, rest.end()}, out, err, deps);
  // Global flags belong before the command: "run --config x" stops parsing at "run", leaves three
  // words and ends here with 2.
  if (rest.size() > 1) {
    flags->usage();
    return 2;
  }
  const std::string& word = rest[0];
  if (word == "version") {
    out << kVersion << "\n";
    return 0;
  }
  auto cfgPath = absolutePath(flags->get("config"));
  if (!cfgPath) {
    err << fmt::format("Fehler: Konfigurationspfad: {}\n", cfgPath.error());
    return 1;
  }
  // Built before the word is compared, so a failing setup is reported with 1 even for an unknown
  // command.
  auto svc = newService(*cfgPath, deps);
  if (!svc) {
    err << fmt::format("Fehler: {}\n", svc.error());
    return 1;
  }
  if (word == "run") return cmdRun(*svc, *cfgPath, err, deps);
  if (word == "install") return cmdInstall(*svc, *cfgPath, out, err, deps);
  if (word == "uninstall") return cmdUninstall(*svc, out, err, deps);
  if (word == "status") return printStatus(*svc->mgr, *cfgPath, out, deps);
  if (word == "login") return deps.runLogin(*cfgPath, out, err);
  err << fmt::format("Unbekannter Befehl {}\n\n", Quote(word));
  flags->usage();
  return 2;
}

}  // namespace tavik::cmd
