/*
 * Checks the ufw, firewalld and nftables back ends by the exact commands they issue, in order.
 * Most tests script a FakeRunner with answers keyed by command prefix, hand it to a back end, then
 * compare the recorded lines. Adding and removing meet in addFirewallRule, which clears rules of
 * the same names before it adds new ones. The last test runs the real nft in a temporary network
 * namespace and is skipped without root or nft.
 */
#include "cmd/tavik/firewall.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>

#include "cmd/tavik/testutil.h"

namespace tavik::cmd {
namespace {

using testing::FakeRunner;

// One network per address family, so a local rule expands to two commands in the tests that use
// this. The expected counts below rest on that.
std::vector<Subnet> twoNets() { return {{"ipv4", "192.168.1.0/24"}, {"ipv6", "fd00:1::/64"}}; }

// Four listings precede the first allow because each of the four rule names is first looked up for
// removal. Finding nothing to remove must not fail the add.
TEST(Firewall, RulesForBothListsAndOnlyTheLocalOnesWithoutP2P) {
  auto run = std::make_shared<FakeRunner>();
  auto fw = NewUfw(run, [] { return std::vector<Subnet>{{"ipv4", "10.0.0.0/8"}}; });
  run->On("ufw status numbered", {"Status: active\n"});
  ASSERT_TRUE(addFirewallRule(fw.get(), "/usr/bin/tavik", 7421, 7422));
  EXPECT_EQ(
      run->Lines(),
      (std::vector<std::string>{
          "ufw status numbered",
          "ufw status numbered",
          "ufw status numbered",
          "ufw status numbered",
          "ufw allow in proto tcp from 10.0.0.0/8 to any port 7421 comment Tavik (Buddies im Heimnetz)",
          "ufw allow in proto udp from 10.0.0.0/8 to any port 7421 comment Tavik (Erkennung im Heimnetz)",
          "ufw allow in proto udp from any to any port 7422 comment Tavik (Buddies im Internet, QUIC)",
          "ufw allow in proto tcp from any to any port 7422 comment Tavik (Buddies im Internet, TCP)",
      }));
  // The rule name is one argument, however many blanks it has.
  EXPECT_EQ(run->Calls()[4].back(), "Tavik (Buddies im Heimnetz)");

  // Internet port 0 leaves the Internet rules out. What remains is two local rules times two
  // networks, hence four allows.
  auto run0 = std::make_shared<FakeRunner>();
  auto fw0 = NewUfw(run0, twoNets);
  ASSERT_TRUE(addFirewallRule(fw0.get(), "/usr/bin/tavik", 7421, 0));
  auto lines = run0->Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("ufw allow"); }), 4);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](auto& l) { return l.find("Internet") != std::string::npos; }),
            0);
}

TEST(Firewall, EveryRuleIsTriedAndFailuresJoined) {
  auto run = std::make_shared<FakeRunner>();
  // Answers match by prefix, so this one fails three commands: the local UDP rule for both
  // networks and the QUIC rule. The braces hold the output and the exit status.
  run->On("ufw allow in proto udp", {"ERROR: Bad port", 1});
  auto fw = NewUfw(run, twoNets);
  auto st = addFirewallRule(fw.get(), "/usr/bin/tavik", 7421, 7422);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Joined().size(), 2u);  // the LAN UDP rule (two nets, joined) and the QUIC rule
  // The message flattens the nesting: two lines from the joined local UDP failure plus one for
  // QUIC, although Joined() has only two entries.
  EXPECT_EQ(st.error().Message(),
            "ufw: exit status 1: ERROR: Bad port\nufw: exit status 1: ERROR: Bad port\n"
            "ufw: exit status 1: ERROR: Bad port");
  auto lines = run->Lines();
  // Two TCP and two UDP allows for the local networks plus two Internet rules make six. The
  // Internet TCP rule comes after the failed QUIC one, so a failure does not end the loop.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("ufw allow"); }), 6);

  // A null firewall yields ErrNoFirewall, so the null that DetectFirewall returns when it finds
  // nothing can be passed straight in.
  auto none = addFirewallRule(nullptr, "/usr/bin/tavik", 7421, 7422);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoFirewall));
}

