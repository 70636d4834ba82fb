// tavik-relay: a relay that Tavik devices behind home routers meet through
// (circuit relay v2 with reservations and per-circuit limits, identify, ping).
// The relay carries only the few bytes two devices need to punch a hole
// through their routers; backup data never flows through it.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "p2p/p2p.h"

namespace tavik::relay {

inline constexpr std::string_view kVersion = "v0.9.0";

struct Config {
  std::vector<std::string> listen = {"/ip4/0.0.0.0/tcp/4001", "/ip6/::/tcp/4001"};
  std::vector<std::string> announce;
  std::filesystem::path keyFile = "/var/lib/tavik-relay/identity.key";
  std::filesystem::path statsFile;  // empty: none
  std::string logLevel = "info";
  p2p::RelayServiceOptions service;
};

// Parses the options; the remaining words (the command) go to `rest`.
// Errors name the option ("--circuit-data: ...").
Status ParseArgs(const std::vector<std::string>& args, Config& cfg, std::vector<std::string>& rest);
// The options as words again (for the service unit's command line).
std::vector<std::string> Args(const Config& cfg);
// "90s", "2m", "1h30m", or plain seconds.
Result<std::chrono::seconds> ParseSeconds(std::string_view s);

// The counters of the relay as one JSON object (the stats file).
std::string StatsJSON(const p2p::RelayStats& st, const p2p::PeerID& id);

// Starts the relay node, calls `started` with it, then runs until ctx ends
// (the stats file is rewritten every 5 s and at the end).
Status Run(const Context& ctx, const Config& cfg, Logger log,
           const std::function<void(p2p::Node&)>& started = nullptr);

// The relay address records ("<address>/p2p/<id>") devices put into their
// "peer.relays".
std::vector<std::string> AddressRecords(const p2p::Node& node, const Config& cfg);

// The program: run, id, install, uninstall, version.
int Main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

}  // namespace tavik::relay
