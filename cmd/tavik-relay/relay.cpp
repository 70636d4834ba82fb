#include "cmd/tavik-relay/relay.h"

#include <unistd.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "cmd/tavik/service.h"
#include "cmd/tavik/signals.h"
#include "identity/identity.h"
#include "logging/logging.h"

namespace tavik::relay {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "Aufruf: tavik-relay [Optionen] [run | id | install | uninstall | version]\n"
    "  run        Relay betreiben (Vorgabe; im Vordergrund oder als Dienst)\n"
    "  id         Peer-ID und Relay-Adressen für \"peer.relays\" der Geräte ausgeben\n"
    "  install    Als Systemdienst \"tavik-relay\" mit diesen Optionen einrichten und starten\n"
    "  uninstall  Systemdienst entfernen\n"
    "Optionen:\n"
    "  --listen ADRESSE                 Multiadresse zum Lauschen (mehrfach; Vorgabe /ip4/0.0.0.0/tcp/4001\n"
    "                                   und /ip6/::/tcp/4001)\n"
    "  --announce ADRESSE               öffentliche Multiadresse, unter der Geräte das Relay erreichen "
    "(mehrfach)\n"
    "  --key DATEI                      Schlüsseldatei (Vorgabe /var/lib/tavik-relay/identity.key)\n"
    "  --stats DATEI                    Zähler als JSON, alle 5 Sekunden neu geschrieben\n"
    "  --log-level STUFE                debug, info, warn oder error (Vorgabe info)\n"
    "  --max-reservations N             Reservierungen insgesamt (Vorgabe 128)\n"
    "  --max-reservations-per-ip N      Reservierungen je IP-Adresse (Vorgabe 8)\n"
    "  --max-circuits N                 Weiterleitungen gleichzeitig (Vorgabe 1024)\n"
    "  --max-circuits-per-peer N        Weiterleitungen je Gerät gleichzeitig (Vorgabe 16)\n"
    "  --reservation-ttl DAUER          Gültigkeit einer Reservierung (Vorgabe 1h)\n"
    "  --circuit-duration DAUER         Höchstdauer einer Weiterleitung (Vorgabe 2m)\n"
    "  --circuit-data BYTES             Höchstmenge je Richtung und Weiterleitung (Vorgabe 131072)\n";

Result<uint64_t> parseCount(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty())
    return Fail(Errorf("not a number: {}", Quote(s)));
  return v;
}

}  // namespace

Result<std::chrono::seconds> ParseSeconds(std::string_view s) {
  if (s.empty()) return Fail("empty duration");
  if (auto plain = parseCount(s)) return std::chrono::seconds(*plain);
  uint64_t total = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j == i || j == s.size()) return Fail(Errorf("invalid duration {}", Quote(s)));
    uint64_t n = *parseCount(s.substr(i, j - i));
    char unit = s[j];
    uint64_t mult = unit == 'h' ? 3600 : unit == 'm' ? 60 : unit == 's' ? 1 : 0;
    if (mult == 0) return Fail(Errorf("invalid duration {}", Quote(s)));
    total += n * mult;
    i = j + 1;
  }
  return std::chrono::seconds(total);
}

Status ParseArgs(const std::vector<std::string>& args, Config& cfg, std::vector<std::string>& rest) {
  bool listenGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--") {
      rest.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      return Ok();
    }
    if (arg.size() < 2 || arg[0] != '-') {
      rest.assign(args.begin() + static_cast<long>(i), args.end());
      return Ok();
    }
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1), value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else {
      if (i + 1 >= args.size()) return Fail(Errorf("--{}: no value", name));
      value = args[++i];
    }
    auto fail = [&](const Error& e) { return Fail(Error::Wrapped(fmt::format("--{}: {}", name, e), e)); };
    auto count = [&](size_t& dst) -> Status {
      auto n = parseCount(value);
      if (!n) return fail(n.error());
      dst = static_cast<size_t>(*n);
      return Ok();
    };
    auto seconds = [&](auto& dst) -> Status {
      auto d = ParseSeconds(value);
      if (!d) return fail(d.error());
      dst = *d;
      return Ok();
    };
    auto addr = [&](std::vector<std::string>& dst) -> Status {
      auto m = p2p::Multiaddr::Parse(value);
      if (!m) return fail(m.error());
      dst.push_back(value);
      return Ok();
    };
    auto& svc = cfg.service;
    Status st = Ok();
    if (name == "listen") {
      if (!listenGiven) cfg.listen.clear();
      listenGiven = true;
      st = addr(cfg.listen);
    } else if (name == "announce") {
      st = addr(cfg.announce);
    } else if (name == "key") {
      cfg.keyFile = value;
    } else if (name == "stats") {
      cfg.statsFile = value;
    } else if (name == "log-level") {
      cfg.logLevel = value;
    } else if (name == "max-reservations") {
      st = count(svc.maxReservations);
    } else if (name == "max-reservations-per-ip") {
      st = count(svc.maxReservationsPerIP);
    } else if (name == "max-circuits") {
      st = count(svc.maxCircuits);
    } else if (name == "max-circuits-per-peer") {
      st = count(svc.maxCircuitsPerPeer);
    } else if (name == "reservation-ttl") {
      std::chrono::seconds d;
      st = seconds(d);
      if (st && d.count() == 0) st = fail(Error("must be above 0"));
      svc.reservationTTL = d;
    } else if (name == "circuit-duration") {
      st = seconds(svc.limit.duration);
    } else if (name == "circuit-data") {
      auto n = parseCount(value);
      st = n ? Ok() : fail(n.error());
      if (n) svc.limit.data = *n;
    } else {
      return Fail(Errorf("unknown option --{}", name));
    }
    TAVIK_TRY(st);
  }
  return Ok();
}