TEST(Firewall, UfwRemovesByNameHighestNumberFirst) {
  auto run = std::make_shared<FakeRunner>();
  // Entries 2 and 4 carry the wanted name. Entry 5 has the same name followed by " old", so a
  // match on the prefix alone would wrongly delete it.
  run->On("ufw status numbered", {R"(Status: active

     To                         Action      From
     --                         ------      ----
[ 1] 22/tcp                     ALLOW IN    Anywhere
[ 2] 7421/tcp                   ALLOW IN    192.168.1.0/24             # Tavik (Buddies im Heimnetz)
[ 3] 7421/udp                   ALLOW IN    192.168.1.0/24             # Tavik (Erkennung im Heimnetz)
[ 4] 7421/tcp                   ALLOW IN    fd00:1::/64                # Tavik (Buddies im Heimnetz)
[ 5] 8080/tcp                   ALLOW IN    Anywhere                   # Tavik (Buddies im Heimnetz) old
)"});
  auto fw = NewUfw(run, twoNets);
  ASSERT_TRUE(fw->Remove(kLocalRules[0]));
  auto lines = run->Lines();
  // The first line is the listing and is skipped. ufw renumbers after each delete: with 2 removed
  // first, the old entry 5 would become 4, and "delete 4" would hit the port 8080 rule.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"ufw --force delete 4", "ufw --force delete 2"}));
  // The fake still returns the same listing, in which this name does not occur. Remove reports
  // that as an error instead of succeeding quietly.
  auto missing = fw->Remove(kInternetRules[0]);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no rule named \"Tavik (Buddies im Internet, QUIC)\"");
}

TEST(Firewall, FirewalldUsesANamedServicePerRule) {
  auto run = std::make_shared<FakeRunner>();
  auto fw = NewFirewalld(run, twoNets);
  // The last field marks a rule as local. Local rules go in as one rich rule per network, tied to
  // the service by name, so the service must exist first.
  ASSERT_TRUE(fw->Add({kLocalRules[0], 7421, true}, "/usr/bin/tavik"));
  // An Internet rule has no source restriction, so the service itself is added. The closing reload
  // matters because --permanent changes only the stored configuration, not the running one.
  ASSERT_TRUE(fw->Add({kInternetRules[1], 7422, false}, "/usr/bin/tavik"));
  EXPECT_EQ(
      run->Lines(),
      (std::vector<std::string>{
          "firewall-cmd --permanent --new-service=tavik-lan-tcp",
          "firewall-cmd --permanent --service=tavik-lan-tcp --set-short=Tavik (Buddies im Heimnetz)",
          "firewall-cmd --permanent --service=tavik-lan-tcp --add-port=7421/tcp",
          "firewall-cmd --permanent --add-rich-rule=rule family=\"ipv4\" source address=\"192.168.1.0/24\" "
          "service name=\"tavik-lan-tcp\" accept",
          "firewall-cmd --permanent --add-rich-rule=rule family=\"ipv6\" source address=\"fd00:1::/64\" "
          "service name=\"tavik-lan-tcp\" accept",
          "firewall-cmd --reload",
          "firewall-cmd --permanent --new-service=tavik-inet-tcp",
          "firewall-cmd --permanent --service=tavik-inet-tcp --set-short=Tavik (Buddies im Internet, TCP)",
          "firewall-cmd --permanent --service=tavik-inet-tcp --add-port=7422/tcp",
          "firewall-cmd --permanent --add-service=tavik-inet-tcp",
          "firewall-cmd --reload",
      }));

  // A second runner keeps the recorded removal commands apart from those of the adds.
  auto rm = std::make_shared<FakeRunner>();
  // Only the first rule names the service being removed; the ssh rule has to survive. The removal
  // repeats the listed text, so rules for networks the device has since left are found too.
  rm->On("firewall-cmd --permanent --list-rich-rules",
         {"rule family=\"ipv4\" source address=\"192.168.1.0/24\" service name=\"tavik-lan-tcp\" accept\n"
          "rule family=\"ipv4\" source address=\"10.0.0.0/8\" service name=\"ssh\" accept\n"});
  auto fw2 = NewFirewalld(rm, twoNets);
  ASSERT_TRUE(fw2->Remove(kLocalRules[0]));
  // Everything that refers to the service is taken away before the service definition is deleted,
  // and the reload comes last.
  EXPECT_EQ(rm->Lines(), (std::vector<std::string>{
                             "firewall-cmd --permanent --list-rich-rules",
                             "firewall-cmd --permanent --remove-rich-rule=rule family=\"ipv4\" source "
                             "address=\"192.168.1.0/24\" service name=\"tavik-lan-tcp\" accept",
                             "firewall-cmd --permanent --remove-service=tavik-lan-tcp",
                             "firewall-cmd --permanent --delete-service=tavik-lan-tcp",
                             "firewall-cmd --reload",
                         }));
}

