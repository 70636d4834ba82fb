// tavik-coordinator: the coordinator service as a program.
//
//   tavik-coordinator [flags] [serve]                         run until SIGINT/SIGTERM
//   tavik-coordinator [flags] queue-command DEVICE KIND [JSON]   queue a command for a device
//   tavik-coordinator [flags] command ID                          a command and its result (JSON)
//   tavik-coordinator [flags] device-status DEVICE                a device's latest status report (JSON)
//   tavik-coordinator [flags] unlink-device DEVICE               detach a device from its account
//   tavik-coordinator version
#include <pthread.h>

#include <csignal>
#include <iostream>
#include <thread>

#include "coordserver/coordserver.h"
#include "logging/logging.h"

namespace {

using namespace tavik;

constexpr std::string_view kVersion = "v0.9.0";

constexpr std::string_view kUsage =
    "Aufruf: tavik-coordinator [Optionen] [serve | queue-command GERÄT ART [JSON] | command ID | "
    "device-status GERÄT | unlink-device GERÄT | "
    "version]\n"
    "  --config DATEI      Konfigurationsdatei (YAML)\n"
    "  --listen ADRESSE    Adresse und Port (z. B. 127.0.0.1:8440)\n"
    "  --data ORDNER       Datenordner (Datenbank, Postausgang)\n"
    "  --public-url URL    Adresse, unter der Nutzer und Geräte den Dienst erreichen\n";

struct Args {
  std::string config, listen, data, publicURL;
  std::vector<std::string> rest;
};

// "--name value", "--name=value", one or two dashes; stops at the first word.
bool Parse(const std::vector<std::string>& argv, Args& a, std::string& err) {
  for (size_t i = 0; i < argv.size(); ++i) {
    std::string arg = argv[i];
    if (arg.empty() || arg[0] != '-') {
      a.rest.assign(argv.begin() + long(i), argv.end());
      return true;
    }
    if (arg == "--") {
      a.rest.assign(argv.begin() + long(i) + 1, argv.end());
      return true;
    }
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1), value;
    bool inline_ = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inline_ = true;
    }
    std::string* dst = name == "config"       ? &a.config
                       : name == "listen"     ? &a.listen
                       : name == "data"       ? &a.data
                       : name == "public-url" ? &a.publicURL
                                              : nullptr;
    if (!dst) {
      err = "unbekannte Option: " + arg;
      return false;
    }
    if (!inline_) {
      if (i + 1 >= argv.size()) {
        err = "Option ohne Wert: " + arg;
        return false;
      }
      value = argv[++i];
    }
    *dst = value;
  }
  return true;
}

int Main(const std::vector<std::string>& argv) {
  Args a;
  std::string err;
  if (!Parse(argv, a, err)) {
    std::cerr << err << "\n" << kUsage;
    return 2;
  }
  std::string cmd = a.rest.empty() ? "serve" : a.rest[0];
  if (cmd == "version") {
    std::cout << kVersion << "\n";
    return 0;
  }
  auto cfg = coordserver::ReadConfig(a.config);
  if (cfg) {
    // Flags win over the file.
    if (!a.listen.empty()) cfg->listen = a.listen;
    if (!a.data.empty()) cfg->dataDir = a.data;
    if (!a.publicURL.empty()) cfg->publicURL = a.publicURL;
    if (auto st = cfg->Finish(); !st) cfg = Fail(st.error());
  }
  if (!cfg) {
    std::cerr << "Fehler: " << cfg.error().Message() << "\n";
    return 1;
  }
  auto out = logging::New({.level = cfg->logLevel, .echo = true});
  if (!out) {
    std::cerr << "Fehler: " << out.error().Message() << "\n";
    return 1;
  }
  Logger log = out->logger;

  // SIGINT and SIGTERM end the service; one thread waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread waiter([stop, cancel = cancel] {
    int sig = 0;
    sigwait(&stop, &sig);
    cancel();
  });
  waiter.detach();

  auto svc = coordserver::Service::New(ctx, *cfg, {.log = log});
  if (!svc) {
    log.Error("coordinator failed", {{"err", svc.error()}});
    std::cerr << "Fehler: " << svc.error().Message() << "\n";
    return 1;
  }
  int rc = 0;
  if (cmd == "serve") {
    if (auto st = (*svc)->Run(ctx); !st) {
      std::cerr << "Fehler: " << st.error().Message() << "\n";
      rc = 1;
    }
  } else if (cmd == "queue-command" && (a.rest.size() == 3 || a.rest.size() == 4)) {
    auto id = (*svc)->QueueCommand(ctx, a.rest[1], a.rest[2], a.rest.size() == 4 ? a.rest[3] : "{}");
    if (!id) {
      std::cerr << "Fehler: " << id.error().Message() << "\n";
      rc = 1;
    } else {
      std::cout << *id << "\n";
    }
  } else if ((cmd == "command" || cmd == "device-status") && a.rest.size() == 2) {
    auto text =
        cmd == "command" ? (*svc)->CommandState(ctx, a.rest[1]) : (*svc)->LatestStatus(ctx, a.rest[1]);
    if (!text) {
      std::cerr << "Fehler: " << text.error().Message() << "\n";
      rc = 1;
    } else {
      std::cout << *text << "\n";
    }
  } else if (cmd == "unlink-device" && a.rest.size() == 2) {
    if (auto st = (*svc)->UnlinkDevice(ctx, a.rest[1]); !st) {
      std::cerr << "Fehler: " << st.error().Message() << "\n";
      rc = 1;
    }
  } else {
    std::cerr << kUsage;
    rc = 2;
  }
  svc->reset();
  if (out->close) out->close().IgnoreError();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return Main(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
