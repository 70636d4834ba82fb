/*
 * Builds a small internet out of Linux network namespaces and measures whether two devices behind
 * chosen NAT kinds reach each other directly. Setup creates one public namespace with a bridge,
 * and must come before Run, which attaches two homes to that bridge, starts a relay and two device
 * programs, and steers the devices by JSON messages. The homes last for one cell and the public
 * namespace lasts until the Lab is destroyed. Shell commands and their output collect in one log,
 * and Matrix turns the results into a text report.
 */
#include "transport/natlab.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/format.h"
#include "transport/testchild.h"

namespace tavik::transport::natlab {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Child;

// The public network: TEST-NET-2 and the /24 above it in one /23 (the
// UPnP routers need a WAN address that miniupnpd does not take for a
// private one). Nothing leaves the lab's namespaces.
constexpr std::string_view kRelayIP = "198.51.100.10";
constexpr std::string_view kJsRelayIP = "198.51.100.11";
constexpr std::string_view kCoordinatorIP = "198.51.100.20";
constexpr int kRelayPort = 4001, kJsRelayPort = 4002, kCoordinatorPort = 8443, kPeerPort = 7422;

// Makes one literal shell word: a quote inside closes the string, adds an escaped quote and opens
// it again, so it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// A file that cannot be opened gives an empty string, which the callers take as "nothing there
// yet" or as no counters.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The router's nftables rules for a NAT kind. `wan` is the router's public
// address, `host` the device behind it.
std::string natRules(Nat nat, const std::string& wan, const std::string& host) {
  // Endpoint-independent mapping comes from Linux's NAT keeping the source
  // port; filtering is conntrack's (address and port dependent) unless the
  // prerouting chain lets more in.
  std::string snat = nat == Nat::kSymmetric ? "snat ip to " + wan + " random" : "snat ip to " + wan;
  // These stay empty for the port-restricted, symmetric and UPnP kinds, whose filtering is left to
  // conntrack alone.
  std::string sets, track, inbound;
  if (nat == Nat::kFullCone) {
    sets = "  set mapped { type inet_proto . inet_service; flags timeout; timeout 5m; }\n";
    // Goes in front of the forward chain's accept, so every outgoing packet adds its source port
    // or renews the 5 minutes. A device sending UDP from port 7422 puts "udp . 7422" in the set,
    // and from then on a packet from any address to that port is sent on to the host. It relies on
    // snat keeping the source port, since the forward chain sees the port before translation.
    track = "meta l4proto { tcp, udp } update @mapped { meta l4proto . th sport } ";
    inbound = "    iifname \"wan\" meta l4proto { tcp, udp } meta l4proto . th dport @mapped dnat ip to " +
              host + "\n";
  } else if (nat == Nat::kAddressRestricted) {
    sets = "  set peers { type inet_proto . inet_service . ipv4_addr; flags timeout; timeout 5m; }\n";
    track = "meta l4proto { tcp, udp } update @peers { meta l4proto . th sport . ip daddr } ";
    inbound =
        "    iifname \"wan\" meta l4proto { tcp, udp } meta l4proto . th dport . ip saddr @peers dnat ip "
        "to " +
        host + "\n";
  }
  // The leading flush makes loading a full replacement of the router's rules. In the forward chain
  // the order matters: replies and the lan side's new connections are accepted first, then
  // whatever a prerouting rule redirected (ct status dnat), and only what is left reaches the
  // counters and the drop policy.
  return "flush ruleset\n"
         "table inet lab {\n" +
         sets +
         "  chain prerouting {\n"
         "    type nat hook prerouting priority dstnat; policy accept;\n" +
         inbound +
         "  }\n"
         "  chain postrouting {\n"
         "    type nat hook postrouting priority srcnat; policy accept;\n"
         "    oifname \"wan\" " +
         snat +
         "\n"
         "  }\n"
         "  chain forward {\n"
         "    type filter hook forward priority filter; policy drop;\n"
         "    ct state established,related accept\n"
         "    iifname \"lan\" oifname \"wan\" " +
         track +
         "accept\n"
         "    iifname \"wan\" oifname \"lan\" ct status dnat accept\n"
         // What is dropped, counted for the cell's record.
         "    iifname \"wan\" ct state invalid counter\n"
         "    iifname \"wan\" tcp flags & (syn | ack) == syn counter\n"
         "    iifname \"wan\" counter\n"
         "    iifname \"lan\" ct state invalid counter\n"
         "    iifname \"lan\" counter\n"
         "  }\n"
         // Unasked packets to the router are dropped, never answered.
         "  chain input {\n"
         "    type filter hook input priority filter; policy drop;\n"
         "    ct state established,related accept\n"
         "    iifname \"lo\" accept\n"
         "    iifname \"lan\" accept\n"
         "    iifname \"wan\" ct state invalid counter\n"
         "    iifname \"wan\" tcp flags & (syn | ack) == syn counter\n"
         "    iifname \"wan\" counter\n"
         "  }\n"
         "}\n" +
         (nat == Nat::kUPnP ?
                            // The chains miniupnpd fills with its mappings.
              "table inet miniupnpd {\n"
              "  chain forward { type filter hook forward priority filter; policy accept; jump miniupnpd; }\n"
              "  chain miniupnpd { }\n"
              "  chain prerouting { type nat hook prerouting priority dstnat; policy accept; jump "
              "prerouting_miniupnpd; }\n"
              "  chain postrouting { type nat hook postrouting priority srcnat; policy accept; jump "
              "postrouting_miniupnpd; }\n"
              "  chain prerouting_miniupnpd { }\n"
              "  chain postrouting_miniupnpd { }\n"
              "}\n"
                            : "");
}

// natpmp: NAT-PMP and PCP besides UPnP IGD.
std::string miniupnpdConf(const std::string& uuid, bool natpmp) {
  // Both table names must match the "miniupnpd" table that natRules creates for kUPnP. The allow
  // line covers the homes' 10.0.x.2 addresses and ports from 1024 up, so a mapping for kPeerPort
  // (7422) is permitted; the deny line refuses the rest.
  return "ext_ifname=wan\n"
         "listening_ip=lan\n"
         "http_port=0\n"
         "enable_natpmp=" +
         std::string(natpmp ? "yes" : "no") +
         "\n"
         "enable_upnp=yes\n"
         "secure_mode=yes\n"
         "system_uptime=yes\n"
         "notify_interval=30\n"
         "clean_ruleset_interval=600\n"
         "upnp_table_name=miniupnpd\n"
         "upnp_nat_table_name=miniupnpd\n"
         "uuid=" +
         uuid +
         "\n"
         "allow 1024-65535 10.0.0.0/8 1024-65535\n"
         "deny 0-65535 0.0.0.0/0 0-65535\n";
}

}  // namespace