std::vector<std::string> Args(const Config& cfg) {
  std::vector<std::string> out;
  auto add = [&](std::string name, std::string value) {
    out.push_back("--" + std::move(name));
    out.push_back(std::move(value));
  };
  for (const auto& a : cfg.listen) add("listen", a);
  for (const auto& a : cfg.announce) add("announce", a);
  add("key", cfg.keyFile.string());
  if (!cfg.statsFile.empty()) add("stats", cfg.statsFile.string());
  add("log-level", cfg.logLevel);
  const auto& s = cfg.service;
  add("max-reservations", std::to_string(s.maxReservations));
  add("max-reservations-per-ip", std::to_string(s.maxReservationsPerIP));
  add("max-circuits", std::to_string(s.maxCircuits));
  add("max-circuits-per-peer", std::to_string(s.maxCircuitsPerPeer));
  add("reservation-ttl",
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s.reservationTTL).count()) + "s");
  add("circuit-duration", std::to_string(s.limit.duration.count()) + "s");
  add("circuit-data", std::to_string(s.limit.data));
  return out;
}

std::string StatsJSON(const p2p::RelayStats& st, const p2p::PeerID& id) {
  nlohmann::json j = {
      {"peerId", id.String()},
      {"reservations", st.reservations},
      {"circuits", st.circuits},
      {"reservationsAccepted", st.reservationsAccepted},
      {"reservationsRefused", st.reservationsRefused},
      {"circuitsOpened", st.circuitsOpened},
      {"circuitsRefused", st.circuitsRefused},
      {"bytesRelayed", st.bytesRelayed},
  };
  return j.dump();
}

std::vector<std::string> AddressRecords(const p2p::Node& node, const Config& cfg) {
  std::vector<std::string> out;
  std::vector<p2p::Multiaddr> addrs;
  for (const auto& a : cfg.announce) addrs.push_back(*p2p::Multiaddr::Parse(a));
  if (addrs.empty()) addrs = node.Addrs();
  for (const auto& a : addrs) {
    if (a.IsRelayed()) continue;
    out.push_back(a.String() + "/p2p/" + node.ID().String());
  }
  return out;
}

namespace {

Result<std::shared_ptr<p2p::Node>> startNode(const Config& cfg, Logger log) {
  std::error_code ec;
  if (cfg.keyFile.has_parent_path()) std::filesystem::create_directories(cfg.keyFile.parent_path(), ec);
  TAVIK_ASSIGN_WRAP(auto id, identity::LoadOrCreate(cfg.keyFile), "identity key");
  TAVIK_ASSIGN_WRAP(auto key, p2p::PrivateKey::FromEd25519(id.privateKey), "identity key");
  p2p::Options o;
  o.key = key;
  for (const auto& a : cfg.listen) o.listenAddrs.push_back(*p2p::Multiaddr::Parse(a));
  for (const auto& a : cfg.announce) o.announceAddrs.push_back(*p2p::Multiaddr::Parse(a));
  o.offerRelay = true;
  o.relayService = cfg.service;
  o.agentVersion = "tavik-relay/" + std::string(kVersion.substr(1));
  o.log = log;
  TAVIK_ASSIGN_WRAP(auto node, p2p::Node::Start(std::move(o)), "start relay");
  return node;
}

void writeStats(const Config& cfg, const p2p::Node& node, const Logger& log) {
  if (cfg.statsFile.empty()) return;
  if (auto st = WriteFileAtomic(cfg.statsFile, StatsJSON(node.RelayServiceStats(), node.ID()) + "\n",
                                {.mode = 0644});
      !st) {
    log.Warn("relay stats", {{"err", st.error()}});
  }
}

}  // namespace

