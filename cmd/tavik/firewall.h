// Inbound firewall rules for the peer ports, through whichever firewall the
// system runs (ufw, firewalld or nftables).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/tavik/exec.h"

namespace tavik::cmd {

struct RuleSpec {
  std::string_view name;      // shown in the firewall's listing
  std::string_view protocol;  // "TCP" or "UDP"
  std::string_view id;        // a plain identifier for firewalls that need one
};

// Rules for buddies in the home network (the LAN peer port; discovery uses the
// same number over UDP), limited to the local subnets.
inline constexpr RuleSpec kLocalRules[] = {
    {"Tavik (Buddies im Heimnetz)", "TCP", "tavik-lan-tcp"},
    {"Tavik (Erkennung im Heimnetz)", "UDP", "tavik-lan-udp"},
};
// Rules for buddies across the internet (the peer-to-peer port), from anywhere.
inline constexpr RuleSpec kInternetRules[] = {
    {"Tavik (Buddies im Internet, QUIC)", "UDP", "tavik-inet-quic"},
    {"Tavik (Buddies im Internet, TCP)", "TCP", "tavik-inet-tcp"},
};

struct FirewallRule {
  RuleSpec spec;
  int port = 0;
  bool localSubnetOnly = false;
};

// A local network, e.g. {"ipv4", "192.168.1.0/24"}.
struct Subnet {
  std::string family;  // "ipv4" or "ipv6"
  std::string cidr;
};
using SubnetSource = std::function<std::vector<Subnet>()>;
// The networks of the interfaces that are up (loopback left out).
std::vector<Subnet> LocalSubnets();

class Firewall {
 public:
  virtual ~Firewall() = default;
  virtual std::string_view Name() const = 0;
  // Opens the rule's port for `program` (where the firewall can tell programs
  // apart; the Linux firewalls cannot, the rule then covers the port).
  virtual Status Add(const FirewallRule& rule, const std::string& program) = 0;
  // Removes every rule made for `spec`; fails when there is none.
  virtual Status Remove(const RuleSpec& spec) = 0;
};

std::unique_ptr<Firewall> NewUfw(std::shared_ptr<CommandRunner> run, SubnetSource subnets);
std::unique_ptr<Firewall> NewFirewalld(std::shared_ptr<CommandRunner> run, SubnetSource subnets);
std::unique_ptr<Firewall> NewNftables(std::shared_ptr<CommandRunner> run, SubnetSource subnets);

// The firewall that is active: ufw, else firewalld, else nftables with an
// input filter chain; nullptr when there is none.
std::unique_ptr<Firewall> DetectFirewall(std::shared_ptr<CommandRunner> run,
                                         SubnetSource subnets = LocalSubnets);

// "no firewall found (ufw, firewalld or nftables)".
extern const Error ErrNoFirewall;

// Replaces the agent's rules: first removes them all (result ignored), then
// adds the two home-network rules for `peerPort` and, when p2pPort > 0, the two
// internet rules. Every rule is attempted; failures are joined.
Status addFirewallRule(Firewall* fw, const std::string& executable, int peerPort, int64_t p2pPort);
// Removes all four rules; failures are joined.
Status removeFirewallRule(Firewall* fw);

}  // namespace tavik::cmd