std::string_view NatName(Nat n) {
  switch (n) {
    case Nat::kFullCone:
      return "full cone";
    case Nat::kAddressRestricted:
      return "address-restricted";
    case Nat::kPortRestricted:
      return "port-restricted";
    case Nat::kSymmetric:
      return "symmetric";
    case Nat::kUPnP:
      return "UPnP router";
  }
  // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
  // when a new kind lacks a name.
  return "?";
}

// State shared by all cells of one lab. `error` holds the last failed command, for the caller to
// wrap in Fail, and `cellNo` counts runs so that files and links of different cells get different
// names.
struct Lab::Impl {
  Programs programs;
  std::string dir;
  std::string tag;
  std::string error;
  bool publicUp = false;
  std::unique_ptr<Child> coordinator;
  int cellNo = 0;

  // With tag 4321, role "ra" gives nl4321ra. The home names do not contain the cell number, so one
  // cell's namespaces must be gone before the next cell is built.
  std::string ns(std::string_view role) const { return "nl" + tag + std::string(role); }
  std::string pub() const { return ns("p"); }

  bool sh(const std::string& cmd) {
    // The redirection is appended to the text, so in a compound command it would cover only the
    // last part; callers pass single commands. The command line itself is written and its stream
    // closed before the shell appends output, which keeps the log in order.
    std::string full = cmd + " >>" + shellQuote(dir + "/commands.log") + " 2>&1";
    { std::ofstream(dir + "/commands.log", std::ios::app) << "$ " << cmd << "\n"; }
    if (std::system(full.c_str()) == 0) return true;
    error = "command failed: " + cmd;
    return false;
  }
  // `cmd` is pasted in unquoted: a redirection in it is handled by the calling shell, outside the
  // namespace's command, and arguments that need quoting must come quoted.
  static std::string in(const std::string& n, const std::string& cmd) {
    return "ip netns exec " + n + " " + cmd;
  }

