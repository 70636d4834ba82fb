// A test program: runs one whole agent (runAgent with a configuration file)
// and drives it through its operations, one command per line on standard
// input, one JSON answer per line on standard output:
//   {"ok":true,"result":...}  or  {"ok":false,"error":"..."}
// Multi-device tests start one of these per device. Not part of the agent.
//
//   tavik_testdriver <config.yaml>
//   > id | nearby | buddies | requests | runs | events | health | progress
//   > add <name> <code> <quotaBytes>      accept <requestID> <quotaBytes>
//   > passphrase <text> | source <path> | bandwidth <KiB/s> | confirmkit
//   > backup | idle | snapshots <buddyID> | restore <buddyID> <snapshotID> <folder>
//   > internet                            (own peer ID and announced addresses)
//   > peeraddrs <buddyID> <multiaddr>...  (the buddy's internet addresses)
//   > newnetwork                          (forget which LAN addresses answered)
//   > link <email> <password>             (greets the coordinator, signs in, links)
//   > invite <quotaBytes> | invite-email <email> <quotaBytes> | invites
//   > accept-code <code> <quotaBytes> | accept-invite <inviteID> <quotaBytes>
//   > pairings | confirm-pairing <id> | decline-pairing <id>
//   > quit
#include <signal.h>

#include <iostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/tavik/wire.h"
#include "coordclient/coordclient.h"
#include "engine/engine.h"
#include "store/json.h"
#include "transport/transport.h"

