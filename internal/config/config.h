// The agent's configuration: a YAML file written by hand, laid over built-in
// defaults, then over TAVIK_* environment variables, and validated as a whole.
// The agent never writes the file; a missing file means the defaults apply.
//
//   config::Config cfg;
//   if (auto st = config::Load(config::DefaultConfigFile(), cfg); !st) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik::config {

// A signed count of nanoseconds, written in YAML as a duration text ("26h",
// "1h30m", "90s") and printed in its canonical form ("26h0m0s").
class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit on purpose
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr std::chrono::nanoseconds Std() const { return std::chrono::nanoseconds(ns_); }
  // The canonical text: "26h0m0s", "1.5s", "250ms", "0s".
  std::string String() const;

  // Parses a duration text: decimal numbers with optional fractions, each with a
  // unit (ns, us, µs, ms, s, m, h), optionally signed. Errors read like
  // `time: missing unit in duration "90"`.
  static Result<Duration> Parse(std::string_view text);

  friend constexpr auto operator<=>(Duration, Duration) = default;

 private:
  int64_t ns_ = 0;
};

struct Server {
  std::string listen;
  Duration sessionTTL;
};

struct Peer {
  std::string listen;
  int64_t p2pPort = 0;
  std::vector<std::string> relays;
};

struct Log {
  std::string level;
  std::string file;
  int64_t maxSizeMB = 0;
  int64_t maxBackups = 0;
  int64_t maxAgeDays = 0;
};

struct Health {
  Duration backupMaxAgeGreen;
  Duration backupMaxAgeYellow;
  Duration verifyMaxAge;
  Duration buddyOfflineYellow;
  double quotaYellowPercent = 0;
};

struct Coordinator {
  std::string url;
};

struct Config {
  std::string dataDir;
  config::Server server;
  config::Peer peer;
  config::Log log;
  config::Health health;
  config::Coordinator coordinator;

  // All violations joined into one error (one line each), in a fixed order.
  Status Validate() const;
};

// Environment lookup: the value and whether the variable is set.
using Lookup = std::function<std::optional<std::string>(const std::string&)>;
// The process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

// Deployment settings of the hosted service.
inline constexpr std::string_view kDefaultCoordinatorURL = "https://api.tavik.app";
std::vector<std::string> DefaultRelays();

// The built-in defaults (the data directory from DefaultDataDir).
Config Default();

// Reads `path` (a missing file is fine), overlays the environment and
// validates. On failure `out` is the empty Config.
Status Load(const std::string& path, Config& out, const Lookup& lookup = ProcessEnv);

// Overlays TAVIK_* variables onto cfg.
void applyEnv(Config& cfg, const Lookup& lookup);

// Parts of Validate, exposed for tests and for the callers that check an
// address on its own.
Status validateLoopback(std::string_view addr);
Status validateCoordinatorURL(std::string_view url);

// Linux: /var/lib/tavik for root, else $XDG_DATA_HOME/tavik or
// ~/.local/share/tavik. Windows: %ProgramData%\Tavik.
std::string DefaultDataDir();
std::string DefaultConfigFile();
// The same rules with an explicit environment and user id (for tests).
std::string defaultDataDirFor(const Lookup& lookup, bool root);

}  // namespace tavik::config