  // A program in a namespace, its standard error into `log`.
  std::unique_ptr<Child> spawn(const std::string& n, const std::vector<std::string>& argv,
                               const std::string& log) {
    // argv[0] arrives as $0 and the rest as "$@", so arguments need no quoting and only the log
    // path does. The exec replaces sh, leaving no shell between the child process and the program.
    std::vector<std::string> full = {
        "ip", "netns", "exec", n, "sh", "-c", "exec \"$0\" \"$@\" 2>>" + shellQuote(log)};
    full.insert(full.end(), argv.begin(), argv.end());
    return std::make_unique<Child>(dir, full);
  }

  Status setupPublic() {
    std::string p = pub();
    // Clears a namespace left over under the same name; the result is ignored because normally
    // there is none.
    sh("ip netns del " + p);
    if (!sh("ip netns add " + p) || !sh("ip -n " + p + " link set lo up") ||
        !sh("ip -n " + p + " link add br0 type bridge") || !sh("ip -n " + p + " link set br0 up"))
      return Fail(error);
    for (auto ip : {kRelayIP, kJsRelayIP, kCoordinatorIP}) {
      if (!sh("ip -n " + p + " addr add " + std::string(ip) + "/23 dev br0")) return Fail(error);
    }
    // Set before the coordinator starts, so that the destructor removes the namespace even when
    // that start fails.
    publicUp = true;
    if (!programs.coordinator.empty()) TAVIK_TRY(startCoordinator());
    return Ok();
  }