namespace tavik::cmd {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

json buddiesJSON(core::Agent& a, const Context& ctx, Status& st) {
  auto buddies = a.store->ListBuddies(ctx);
  if (!buddies) {
    st = Fail(buddies.error());
    return nullptr;
  }
  json out = json::array();
  for (const auto& b : *buddies) {
    out.push_back({{"id", b.id},
                   {"name", b.displayName},
                   {"address", b.address},
                   {"status", b.status},
                   {"state", a.State(b.id)},
                   {"hostQuota", b.hostQuota},
                   {"remoteQuota", b.remoteQuota},
                   {"remoteUsed", b.remoteUsed}});
  }
  return out;
}

// The coordinator's commands (internet pairing).
Result<json> internetCommand(core::Agent& a, const Context& ctx, const std::vector<std::string>& w) {
  const std::string& cmd = w[0];
  auto arg = [&](size_t i) -> const std::string& {
    static const std::string none;
    return i < w.size() ? w[i] : none;
  };
  auto quota = [&](size_t i) { return std::stoll(arg(i)); };
  if (cmd == "link") {
    if (!a.coord) return Fail(core::ErrNoCoordinator);
    TAVIK_TRY(a.coord->Hello(ctx, {.name = a.deviceName, .platform = "linux", .version = a.version}));
    TAVIK_ASSIGN(auto email, a.coord->AccountLogin(ctx, arg(1), arg(2)));
    TAVIK_TRY(a.store->SetSetting(ctx, "account_email", email));
    return json(email);
  }
  if (cmd == "invite") {
    TAVIK_ASSIGN(auto inv, a.CreateInvite(ctx, quota(1)));
    return json{{"code", inv.code}, {"url", inv.url}};
  }
  if (cmd == "invite-email") {
    TAVIK_ASSIGN(auto inv, a.InviteBuddy(ctx, arg(1), quota(2)));
    return json{{"email", inv.email}};
  }
  if (cmd == "invites") {
    TAVIK_ASSIGN(auto open, a.OpenInvites(ctx));
    json in = json::array(), out = json::array();
    for (const auto& i : open.incoming) in.push_back({{"id", i.id}, {"fromEmail", i.fromEmail}});
    for (const auto& o : open.outgoing) out.push_back({{"id", o.id}, {"email", o.email}});
    return json{{"incoming", in}, {"outgoing", out}};
  }
  if (cmd == "accept-code") {
    TAVIK_ASSIGN(auto p, a.AcceptInvite(ctx, arg(1), quota(2)));
    return json(p);
  }
  if (cmd == "accept-invite") {
    TAVIK_ASSIGN(auto p, a.AcceptEmailInvite(ctx, arg(1), quota(2)));
    return json(p);
  }
  if (cmd == "pairings") {
    TAVIK_ASSIGN(auto list, a.SyncPairings(ctx));
    json out = json::array();
    for (const auto& p : list) out.push_back(json(p));
    return out;
  }
  if (cmd == "confirm-pairing") {
    TAVIK_TRY(a.ConfirmPairing(ctx, arg(1)));
    return json(true);
  }
  if (cmd == "decline-pairing") {
    TAVIK_TRY(a.DeclinePairing(ctx, arg(1)));
    return json(true);
  }
  return Fail(Error("unknown command " + cmd));
}

// Runs one command; the result or the error.
Result<json> command(core::Agent& a, const std::vector<std::string>& w) {
  const Context ctx = Context::Background();
  const std::string& cmd = w[0];
  auto arg = [&](size_t i) -> const std::string& {
    static const std::string none;
    return i < w.size() ? w[i] : none;
  };
  if (cmd == "id") {
    return json{{"id", a.identity.ID()}, {"code", a.identity.DeviceCode()}, {"name", a.deviceName}};
  }
  if (cmd == "nearby") {
    TAVIK_ASSIGN(auto near, a.Nearby(ctx));
    return json(near);
  }
  if (cmd == "buddies") {
    Status st = Ok();
    json out = buddiesJSON(a, ctx, st);
    TAVIK_TRY(st);
    return out;
  }
  if (cmd == "add") {
    TAVIK_ASSIGN(auto b, a.AddBuddy(ctx, {.name = arg(1), .code = arg(2), .quotaBytes = std::stoll(arg(3))}));
    return json{{"id", b.id}, {"address", b.address}};
  }
  if (cmd == "requests") {
    TAVIK_ASSIGN(auto reqs, a.PairRequests(ctx));
    json out = json::array();
    for (const auto& r : reqs) out.push_back({{"id", r.id}, {"name", r.displayName}, {"address", r.address}});
    return out;
  }
  if (cmd == "accept") {
    TAVIK_ASSIGN(auto b, a.AcceptPairRequest(ctx, arg(1), std::stoll(arg(2))));
    return json{{"id", b.id}};
  }
  if (cmd == "passphrase") {
    TAVIK_TRY(a.SetPassphrase(ctx, arg(1)));
    return json(true);
  }
  if (cmd == "source") {
    TAVIK_TRY(a.store->ReplaceSources(ctx, {{.path = arg(1)}}));
    return json(true);
  }
  if (cmd == "bandwidth") {
    TAVIK_TRY(a.store->SetSchedule(ctx, {.time = "02:00", .bandwidthKBps = std::stoll(arg(1))}));
    return json(true);
  }
  if (cmd == "backup") {
    TAVIK_TRY(a.BackupNow(ctx));
    return json(true);
  }
  if (cmd == "idle") return json(a.WaitIdle(240s));
  if (cmd == "runs") {
    TAVIK_ASSIGN(auto runs, a.store->ListRuns(ctx, 200));
    return json(runs);
  }
  if (cmd == "events") {
    TAVIK_ASSIGN(auto events, a.store->ListEvents(ctx, 0, 500));
    return json(events);
  }
  if (cmd == "health") {
    TAVIK_ASSIGN(auto h, a.CurrentHealth(ctx));
    return json(h);
  }
  if (cmd == "confirmkit") {
    TAVIK_TRY(a.ConfirmRecoveryKit(ctx));
    return json(true);
  }
  if (cmd == "progress") {
    auto p = a.Progress();
    return p ? json(*p) : json(nullptr);
  }
  if (cmd == "snapshots") {
    TAVIK_ASSIGN(auto t, a.Target(ctx, arg(1)));
    TAVIK_ASSIGN(auto snaps, a.engine->Snapshots(ctx, t));
    return json(snaps);
  }
  if (cmd == "restore") {
    TAVIK_ASSIGN(auto res, a.Restore(ctx, arg(1), arg(2), "", arg(3), false));
    return json(res);
  }
  if (cmd == "internet" || cmd == "peeraddrs" || cmd == "newnetwork") {
    auto multi = std::dynamic_pointer_cast<transport::Multi>(a.transport);
    if (!multi || !multi->Internet()) return Fail(Error("no internet transport"));
    if (cmd == "internet") {
      auto ann = multi->Addrs();
      return json{{"peerID", ann.peerID}, {"addrs", ann.addrs}};
    }
    if (cmd == "newnetwork") {
      multi->ForgetReachability();
      return json(true);
    }
    TAVIK_ASSIGN(auto b, a.store->BuddyByID(ctx, arg(1)));
    TAVIK_ASSIGN(auto key, identity::ToPublicKey(b.publicKey));
    multi->AddPeerAddrs(key, std::vector<std::string>(w.begin() + 2, w.end()));
    return json(true);
  }
  return internetCommand(a, ctx, w);
}

int drive(const std::string& cfgPath) {
  std::shared_ptr<core::Agent> agent;
  auto started = std::make_shared<StartResult>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread runner([&, ctx = ctx] {
    // The start result tells the outcome.
    runAgentWithHook(ctx, cfgPath, false, started, [&](const std::shared_ptr<core::Agent>& a) {
      agent = a;
    }).IgnoreError();
  });
  auto up = started->WaitFor(30s);
  if (!up || !*up) {
    std::cout << json{{"ok", false}, {"error", up ? up->error().Message() : "no start result"}}.dump()
              << std::endl;
    cancel();
    runner.join();
    return 1;
  }
  std::cout << json{{"ok", true}, {"result", "started"}}.dump() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    if (words.empty()) continue;
    if (words[0] == "quit") break;
    auto r = command(*agent, words);
    json answer =
        r ? json{{"ok", true}, {"result", *r}} : json{{"ok", false}, {"error", r.error().Message()}};
    std::cout << answer.dump() << std::endl;
  }
  cancel();
  runner.join();
  return 0;
}

}  // namespace
}  // namespace tavik::cmd

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc != 2) {
    std::cerr << "usage: tavik_testdriver <config.yaml>\n";
    return 2;
  }
  int code = tavik::cmd::drive(argv[1]);
  std::cout.flush();
  // A backup may still run in its own task: end without static destructors.
  std::_Exit(code);
}