TEST(Firewall, NftablesInsertsIntoInputChainsAndDeletesByComment) {
  auto run = std::make_shared<FakeRunner>();
  // Two of the four chains hook into input: inet filter input and ip legacy INPUT. The forward and
  // prerouting chains must receive no rule.
  run->On("nft -j list chains", {R"j({"nftables":[{"metainfo":{"version":"1.0.6"}},
    {"chain":{"family":"inet","table":"filter","name":"input","handle":1,"type":"filter","hook":"input","prio":0,"policy":"drop"}},
    {"chain":{"family":"inet","table":"filter","name":"forward","handle":2,"type":"filter","hook":"forward","prio":0}},
    {"chain":{"family":"ip","table":"nat","name":"pre","handle":3,"type":"nat","hook":"prerouting","prio":-100}},
    {"chain":{"family":"ip","table":"legacy","name":"INPUT","handle":4,"type":"filter","hook":"input","prio":0}}]})j"});
  // Handles 17 and 9 carry the wanted comment in different tables, while 18 belongs to someone
  // else and must stay.
  run->On("nft -j list ruleset", {R"j({"nftables":[
    {"rule":{"family":"inet","table":"filter","chain":"input","handle":17,"comment":"Tavik (Buddies im Heimnetz)"}},
    {"rule":{"family":"inet","table":"filter","chain":"input","handle":18,"comment":"something else"}},
    {"rule":{"family":"ip","table":"legacy","chain":"INPUT","handle":9,"comment":"Tavik (Buddies im Heimnetz)"}}]})j"});
  auto fw = NewNftables(run, twoNets);
  // Yields three inserts, not four: the inet chain takes both the IPv4 and the IPv6 source, but a
  // table of family ip cannot match IPv6 addresses. Inserting puts the rule at the head of the
  // chain, ahead of existing drop rules.
  ASSERT_TRUE(fw->Add({kLocalRules[0], 7421, true}, "/usr/bin/tavik"));
  // Without a source address one rule per chain is enough, since the port match in an inet chain
  // covers both address families.
  ASSERT_TRUE(fw->Add({kInternetRules[0], 7422, false}, "/usr/bin/tavik"));
  // nft deletes rules by handle, so the ruleset is listed first and the comment serves as the key
  // to the handles.
  ASSERT_TRUE(fw->Remove(kLocalRules[0]));
  auto lines = run->Lines();
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "nft -j list chains",
                "nft insert rule inet filter input ip saddr 192.168.1.0/24 tcp dport 7421 accept comment "
                "\"Tavik (Buddies im Heimnetz)\"",
                "nft insert rule inet filter input ip6 saddr fd00:1::/64 tcp dport 7421 accept comment "
                "\"Tavik (Buddies im Heimnetz)\"",
                "nft insert rule ip legacy INPUT ip saddr 192.168.1.0/24 tcp dport 7421 accept comment "
                "\"Tavik (Buddies im Heimnetz)\"",
                "nft -j list chains",
                "nft insert rule inet filter input udp dport 7422 accept comment "
                "\"Tavik (Buddies im Internet, QUIC)\"",
                "nft insert rule ip legacy INPUT udp dport 7422 accept comment "
                "\"Tavik (Buddies im Internet, QUIC)\"",
                "nft -j list ruleset",
                "nft delete rule inet filter input handle 17",
                "nft delete rule ip legacy INPUT handle 9",
            }));
}