Status Run(const Context& ctx, const Config& cfg, Logger log,
           const std::function<void(p2p::Node&)>& started) {
  TAVIK_ASSIGN(auto node, startNode(cfg, log));
  std::string records;
  for (const auto& r : AddressRecords(*node, cfg)) records += (records.empty() ? "" : " ") + r;
  log.Info("relay started", {{"peer", node->ID().String()}, {"addrs", records}});
  if (started) started(*node);
  writeStats(cfg, *node, log);
  while (!ctx.WaitFor(5s)) writeStats(cfg, *node, log);
  writeStats(cfg, *node, log);
  auto st = node->RelayServiceStats();
  log.Info("relay stopped", {{"circuits", st.circuitsOpened}, {"bytesRelayed", st.bytesRelayed}});
  node->Close();
  return Ok();
}

namespace {

cmd::ServiceConfig serviceConfig(const Config& cfg, std::string exe) {
  cmd::ServiceConfig sc;
  sc.name = "tavik-relay";
  sc.displayName = "Tavik-Relay";
  sc.description = "Tavik-Relay – Treffpunkt für Tavik-Geräte hinter Routern (keine Backup-Daten).";
  sc.executable = std::move(exe);
  sc.arguments = Args(cfg);
  sc.arguments.push_back("run");
  return sc;
}

Result<std::string> executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Errorf("locate executable: {}", ec.message()));
  return p.string();
}

// The relay under the service manager: started by the service shell, ended
// when systemd stops the service.
Status runService(const Config& cfg, cmd::ServiceManager& mgr) {
  cmd::AgentRunner runner = [&cfg](const Context& ctx, const std::string&, bool echo,
                                   std::shared_ptr<cmd::StartResult> result) -> Status {
    auto out = logging::New({.level = cfg.logLevel, .echo = echo});
    if (!out) {
      result->Put(Fail(out.error()));
      return Fail(out.error());
    }
    Status st = Run(ctx, cfg, out->logger, [&](p2p::Node&) { result->Put(Ok()); });
    if (!st) result->Put(st);
    if (out->close) out->close().IgnoreError();
    return st;
  };
  cmd::program prog("", runner, {});
  prog.SetSystemLog([&mgr](std::string_view t) { cmd::logToSystem(mgr, t); });
  return mgr.Run(prog);
}

}  // namespace

int Main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  Config cfg;
  std::vector<std::string> rest;
  if (auto st = ParseArgs(argv, cfg, rest); !st) {
    err << "Fehler: " << st.error().Message() << "\n" << kUsage;
    return 2;
  }
  std::string cmd = rest.empty() ? "run" : rest[0];
  if (rest.size() > 1 ||
      (cmd != "run" && cmd != "id" && cmd != "install" && cmd != "uninstall" && cmd != "version")) {
    err << kUsage;
    return 2;
  }
  if (cmd == "version") {
    out << kVersion << "\n";
    return 0;
  }
  if (cmd == "id") {
    auto id = identity::LoadOrCreate(cfg.keyFile);
    auto pid = id ? p2p::PeerID::FromEd25519(id->publicKey) : Result<p2p::PeerID>(Fail(id.error()));
    if (!pid) {
      err << "Fehler: " << pid.error().Message() << "\n";
      return 1;
    }
    out << pid->String() << "\n";
    for (const auto& a : cfg.announce.empty() ? cfg.listen : cfg.announce)
      out << a << "/p2p/" << pid->String() << "\n";
    return 0;
  }
  auto exe = executable();
  if (!exe) {
    err << "Fehler: " << exe.error().Message() << "\n";
    return 1;
  }
  auto mgr = cmd::NewSystemdService(serviceConfig(cfg, *exe));
  if (!mgr) {
    err << "Fehler: " << mgr.error().Message() << "\n";
    return 1;
  }
  if (cmd == "install") {
    if (auto st = (*mgr)->Install(); !st) {
      err << "Installation fehlgeschlagen: " << st.error().Message() << "\n";
      return 1;
    }
    if (auto st = (*mgr)->Start(); !st) {
      err << "Dienst konnte nicht gestartet werden: " << st.error().Message() << "\n";
      return 1;
    }
    out << "Dienst \"tavik-relay\" installiert und gestartet.\n";
    return 0;
  }
  if (cmd == "uninstall") {
    (*mgr)->Stop().IgnoreError();  // a service that is not running is fine here
    if (auto st = (*mgr)->Uninstall(); !st) {
      err << "Deinstallation fehlgeschlagen: " << st.error().Message() << "\n";
      return 1;
    }
    out << "Dienst \"tavik-relay\" entfernt.\n";
    return 0;
  }
  if (!(*mgr)->Interactive()) {
    if (auto st = runService(cfg, **mgr); !st) {
      err << "Fehler: " << st.error().Message() << "\n";
      return 1;
    }
    return 0;
  }
  auto logOut = logging::New({.level = cfg.logLevel, .echo = true});
  if (!logOut) {
    err << "Fehler: " << logOut.error().Message() << "\n";
    return 1;
  }
  cmd::SignalContext sig(Context::Background());
  Status st = Run(sig.ctx(), cfg, logOut->logger);
  if (logOut->close) logOut->close().IgnoreError();
  if (!st) {
    err << "Fehler: " << st.error().Message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace tavik::relay