  Status startCoordinator() {
    std::string cdir = dir + "/coordinator";
    std::filesystem::create_directories(cdir);
    // A new self-signed certificate and key for each lab, valid for two days; -nodes leaves the
    // key without a passphrase.
    if (!sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
            "/CN=coordinator.lab "
            "-keyout " +
            shellQuote(cdir + "/key.pem") + " -out " + shellQuote(cdir + "/cert.pem")))
      return Fail(error);
    std::string url = fmt::format("https://{}:{}", kCoordinatorIP, kCoordinatorPort);
    std::ofstream(cdir + "/config.yaml") << fmt::format(
        "listen: \"{}:{}\"\npublicURL: \"{}\"\ntls:\n  cert: {}\n  key: {}\ndataDir: {}\nlog:\n  level: "
        "warn\n",
        kCoordinatorIP, kCoordinatorPort, url, cdir + "/cert.pem", cdir + "/key.pem", cdir);
    coordinator = spawn(pub(), {programs.coordinator, "--config", cdir + "/config.yaml", "serve"},
                        dir + "/coordinator.log");
    // Polls until the port accepts a connection, using bash's /dev/tcp from inside the public
    // namespace: 100 tries with 100 ms between them, so roughly 10 s before giving up.
    for (int i = 0; i < 100; ++i) {
      if (std::system(in(pub(), fmt::format("bash -c '</dev/tcp/{}/{}' 2>/dev/null", kCoordinatorIP,
                                            kCoordinatorPort))
                          .c_str()) == 0)
        return Ok();
      std::this_thread::sleep_for(100ms);
    }
    return Fail("the coordinator did not start (see coordinator.log)");
  }

  // One side's network. Empty names mean it was not started on, and teardown then skips it.
  struct Home {
    std::string router, host;
    std::string wan;
    std::string rulesDump;  // the rules with their counters, written at the end
    // Null unless the router kind is kUPnP.
    std::unique_ptr<Child> upnpd;
  };

  // The names are set before any command runs, so teardown can clean up a home that failed
  // halfway. The path built is host eth0, router lan, router wan, then the public bridge br0.
  Status buildHome(Home& h, char side, Nat nat) {
    int i = side == 'a' ? 1 : 2;
    h.router = ns(std::string("r") + side);
    h.host = ns(std::string("h") + side);
    h.wan = nat == Nat::kUPnP ? fmt::format("198.51.101.{}", i) : fmt::format("198.51.100.{}", i);
    std::string hostIP = fmt::format("10.0.{}.2", i), gw = fmt::format("10.0.{}.1", i);
    // Names unique per cell: the kernel removes a deleted namespace's
    // links a moment later.
    std::string t = fmt::format("nl{}{:02}{}", tag, cellNo % 100, side);
    // Order matters: each veth pair is created outside, moved into its namespace and only there
    // renamed to wan, lan or eth0, names both homes use. The default route comes after eth0 has
    // its address and is up, as the gateway must be reachable by then. Tag 4321, cell 3, side a
    // gives nl432103aw for the wan end; the longest such name has 11 characters, within Linux's
    // limit of 15.
    std::vector<std::string> cmds = {
        "ip netns add " + h.router,
        "ip netns add " + h.host,
        "ip link add " + t + "w type veth peer name " + t + "p",
        "ip link set " + t + "w netns " + h.router,
        "ip -n " + h.router + " link set " + t + "w name wan",
        "ip link set " + t + "p netns " + pub(),
        "ip -n " + pub() + " link set " + t + "p master br0",
        "ip -n " + pub() + " link set " + t + "p up",
        "ip link add " + t + "l type veth peer name " + t + "e",
        "ip link set " + t + "l netns " + h.router,
        "ip -n " + h.router + " link set " + t + "l name lan",
        "ip link set " + t + "e netns " + h.host,
        "ip -n " + h.host + " link set " + t + "e name eth0",
        "ip -n " + h.router + " link set lo up",
        "ip -n " + h.router + " addr add " + h.wan + "/23 dev wan",
        "ip -n " + h.router + " link set wan up",
        "ip -n " + h.router + " addr add " + gw + "/24 dev lan",
        "ip -n " + h.router + " link set lan up",
        "ip -n " + h.host + " link set lo up",
        "ip -n " + h.host + " addr add " + hostIP + "/24 dev eth0",
        "ip -n " + h.host + " link set eth0 up",
        "ip -n " + h.host + " route add default via " + gw,
        in(h.router, "sysctl -q -w net.ipv4.ip_forward=1"),
    };
    for (const auto& c : cmds) {
      if (!sh(c)) return Fail(error);
    }
    h.rulesDump = fmt::format("{}/cell{:02}-router-{}.nft", dir, cellNo, side);
    std::string rules = dir + "/rules-" + side + ".nft";
    // The temporary stream is closed at the end of this statement, so nft reads a complete file.
    std::ofstream(rules) << natRules(nat, h.wan, hostIP);
    if (!sh(in(h.router, "nft -f " + shellQuote(rules)))) return Fail(error);
    if (nat == Nat::kUPnP) {
      std::string conf = dir + "/miniupnpd-" + side + ".conf";
      // 16 random bytes are 32 hex digits, cut below into the 8-4-4-4-12 groups of a UUID.
      Bytes u = RandomBytes(16);
      std::string hex = HexEncode(u);
      // a's router also speaks NAT-PMP (which a device tries first), b's
      // only UPnP IGD: both ways get their turn.
      std::ofstream(conf) << miniupnpdConf(fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4),
                                                       hex.substr(12, 4), hex.substr(16, 4), hex.substr(20)),
                                           side == 'a');
      // Started after the rules are loaded, because its table and chains come from them.
      h.upnpd = spawn(h.router,
                      {"/usr/sbin/miniupnpd", "-d", "-f", conf, "-P", dir + "/miniupnpd-" + side + ".pid"},
                      dir + "/miniupnpd-" + side + ".log");
    }
    return Ok();
  }

  // Runs from run's Cleanup on success and on failure alike. The rules are dumped first, since
  // their counters vanish with the router's namespace, and miniupnpd is stopped before the
  // namespace it runs in is deleted.
  void teardown(Home& h) {
    if (!h.router.empty())
      (void)!std::system((in(h.router, "nft list ruleset") + " > " + shellQuote(h.rulesDump)).c_str());
    if (h.upnpd) {
      h.upnpd->Signal(SIGTERM);
      h.upnpd->Stop();
    }
    if (!h.host.empty()) sh("ip netns del " + h.host);
    if (!h.router.empty()) sh("ip netns del " + h.router);
  }

  // Plays one cell from building the homes to reading the relay's counters. An error return means
  // the cell could not be carried out; a failed connection is still a result, with `direct` false
  // and `error` filled.
  Result<CellResult> run(const Cell& c) {
    CellResult res;
    res.cell = c;
    // Counted up first, so the files of the first cell start with cell01, including the rules dump
    // named in buildHome.
    ++cellNo;
    std::string prefix = fmt::format("{}/cell{:02}", dir, cellNo);
    Home ha, hb;
    // Declared after the homes and before the relay and the devices. Destruction goes in reverse,
    // so the program handles go first, then the namespaces, while ha and hb still exist.
    struct Cleanup {
      Impl* self;
      Home& a;
      Home& b;
      ~Cleanup() {
        self->teardown(a);
        self->teardown(b);
      }
    } cleanup{this, ha, hb};
    TAVIK_TRY(buildHome(ha, 'a', c.a));
    TAVIK_TRY(buildHome(hb, 'b', c.b));

    // The relay.
    std::unique_ptr<Child> relay;
    std::string record;
    std::string statsFile = prefix + "-relay.json";
    if (c.jsRelay) {
      if (programs.interopDir.empty()) return Fail("no js-libp2p relay");
      // The js relay keeps no counters of its own: count what reaches its port.
      std::string rules = dir + "/count.nft";
      // Counts packets to the relay's port in one chain and from it in the other. Doubled braces
      // are literal braces for fmt::format.
      std::ofstream(rules) << fmt::format(
          "flush ruleset\ntable inet count {{\n"
          "  chain in {{ type filter hook input priority filter; tcp dport {0} counter; }}\n"
          "  chain out {{ type filter hook output priority filter; tcp sport {0} counter; }}\n}}\n",
          kJsRelayPort);
      if (!sh(in(pub(), "nft -f " + shellQuote(rules)))) return Fail(error);
      relay = spawn(
          pub(),
          {"node", programs.interopDir + "/relay.mjs", std::string(kJsRelayIP), std::to_string(kJsRelayPort)},
          prefix + "-jsrelay.log");
      auto ready = relay->Next(20s);
      if (!ready.is_object() || !ready.contains("peerId")) return Fail("the js-libp2p relay did not start");
      record =
          fmt::format("/ip4/{}/tcp/{}/p2p/{}", kJsRelayIP, kJsRelayPort, ready["peerId"].get<std::string>());
    } else {
      std::string addr = fmt::format("/ip4/{}/tcp/{}", kRelayIP, kRelayPort);
      relay = spawn(pub(),
                    {programs.relay, "--listen", addr, "--announce", addr, "--key", dir + "/relay.key",
                     "--stats", statsFile, "--log-level", "info", "run"},
                    prefix + "-relay.log");
      json stats;
      // While the file is missing, empty or half written, parse gives a discarded value instead of
      // throwing, which is not an object, so the loop goes on: up to 100 rounds of 50 ms, about 5
      // s. The file's appearance is also the sign that the relay runs.
      for (int i = 0; i < 100 && !stats.is_object(); ++i) {
        std::this_thread::sleep_for(50ms);
        stats = json::parse(readFile(statsFile), nullptr, false);
      }
      if (!stats.is_object()) return Fail("tavik-relay did not start (see " + prefix + "-relay.log)");
      // The devices need the relay's peer id along with its address, and it is known only once the
      // relay has started.
      record = addr + "/p2p/" + stats["peerId"].get<std::string>();
    }

    // The two devices.
    auto startPeer = [&](const Home& h, char side, Nat nat) {
      std::vector<std::string> argv = {programs.peer,
                                       HexEncode(RandomBytes(32)),
                                       std::to_string(kPeerPort),
                                       "--relay",
                                       record,
                                       "--transports",
                                       c.transports};
      if (nat == Nat::kUPnP) argv.push_back("--expect-mapping");
      return spawn(h.host, argv, prefix + "-peer-" + side + ".log");
    };
    auto pa = startPeer(ha, 'a', c.a), pb = startPeer(hb, 'b', c.b);
    // Both devices are already running before the first wait, so they start side by side; the
    // second wait begins after the first one ends.
    json ra = pa->Next(30s), rb = pb->Next(30s);
    // The type is checked first because value() throws on anything but an object, such as a
    // missing message.
    if (!ra.is_object() || ra.value("event", "") != "ready" || !rb.is_object() ||
        rb.value("event", "") != "ready")
      return Fail("a device did not start (see " + prefix + "-peer-*.log)");
    // Only a side behind a UPnP router counts. A missing "mapped" reads as null, which is empty,
    // so it counts as no mapping.
    res.mapped = (c.a == Nat::kUPnP && !ra["mapped"].empty()) || (c.b == Nat::kUPnP && !rb["mapped"].empty());
    std::ofstream(prefix + "-ready.json") << ra.dump() << "\n" << rb.dump() << "\n";

    // What the coordinator would tell each of them.
    pa->Send({{"cmd", "addpeer"}, {"key", rb["key"]}, {"addrs", rb["addrs"]}});
    pb->Send({{"cmd", "addpeer"}, {"key", ra["key"]}, {"addrs", ra["addrs"]}});
    if (pa->Next(5s).value("event", "") != "ok" || pb->Next(5s).value("event", "") != "ok")
      return Fail("a device did not take its buddy");

    pa->Send({{"cmd", "connect"}, {"key", rb["key"]}, {"mib", c.blobMiB}});
    json r = pa->Next(120s);
    if (!r.is_object() || r.value("event", "") != "result") return Fail("no connect result from a");
    std::ofstream(prefix + "-result.json") << r.dump() << "\n";
    res.direct = r.value("direct", false);
    // Milliseconds to seconds: 1500 becomes 1.5.
    res.seconds = r.value("ms", 0) / 1000.0;
    res.error = r.value("err", "");
    if (r.contains("conns")) {
      for (const auto& conn : r["conns"]) {
        // A connection that does not say whether it is limited is taken as limited, so it never
        // becomes the route. With several unlimited ones the last wins.
        if (!conn.value("limited", true)) res.route = conn.value("remote", "");
      }
    }
    pa->Send({{"cmd", "quit"}});
    pb->Send({{"cmd", "quit"}});
    // Other messages may come before the "bye", so up to three are read, with 5 s for each.
    // Without a "bye" blobBytes stays 0.
    for (int i = 0; i < 3; ++i) {
      json bye = pb->Next(5s);
      if (bye.is_object() && bye.value("event", "") == "bye") {
        res.blobBytes = bye.value("received", uint64_t{0});
        break;
      }
    }
    // Both devices stop before the relay's counters are read, so no more of their traffic can
    // change the numbers.
    pa->Stop();
    pb->Stop();

    // The relay's counters, written once more as it stops.
    if (c.jsRelay) {
      relay->Stop();
      res.relayCounter = "nft counters on the js relay's port";
      std::string out = dir + "/count.txt";
      // Two levels of quoting: the inner one protects the path for the sh in the namespace, the
      // outer one passes the whole command with its redirection to that sh.
      sh(in(pub(), "sh -c " + shellQuote("nft list table inet count > " + shellQuote(out))));
      std::string text = readFile(out);
      // nft prints a counter as "packets 12 bytes 3456"; the step of 6 skips "bytes " and reads
      // 3456. Both chains are added, so 1000 in and 3000 out give 4000. Data passed on is counted
      // on arrival and again on departure, packet headers included.
      for (size_t pos = 0; (pos = text.find("bytes ", pos)) != std::string::npos; pos += 6) {
        res.relayBytes += std::strtoull(text.c_str() + pos + 6, nullptr, 10);
      }
      // The public namespace outlives the cell, so the counting rules are removed here.
      sh(in(pub(), "nft flush ruleset"));
    } else {
      relay->Signal(SIGTERM);
      // The wait lets the relay finish its last write of the stats file; reading earlier could
      // give older counters.
      relay->Wait(5s);
      relay->Stop();
      json stats = json::parse(readFile(statsFile), nullptr, false);
      res.relayCounter = "tavik-relay bytesRelayed";
      if (stats.is_object()) res.relayBytes = stats.value("bytesRelayed", uint64_t{0});
    }
    return res;
  }
};