TEST(Firewall, DetectsTheActiveOne) {
  struct Case {
    std::string name;
    // Pairs of command prefix and answer; the prefix "ufw" alone therefore answers every ufw
    // command.
    std::vector<std::pair<std::string, FakeRunner::Answer>> answers;
    std::string want;  // "" for none
  };
  const std::string inputChain =
      R"j({"nftables":[{"chain":{"family":"inet","table":"filter","name":"input","type":"filter","hook":"input"}}]})j";
  // The cases fix the order of preference: ufw, then firewalld, then nftables. "Status: inactive"
  // contains the word "active", so a plain substring search would choose ufw in the second case.
  for (const Case& c : std::vector<Case>{
           {"ufw active", {{"ufw status", {"Status: active\n"}}}, "ufw"},
           {"ufw inactive, firewalld running",
            {{"ufw status", {"Status: inactive\n"}}, {"firewall-cmd --state", {"running\n"}}},
            "firewalld"},
           {"nftables with an input chain",
            {{"ufw", {"not found", 127}},
             {"firewall-cmd", {"not running", 252}},
             {"nft -j list chains", {inputChain}}},
            "nftables"},
           {"nothing", {{"ufw", {"", 127}}, {"firewall-cmd", {"", 127}}, {"nft", {"", 127}}}, ""},
           {"nft without input chains",
            {{"ufw", {"", 127}},
             {"firewall-cmd", {"", 127}},
             {"nft -j list chains", {R"j({"nftables":[]})j"}}},
            ""},
       }) {
    auto run = std::make_shared<FakeRunner>();
    for (const auto& [prefix, a] : c.answers) run->On(prefix, a);
    auto fw = DetectFirewall(run, twoNets);
    // A null result is turned into "" so that "none found" can be compared like a name.
    EXPECT_EQ(fw ? std::string(fw->Name()) : "", c.want) << c.name;
  }
}

// With no local network the add fails before any command runs, so a local rule never turns into
// one open to every source.
TEST(Firewall, LocalRulesNeedALocalNetwork) {
  auto run = std::make_shared<FakeRunner>();
  auto fw = NewUfw(run, [] { return std::vector<Subnet>{}; });
  auto st = fw->Add({kLocalRules[0], 7421, true}, "/usr/bin/tavik");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no local network found");
  EXPECT_TRUE(run->Calls().empty());
}

// Reads the interfaces of the machine running the test, so it checks only the form of each entry;
// an empty list passes as well.
TEST(Firewall, LocalSubnetsAreNetworks) {
  for (const auto& s : LocalSubnets()) {
    EXPECT_TRUE(s.family == "ipv4" || s.family == "ipv6");
    EXPECT_NE(s.cidr.find('/'), std::string::npos);
    EXPECT_NE(s.cidr, "127.0.0.0/8");
  }
}

}  // namespace
}  // namespace tavik::cmd

