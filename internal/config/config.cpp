/*
 * Builds the agent's configuration and decides whether it may be used. Load starts from Default,
 * decodes the YAML file over it, applies the environment, fills in the log path and then calls
 * Validate, so a later source wins over an earlier one and the checks see the final values. The
 * caller's Config is written only at the end: with the finished result, or with an empty one on
 * failure. Validate gathers its errors instead of stopping at the first.
 */
#include "config/config.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "base/hostport.h"
#include "config/decode.h"
#include "config/url.h"

namespace tavik::config {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRelayPeerID = "12D3KooWR2vn7GJE5xQdQSfMHQCtyjMQkiyqt7tXBqBTbn1oq2Nn";

// A whole decimal number with an optional sign that fits 64 bits.
std::optional<int64_t> parseDecimal(std::string_view s) {
  // from_chars takes a leading minus but no plus, so the plus is stripped here; a minus right
  // after it is refused, or +-5 would read as -5.
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s[0] == '-')) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool isLoopbackIP(std::string_view host, bool& isIP) {
  std::string h(host);
  in_addr v4{};
  in6_addr v6{};
  isIP = false;
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    isIP = true;
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    isIP = true;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// A configuration is a short hand-written file; anything longer than this
// (say a device file given as the path) is refused rather than read on.
constexpr size_t kMaxConfigBytes = 4 << 20;

Result<std::string> readConfigFile(const std::string& path) {
  return ReadFile(path, {.maxBytes = kMaxConfigBytes});
}

}  // namespace

std::vector<std::string> DefaultRelays() {
  return {
      fmt::format("/dns/relay.tavik.app/udp/4001/quic-v1/p2p/{}", kRelayPeerID),
      fmt::format("/dns/relay.tavik.app/tcp/4001/p2p/{}", kRelayPeerID),
  };
}

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string DefaultConfigFile() { return (std::filesystem::path(DefaultDataDir()) / "config.yaml").string(); }

Config Default() {
  Config c;
  c.dataDir = DefaultDataDir();
  c.server = {.listen = "127.0.0.1:7420", .sessionTTL = 720h};
  c.peer = {.listen = ":7421", .p2pPort = 7422, .relays = DefaultRelays()};
  c.log = {.level = "info", .file = "", .maxSizeMB = 10, .maxBackups = 5, .maxAgeDays = 30};
  c.health = {.backupMaxAgeGreen = 26h,
              .backupMaxAgeYellow = 72h,
              .verifyMaxAge = 192h,
              .buddyOfflineYellow = 48h,
              .quotaYellowPercent = 90};
  c.coordinator = {.url = std::string(kDefaultCoordinatorURL)};
  return c;
}

void applyEnv(Config& cfg, const Lookup& lookup) {
  auto nonEmpty = [&](const char* name, std::string& field) {
    if (auto v = lookup(name); v && !v->empty()) field = *v;
  };
  nonEmpty("TAVIK_DATA_DIR", cfg.dataDir);
  nonEmpty("TAVIK_LISTEN", cfg.server.listen);
  nonEmpty("TAVIK_LOG_LEVEL", cfg.log.level);
  nonEmpty("TAVIK_PEER_LISTEN", cfg.peer.listen);
  nonEmpty("TAVIK_LOG_FILE", cfg.log.file);
  // Here an empty value is applied too, and validateCoordinatorURL accepts it; the other variables
  // leave their field unchanged when empty.
  if (auto v = lookup("TAVIK_COORDINATOR_URL")) cfg.coordinator.url = *v;
  if (auto v = lookup("TAVIK_P2P_PORT"); v && !v->empty()) {
    // Text that is no number leaves the port alone, but 70000 parses and is stored, for Validate
    // to refuse.
    if (auto port = parseDecimal(*v)) cfg.peer.p2pPort = *port;
  }
}

