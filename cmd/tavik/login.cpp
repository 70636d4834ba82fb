#include "cmd/tavik/login.h"

#include <ostream>

#include "config/config.h"

namespace tavik::cmd {

const Error ErrNoConsoleSignIn =
    Error::Sentinel("console sign-in needs the coordinator client, which this build does not include");

int runLogin(const std::string& cfgPath, std::ostream&, std::ostream& err, const config::Lookup& env) {
  config::Config cfg;
  if (auto st = config::Load(cfgPath, cfg, env); !st) {
    err << fmt::format("Fehler: {}\n", st.error());
    return 1;
  }
  if (cfg.Coordinator.URL.empty()) {
    err << "Für dieses Gerät ist kein Tavik-Dienst eingetragen (coordinator.url).\n";
    return 1;
  }
  err << fmt::format("Fehler: {}\n", ErrNoConsoleSignIn);
  return 1;
}

}  // namespace tavik::cmd