namespace tavik::cmd {
namespace {

// Runs every tool inside one network namespace, which has its own nftables
// ruleset.
class NetnsRunner final : public CommandRunner {
 public:
  NetnsRunner(std::string ns, std::shared_ptr<CommandRunner> inner)
      : ns_(std::move(ns)), inner_(std::move(inner)) {}
  // Puts the namespace prefix before the command: {"nft", "--version"} becomes ip netns exec <ns>
  // nft --version. Arguments stay separate elements, so blanks within one need no quoting.
  Result<std::string> Run(const Context& ctx, const std::vector<std::string>& argv) override {
    std::vector<std::string> full = {"ip", "netns", "exec", ns_};
    full.insert(full.end(), argv.begin(), argv.end());
    return inner_->Run(ctx, full);
  }

 private:
  std::string ns_;
  std::shared_ptr<CommandRunner> inner_;
};

TEST(Firewall, NftablesForRealInANamespace) {
  auto host = NewProcessRunner();
  // The user check comes first, so nft is not even started without root.
  if (geteuid() != 0 || !host->Run(Context::Background(), {"nft", "--version"})) {
    GTEST_SKIP() << "needs root and nft";
  }
  // The process ID keeps the namespaces of test runs going on at the same time apart.
  const std::string ns = "tavikfw" + std::to_string(getpid());
  ASSERT_TRUE(host->Run(Context::Background(), {"ip", "netns", "add", ns}));
  // Created only once the namespace exists. Its destructor also runs when an ASSERT_ leaves the
  // test early, so the namespace does not outlive the test.
  struct Cleanup {
    std::shared_ptr<CommandRunner> r;
    std::string ns;
    ~Cleanup() { r->Run(Context::Background(), {"ip", "netns", "del", ns}).IgnoreError(); }
  } cleanup{host, ns};
  auto run = std::make_shared<NetnsRunner>(ns, host);
  // A new namespace starts with an empty ruleset, and nftables is detected only if there is an
  // input chain, so a table and a chain are set up first.
  ASSERT_TRUE(run->Run(Context::Background(), {"nft", "add", "table", "inet", "filter"}));
  ASSERT_TRUE(run->Run(Context::Background(), {"nft", "add", "chain", "inet", "filter", "input",
                                               "{ type filter hook input priority 0; policy drop; }"}));

  auto fw = DetectFirewall(run, twoNets);
  ASSERT_NE(fw, nullptr);
  ASSERT_EQ(fw->Name(), "nftables");
  ASSERT_TRUE(addFirewallRule(fw.get(), "/usr/bin/tavik", 7421, 7422)) << "a fresh ruleset";
  // A second install replaces the rules instead of adding more.
  auto st = addFirewallRule(fw.get(), "/usr/bin/tavik", 7421, 7422);
  ASSERT_TRUE(st) << st.error().Message();
  auto listing = run->Run(Context::Background(), {"nft", "-j", "list", "ruleset"});
  ASSERT_TRUE(listing);
  auto rules = nlohmann::json::parse(*listing);
  // Counts rules by comment; a rule without one would show up under "" and fail the comparison.
  std::map<std::string, int> byName;
  for (const auto& item : rules["nftables"]) {
    if (item.contains("rule")) ++byName[item["rule"].value("comment", "")];
  }
  // Two per local rule, one for each address family, and one per Internet rule. Had the second
  // install added to the first, the counts would be 4 and 2.
  EXPECT_EQ(byName, (std::map<std::string, int>{{"Tavik (Buddies im Heimnetz)", 2},
                                                {"Tavik (Erkennung im Heimnetz)", 2},
                                                {"Tavik (Buddies im Internet, QUIC)", 1},
                                                {"Tavik (Buddies im Internet, TCP)", 1}}));
  ASSERT_TRUE(removeFirewallRule(fw.get()));
  listing = run->Run(Context::Background(), {"nft", "-j", "list", "ruleset"});
  EXPECT_EQ(listing->find("Tavik"), std::string::npos) << *listing;
  // Removal fails when no rule was there, whereas addFirewallRule accepted that same state on the
  // fresh ruleset above.
  EXPECT_FALSE(removeFirewallRule(fw.get())) << "nothing left to remove";
}

}  // namespace
}  // namespace tavik::cmd