Status Load(const std::string& path, Config& out, const Lookup& lookup) {
  Config cfg = Default();
  auto fail = [&](Error e) {
    out = Config{};
    return Fail(std::move(e));
  };
  if (!path.empty()) {
    auto text = readConfigFile(path);
    if (!text) {
      if (!IsNotExist(text.error())) return fail(Wrap(text.error(), "read config"));
    } else if (auto st = decodeYAML(*text, cfg); !st) {
      return fail(Error::Wrapped(fmt::format("parse config {}: {}", path, st.error()), st.error()));
    }
  }
  applyEnv(cfg, lookup);
  // Has to follow applyEnv, since the path is built from the final dataDir: /opt/tavik gives
  // /opt/tavik/logs/agent.log.
  if (cfg.log.file.empty())
    cfg.log.file = (std::filesystem::path(cfg.dataDir) / "logs" / "agent.log").string();
  if (auto st = cfg.Validate(); !st) return fail(st.error());
  out = std::move(cfg);
  return Ok();
}

Status validateLoopback(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp)
    return Fail(Error::Wrapped(fmt::format("invalid address {}: {}", Quote(addr), hp.error()), hp.error()));
  if (!ParsePort(hp->port)) return Fail(Errorf("invalid port in {}", Quote(addr)));
  // Compared exactly and without a name lookup; other names fall through to the IP test and fail
  // there, LOCALHOST included.
  if (hp->host == "localhost") return Ok();
  bool isIP = false;
  bool loopback = isLoopbackIP(hp->host, isIP);
  if (!isIP) return Fail(Errorf("host must be an IP address or localhost, got {}", Quote(hp->host)));
  if (!loopback) {
    return Fail(
        Errorf("only loopback addresses are allowed (no remote access in the MVP), got {}", Quote(hp->host)));
  }
  return Ok();
}

Status validateCoordinatorURL(std::string_view raw) {
  if (raw.empty()) return Ok();
  auto u = parseURL(raw);
  if (!u || u->host.empty()) return Fail(Errorf("invalid url {}", Quote(raw)));
  if (u->scheme == "https") return Ok();
  if (u->scheme == "http") {
    std::string h = u->Hostname();
    if (h == "localhost" || h == "127.0.0.1" || h == "::1") return Ok();
  }
  return Fail(Errorf("must use https (http only for localhost): {}", Quote(raw)));
}

Status Config::Validate() const {
  std::vector<Error> errs;
  if (dataDir.empty()) {
    errs.emplace_back("dataDir must not be empty");
  } else if (!std::filesystem::path(dataDir).is_absolute()) {
    errs.push_back(Errorf("dataDir must be an absolute path, got {}", Quote(dataDir)));
  }
  if (auto st = validateLoopback(server.listen); !st) errs.push_back(Wrap(st.error(), "server.listen"));
  if (auto st = validateCoordinatorURL(coordinator.url); !st)
    errs.push_back(Wrap(st.error(), "coordinator.url"));
  if (peer.p2pPort < 0 || peer.p2pPort > 65535) {
    errs.push_back(Errorf("peer.p2pPort must be 0-65535, got {}", peer.p2pPort));
  }
  // Only the form and the port are checked; unlike server.listen, the host may be empty, as in
  // :7421, or an address on the network.
  if (auto hp = SplitHostPort(peer.listen); !hp) {
    errs.push_back(Errorf("peer.listen: invalid address {}", Quote(peer.listen)));
  } else if (!ParsePort(hp->port)) {
    errs.push_back(Errorf("peer.listen: invalid port in {}", Quote(peer.listen)));
  }
  if (server.sessionTTL < Duration(std::chrono::minutes(1)))
    errs.emplace_back("server.sessionTTL must be at least 1m");
  if (log.level != "debug" && log.level != "info" && log.level != "warn" && log.level != "error") {
    errs.push_back(Errorf("log.level must be debug, info, warn or error, got {}", Quote(log.level)));
  }
  // Green above zero and below yellow makes yellow positive too, so it needs no test of its own.
  // Equal ages are refused.
  if (health.backupMaxAgeGreen <= Duration(0) || health.backupMaxAgeGreen >= health.backupMaxAgeYellow) {
    errs.emplace_back("health: backupMaxAgeYellow must be greater than backupMaxAgeGreen > 0");
  }
  if (health.verifyMaxAge <= Duration(0) || health.buddyOfflineYellow <= Duration(0)) {
    errs.emplace_back("health: verifyMaxAge and buddyOfflineYellow must be positive");
  }
  // Written so that NaN fails as well.
  if (!(health.quotaYellowPercent > 0) || health.quotaYellowPercent > 100) {
    errs.emplace_back("health.quotaYellowPercent must be in (0, 100]");
  }
  return JoinAll(std::move(errs));
}

}  // namespace tavik::config