Lab::Lab(Programs programs, std::string dir) : impl_(std::make_unique<Impl>()) {
  impl_->programs = std::move(programs);
  impl_->dir = std::move(dir);
  // At most five digits, which keeps the link names built from it short enough for the kernel.
  impl_->tag = std::to_string(getpid() % 100000);
  std::filesystem::create_directories(impl_->dir);
}

// The coordinator runs inside the public namespace, so it is stopped before the namespace is
// deleted.
Lab::~Lab() {
  if (impl_->coordinator) {
    impl_->coordinator->Signal(SIGTERM);
    impl_->coordinator->Stop();
  }
  if (impl_->publicUp) impl_->sh("ip netns del " + impl_->pub());
}

// Goes from cheap checks to a real trial: being root with both tools installed is not enough where
// a container or kernel forbids namespaces, so one is created and nft is run in it. The trial
// namespace is deleted even when nft fails.
std::optional<std::string> Lab::Unavailable() {
  if (geteuid() != 0) return "needs root for network namespaces";
  if (std::system("command -v ip >/dev/null 2>&1 && command -v nft >/dev/null 2>&1") != 0)
    return "needs ip (iproute2) and nft (nftables)";
  std::string probe = "nlprobe" + std::to_string(getpid() % 100000);
  bool ok = std::system(("ip netns add " + probe + " >/dev/null 2>&1").c_str()) == 0;
  if (ok) {
    ok = std::system(("ip netns exec " + probe + " nft list ruleset >/dev/null 2>&1").c_str()) == 0;
    (void)!std::system(("ip netns del " + probe + " >/dev/null 2>&1").c_str());
  }
  if (!ok) return "network namespaces or nftables unavailable here";
  return std::nullopt;
}

