/*
 * Opens and closes ports by running ufw, firewall-cmd or nft through a CommandRunner and reading
 * what they print. DetectFirewall picks one of three Firewall classes; addFirewallRule and
 * removeFirewallRule then work through the rule specs against it. The classes keep no record of
 * their rules: Remove finds them again in the firewall itself, by the spec's name for ufw and
 * nftables and by its id for firewalld, so changing either orphans rules made earlier. Local rules
 * take their source networks from the SubnetSource at the moment of Add.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "base/format.h"
#include "cmd/tavik/firewall.h"

namespace tavik::cmd {

const Error ErrNoFirewall = Error::Sentinel("no firewall found (ufw, firewalld or nftables)");

namespace {

std::string lower(std::string_view s) { return AsciiLower(s); }

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

Error noRule(const RuleSpec& spec) { return Errorf("no rule named {}", Quote(spec.name)); }

// An empty list has to be an error: going on would report success without having let in a single
// network.
Status needSubnets(const std::vector<Subnet>& subnets) {
  if (subnets.empty()) return Fail("no local network found");
  return Ok();
}

// ufw: one rule per local subnet (or one from anywhere), the rule name as comment.
class Ufw final : public Firewall {
 public:
  Ufw(std::shared_ptr<CommandRunner> run, SubnetSource subnets)
      : run_(std::move(run)), subnets_(std::move(subnets)) {}
  std::string_view Name() const override { return "ufw"; }

  // One command per source: with two local networks, two rules carry the same comment, and Remove
  // later deletes both. A failure for one source does not keep the others from being tried.
  Status Add(const FirewallRule& rule, const std::string&) override {
    std::vector<std::string> sources = {"any"};
    if (rule.localSubnetOnly) {
      auto nets = subnets_();
      TAVIK_TRY(needSubnets(nets));
      sources.clear();
      for (const auto& n : nets) sources.push_back(n.cidr);
    }
    std::vector<Error> errs;
    for (const auto& from : sources) {
      auto r = run_->Run(Context::Background(),
                         {"ufw", "allow", "in", "proto", lower(rule.spec.protocol), "from", from, "to", "any",
                          "port", std::to_string(rule.port), "comment", std::string(rule.spec.name)});
      if (!r) errs.push_back(r.error());
    }
    return JoinAll(std::move(errs));
  }

  Status Remove(const RuleSpec& spec) override {
    TAVIK_ASSIGN(std::string listing, run_->Run(Context::Background(), {"ufw", "status", "numbered"}));
    static const std::regex kLine(R"(^\[\s*(\d+)\].*#\s?(.*)$)");
    std::vector<int> numbers;
    for (const auto& line : splitLines(listing)) {
      std::smatch m;
      if (std::regex_match(line, m, kLine) && trim(m[2].str()) == spec.name)
        numbers.push_back(std::stoi(m[1]));
    }
    if (numbers.empty()) return Fail(noRule(spec));
    // Highest first: deleting a rule renumbers the ones after it.
    std::sort(numbers.rbegin(), numbers.rend());
    std::vector<Error> errs;
    // With rules 2 and 5 found, deleting 2 first would turn 5 into 4, and the second command would
    // hit a different rule.
    for (int n : numbers) {
      auto r = run_->Run(Context::Background(), {"ufw", "--force", "delete", std::to_string(n)});
      if (!r) errs.push_back(r.error());
    }
    return JoinAll(std::move(errs));
  }

 private:
  std::shared_ptr<CommandRunner> run_;
  SubnetSource subnets_;
};

// firewalld: a service per rule (its short name is the rule name), enabled in
// the default zone, or through rich rules for the local subnets only.
class Firewalld final : public Firewall {
 public:
  Firewalld(std::shared_ptr<CommandRunner> run, SubnetSource subnets)
      : run_(std::move(run)), subnets_(std::move(subnets)) {}
  std::string_view Name() const override { return "firewalld"; }

  // Defines a service holding the port, then lets it in. The three defining steps build on each
  // other, so the first failure ends the method; the zone rules after them are independent and all
  // attempted. The service must not exist yet, which addFirewallRule prepares by removing first.
  Status Add(const FirewallRule& rule, const std::string&) override {
    const std::string id(rule.spec.id);
    std::vector<Subnet> nets;
    if (rule.localSubnetOnly) {
      // Fetched before the first command, so that a missing network leaves no half-made service
      // behind.
      nets = subnets_();
      TAVIK_TRY(needSubnets(nets));
    }
    TAVIK_TRY(cmd({"--permanent", "--new-service=" + id}));
    TAVIK_TRY(cmd({"--permanent", "--service=" + id, "--set-short=" + std::string(rule.spec.name)}));
    TAVIK_TRY(cmd({"--permanent", "--service=" + id,
                   "--add-port=" + std::to_string(rule.port) + "/" + lower(rule.spec.protocol)}));
    std::vector<Error> errs;
    // For local rules the service itself is not added to the zone, as that would open the port to
    // every source the zone covers.
    if (rule.localSubnetOnly) {
      for (const auto& n : nets) {
        auto st = cmd({"--permanent", "--add-rich-rule=" + richRule(n, id)});
        if (!st) errs.push_back(st.error());
      }
    } else if (auto st = cmd({"--permanent", "--add-service=" + id}); !st) {
      errs.push_back(st.error());
    }
    // --permanent changes only the stored configuration; the reload makes it take effect.
    if (auto st = cmd({"--reload"}); !st) errs.push_back(st.error());
    return JoinAll(std::move(errs));
  }

  Status Remove(const RuleSpec& spec) override {
    const std::string id(spec.id);
    std::vector<Error> errs;
    if (auto rules = run_->Run(Context::Background(), {"firewall-cmd", "--permanent", "--list-rich-rules"})) {
      for (const auto& line : splitLines(*rules)) {
        // The quotes around the id make this an exact match: tavik-lan-tcp does not hit a service
        // named tavik-lan-tcp2.
        if (line.find("service name=\"" + id + "\"") == std::string::npos) continue;
        if (auto st = cmd({"--permanent", "--remove-rich-rule=" + trim(line)}); !st)
          errs.push_back(st.error());
      }
    }
    // Not in the zone is fine: the service definition goes next either way.
    cmd({"--permanent", "--remove-service=" + id}).IgnoreError();
    // Deleting an unknown service fails, which is how Remove reports that there was no rule.
    if (auto st = cmd({"--permanent", "--delete-service=" + id}); !st) return Fail(st.error());
    if (auto st = cmd({"--reload"}); !st) errs.push_back(st.error());
    return JoinAll(std::move(errs));
  }

 private:
  static std::string richRule(const Subnet& n, const std::string& id) {
    return fmt::format("rule family=\"{}\" source address=\"{}\" service name=\"{}\" accept", n.family,
                       n.cidr, id);
  }
  Status cmd(std::vector<std::string> args) {
    args.insert(args.begin(), "firewall-cmd");
    auto r = run_->Run(Context::Background(), args);
    if (!r) return Fail(r.error());
    return Ok();
  }

  std::shared_ptr<CommandRunner> run_;
  SubnetSource subnets_;
};

// nftables: rules at the top of every input filter chain, the rule name as
// comment. (Rules made at run time; a distribution's nftables.conf is left
// alone, so they last until the ruleset is reloaded.)
class Nftables final : public Firewall {
 public:
  Nftables(std::shared_ptr<CommandRunner> run, SubnetSource subnets)
      : run_(std::move(run)), subnets_(std::move(subnets)) {}
  std::string_view Name() const override { return "nftables"; }

  struct Chain {
    std::string family, table, name;
  };

  Result<std::vector<Chain>> inputChains() {
    TAVIK_ASSIGN(std::string out, run_->Run(Context::Background(), {"nft", "-j", "list", "chains"}));
    std::vector<Chain> chains;
    try {
      auto j = nlohmann::json::parse(out);
      for (const auto& item : j.at("nftables")) {
        // The array holds other kinds of object too, and a const json object must not be indexed
        // with a missing key.
        if (!item.contains("chain")) continue;
        const auto& c = item["chain"];
        std::string family = c.value("family", "");
        // Chains reached only by jumps have no hook key, so the empty default drops them here.
        if (c.value("hook", "") != "input" || c.value("type", "") != "filter") continue;
        if (family != "inet" && family != "ip" && family != "ip6") continue;
        chains.push_back({family, c.value("table", ""), c.value("name", "")});
      }
    } catch (const std::exception& e) {
      return Fail(Errorf("nft: unreadable chain list: {}", e.what()));
    }
    return chains;
  }

  // Puts the rule into each input chain found, since an accept in one chain does not stop a later
  // chain on the same hook from dropping the packet.
  Status Add(const FirewallRule& rule, const std::string&) override {
    TAVIK_ASSIGN(auto chains, inputChains());
    if (chains.empty()) return Fail(ErrNoFirewall);
    std::vector<Subnet> nets;
    if (rule.localSubnetOnly) {
      nets = subnets_();
      TAVIK_TRY(needSubnets(nets));
    }
    const std::string proto = lower(rule.spec.protocol), port = std::to_string(rule.port);
    // nft joins its arguments and parses them as one text, so a name with spaces and brackets
    // needs quotes of its own; no shell is there to strip them.
    const std::string comment = "\"" + std::string(rule.spec.name) + "\"";
    std::vector<Error> errs;
    auto insert = [&](const Chain& c, std::vector<std::string> match) {
      // insert puts the rule at the head of the chain, before any drop that is already there; add
      // would append it.
      std::vector<std::string> argv = {"nft", "insert", "rule", c.family, c.table, c.name};
      argv.insert(argv.end(), match.begin(), match.end());
      argv.insert(argv.end(), {proto, "dport", port, "accept", "comment", comment});
      if (auto r = run_->Run(Context::Background(), argv); !r) errs.push_back(r.error());
    };
    for (const auto& c : chains) {
      if (!rule.localSubnetOnly) {
        insert(c, {});
        continue;
      }
      for (const auto& n : nets) {
        bool v4 = n.family == "ipv4";
        // An ip chain cannot match IPv6 addresses, nor an ip6 chain IPv4 ones, while an inet chain
        // takes both. One network of each family thus gives two rules in an inet chain and one in
        // an ip chain.
        if ((c.family == "ip" && !v4) || (c.family == "ip6" && v4)) continue;
        insert(c, {v4 ? "ip" : "ip6", "saddr", n.cidr});
      }
    }
    return JoinAll(std::move(errs));
  }

  Status Remove(const RuleSpec& spec) override {
    TAVIK_ASSIGN(std::string out, run_->Run(Context::Background(), {"nft", "-j", "list", "ruleset"}));
    std::vector<std::vector<std::string>> deletes;
    try {
      auto j = nlohmann::json::parse(out);
      for (const auto& item : j.at("nftables")) {
        if (!item.contains("rule")) continue;
        const auto& r = item["rule"];
        // The JSON holds the bare name, without the quotes that Add puts round it.
        if (r.value("comment", "") != spec.name) continue;
        // Handles stay fixed when other rules go, so unlike ufw's numbers they need no particular
        // order.
        deletes.push_back({"nft", "delete", "rule", r.value("family", ""), r.value("table", ""),
                           r.value("chain", ""), "handle", std::to_string(r.value("handle", int64_t{0}))});
      }
    } catch (const std::exception& e) {
      return Fail(Errorf("nft: unreadable ruleset: {}", e.what()));
    }
    if (deletes.empty()) return Fail(noRule(spec));
    std::vector<Error> errs;
    for (const auto& argv : deletes) {
      if (auto r = run_->Run(Context::Background(), argv); !r) errs.push_back(r.error());
    }
    return JoinAll(std::move(errs));
  }

 private:
  std::shared_ptr<CommandRunner> run_;
  SubnetSource subnets_;
};

std::string cidrOf(int family, const void* addr, const void* mask) {
  char text[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET) {
    in_addr a = *static_cast<const in_addr*>(addr), m = *static_cast<const in_addr*>(mask);
    a.s_addr &= m.s_addr;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return fmt::format("{}/{}", text, std::popcount(ntohl(m.s_addr)));
  }
  in6_addr a = *static_cast<const in6_addr*>(addr);
  const in6_addr& m = *static_cast<const in6_addr*>(mask);
  int bits = 0;
  for (int i = 0; i < 16; ++i) {
    a.s6_addr[i] &= m.s6_addr[i];
    bits += std::popcount(static_cast<unsigned>(m.s6_addr[i]));
  }
  inet_ntop(AF_INET6, &a, text, sizeof text);
  return fmt::format("{}/{}", text, bits);
}

}  // namespace

std::vector<Subnet> LocalSubnets() {
  std::vector<Subnet> out;
  ifaddrs* list = nullptr;
  // A failure here looks like having no networks; Add then reports that no local network was
  // found.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Entries may come with a null address or netmask, so both are tested before anything reads
    // them.
    if (!i->ifa_addr || !i->ifa_netmask || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
      continue;
    Subnet s;
    if (i->ifa_addr->sa_family == AF_INET) {
      s = {"ipv4", cidrOf(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr,
                          &reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr)};
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      s = {"ipv6", cidrOf(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                          &reinterpret_cast<sockaddr_in6*>(i->ifa_netmask)->sin6_addr)};
    } else {
      continue;
    }
    if (std::none_of(out.begin(), out.end(), [&](const Subnet& o) { return o.cidr == s.cidr; }))
      out.push_back(s);
  }
  freeifaddrs(list);
  return out;
}

std::unique_ptr<Firewall> NewUfw(std::shared_ptr<CommandRunner> run, SubnetSource subnets) {
  return std::make_unique<Ufw>(std::move(run), std::move(subnets));
}
std::unique_ptr<Firewall> NewFirewalld(std::shared_ptr<CommandRunner> run, SubnetSource subnets) {
  return std::make_unique<Firewalld>(std::move(run), std::move(subnets));
}
std::unique_ptr<Firewall> NewNftables(std::shared_ptr<CommandRunner> run, SubnetSource subnets) {
  return std::make_unique<Nftables>(std::move(run), std::move(subnets));
}

std::unique_ptr<Firewall> DetectFirewall(std::shared_ptr<CommandRunner> run, SubnetSource subnets) {
  const Context bg = Context::Background();
  // "Status: inactive" does not contain this text. The match needs English output, which the
  // process runner asks for with LC_ALL=C.
  if (auto out = run->Run(bg, {"ufw", "status"}); out && out->find("Status: active") != std::string::npos) {
    return NewUfw(run, subnets);
  }
  if (auto out = run->Run(bg, {"firewall-cmd", "--state"}); out && trim(*out) == "running") {
    return NewFirewalld(run, subnets);
  }
  // Built as the concrete class, since inputChains is not part of Firewall.
  auto nft = std::make_unique<Nftables>(run, subnets);
  if (auto chains = nft->inputChains(); chains && !chains->empty()) return nft;
  return nullptr;
}

Status addFirewallRule(Firewall* fw, const std::string& executable, int peerPort, int64_t p2pPort) {
  if (!fw) return Fail(ErrNoFirewall);
  removeFirewallRule(fw).IgnoreError();  // old rules, if any; none is fine
  std::vector<Error> errs;
  for (const auto& spec : kLocalRules) {
    if (auto st = fw->Add({spec, peerPort, true}, executable); !st) errs.push_back(st.error());
  }
  // With p2pPort 0 the internet rules are only removed above and not made again.
  if (p2pPort > 0) {
    for (const auto& spec : kInternetRules) {
      if (auto st = fw->Add({spec, static_cast<int>(p2pPort), false}, executable); !st)
        errs.push_back(st.error());
    }
  }
  return JoinAll(std::move(errs));
}

// A spec without a rule counts as a failure but does not stop the rest, so after adding with
// p2pPort 0 the two internet specs show up in the joined error.
Status removeFirewallRule(Firewall* fw) {
  if (!fw) return Fail(ErrNoFirewall);
  std::vector<Error> errs;
  // Both arrays must keep the same length, as the braced list needs pointers of one type.
  for (const auto* list : {&kLocalRules, &kInternetRules}) {
    for (const auto& spec : *list) {
      if (auto st = fw->Remove(spec); !st) errs.push_back(st.error());
    }
  }
  return JoinAll(std::move(errs));
}

}  // namespace tavik::cmd