Status Lab::Setup() { return impl_->setupPublic(); }

Result<CellResult> Lab::Run(const Cell& c) { return impl_->run(c); }

// Writes a grid of router pairs, then one line per cell, then a verdict on the relay's traffic.
std::string Matrix(const std::vector<CellResult>& results) {
  std::map<std::pair<Nat, Nat>, const CellResult*> byPair;
  for (const auto& r : results) {
    // Stores pointers into `results`, which outlives the map. Cells with the js relay appear only
    // in the list below, and of two results for the same pair the later one stays.
    if (!r.cell.jsRelay) byPair[{r.cell.a, r.cell.b}] = &r;
  }
  auto text = [](const CellResult& r) {
    return fmt::format("{} {:.1f}s", r.direct ? "direct" : "relay only", r.seconds);
  };
  std::string out = fmt::format("{:<20}", "a \\ b");
  for (Nat b : kAllNats) out += fmt::format("{:<20}", NatName(b));
  out += "\n";
  for (Nat a : kAllNats) {
    std::string row = fmt::format("{:<20}", NatName(a));
    bool any = false;
    for (Nat b : kAllNats) {
      auto it = byPair.find({a, b});
      // A pair that ran only the other way round fills this field too: with just full cone x
      // symmetric run, the symmetric row shows that result under full cone.
      if (it == byPair.end()) it = byPair.find({b, a});
      row += fmt::format("{:<20}", it == byPair.end() ? "-" : text(*it->second));
      any = any || it != byPair.end();
    }
    // A row without a single result is left out.
    if (any) out += row + "\n";
  }
  out += "\n";
  out += fmt::format("{:<46}{:<18}{:<12}{:<14}{}\n", "cell (a connects to b)", "result", "blob bytes",
                     "relay bytes", "direct route / error");
  size_t direct = 0;
  for (const auto& r : results) {
    std::string name =
        fmt::format("{} x {}{}", NatName(r.cell.a), NatName(r.cell.b), r.cell.jsRelay ? " (js relay)" : "");
    out += fmt::format("{:<46}{:<18}{:<12}{:<14}{}\n", name, text(r), r.blobBytes, r.relayBytes,
                       r.direct ? r.route : r.error);
    direct += r.direct ? 1 : 0;
  }
  out += fmt::format("\n{} of {} cells direct. Relay bytes: ", direct, results.size());
  std::string counters;
  for (const auto& r : results) {
    // Names each kind of counter once. An empty name is found in any string, so it adds nothing.
    if (counters.find(r.relayCounter) == std::string::npos)
      counters += (counters.empty() ? "" : "; ") + r.relayCounter;
  }
  out += counters + ".\n";
  // The blob goes only over a direct connection: a relay that carried
  // fewer bytes in a cell than the blob has in it cannot have carried it.
  uint64_t most = 0;
  std::string crossed;
  for (const auto& r : results) {
    most = std::max(most, r.relayBytes);
    // With an 8 MiB blob (8388608 bytes) received, 20000 relay bytes leave the cell off this list
    // and 8388608 or more put it on. Cells where b received nothing are passed over, having no
    // blob to compare with.
    if (r.blobBytes > 0 && r.relayBytes >= r.blobBytes)
      crossed += fmt::format("{}{} x {}", crossed.empty() ? "" : ", ", NatName(r.cell.a), NatName(r.cell.b));
  }
  out += crossed.empty()
             ? fmt::format("No backup data crossed the relay: at most {} bytes in a cell.\n", most)
             : "The relay carried as many bytes as the blob in: " + crossed + ".\n";
  return out;
}

}  // namespace tavik::transport::natlab
