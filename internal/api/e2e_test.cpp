// Two whole agents on loopback, driven only through their local web APIs, as
// a user clicks through the interface: create an account at a real
// coordinator and sign in (one agent with the password, the other through the
// coordinator's approval page), set the passphrase, pair in the local
// network, add a source, back up, follow the progress, list and browse the
// snapshots and restore, and unlock with the passphrase once the
// coordinator is gone. And an invitation into a group by e-mail, from the
// invitation to the invitee holding the folder.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "api/testutil.h"
#include "cmd/tavik-coordinator/process.h"

namespace tavik::api::testing {
namespace {

namespace fs = std::filesystem;
using core::testing::Eventually;

constexpr const char* kPassword = "correct horse battery";

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the session a sign-in answer started (`info` is its session body).
void keepSession(TestServer& s, const Reply& r, const Json& info) {
  s.cookie = sessionCookie(r);
  s.csrf = info.value("csrfToken", "");
  EXPECT_FALSE(s.cookie.empty()) << r.body;
  EXPECT_FALSE(s.csrf.empty()) << r.body;
}

// Creates the account through the agent's API and confirms it from the
// coordinator's outbox.
void signUp(TestServer& s, coordtest::Coordinator& coord, const std::string& email) {
  Reply r =
      s.Do("POST", "/api/v1/auth/signup", Json{{"email", email}, {"password", kPassword}}.dump(), {}, false);
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(coord.Confirm(email));
}

TEST(EndToEnd, TwoAgentsThroughTheirAPIs) {
  const int portA = core::testing::freeUdpPort(), portB = core::testing::freeUdpPort();
  coordtest::Coordinator coord("login:\n  needsCode: true\n");
  ASSERT_TRUE(coord.Ready());
  auto viaAgent = [&](Deps& d) {
    d.login = AgentLogin(d.agent);
    d.coordinatorURL = coord.url();
  };
  TestServer anna(
      {.deps = viaAgent,
       .name = "Anna",
       .device = {.discoveryPort = portA, .discoveryTargets = {portB}, .coordinatorURL = coord.url()}});
  TestServer bert(
      {.deps = viaAgent,
       .name = "Bert",
       .device = {.discoveryPort = portB, .discoveryTargets = {portA}, .coordinatorURL = coord.url()}});
  anna.device().Start();
  bert.device().Start();

  // Anna creates her account and signs in with her password.
  signUp(anna, coord, "anna@example.org");
  Reply wrong =
      anna.Do("POST", "/api/v1/auth/login", R"({"email":"anna@example.org","password":"nope"})", {}, false);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.code(), "wrong_login");
  Reply login = anna.Do("POST", "/api/v1/auth/login",
                        Json{{"email", " anna@example.org "}, {"password", kPassword}}.dump(), {}, false);
  ASSERT_EQ(login.status, 200) << login.body;
  keepSession(anna, login, login.json());

  // Bert signs in through the coordinator's page, typing the code his
  // interface shows.
  signUp(bert, coord, "bert@example.org");
  Reply start = bert.Do("POST", "/api/v1/auth/account-login", "{}", {}, false);
  ASSERT_EQ(start.status, 201) << start.body;
  const Json pending = start.json();
  const Json poll{{"loginId", pending["loginId"]}};
  Reply waiting = bert.Do("POST", "/api/v1/auth/account-login/poll", poll.dump(), {}, false);
  ASSERT_EQ(waiting.status, 200) << waiting.body;
  EXPECT_EQ(waiting.json(), (Json{{"status", "pending"}}));
  EXPECT_EQ(sessionCookie(waiting), "");
  ASSERT_EQ(coord.Approve(pending["url"], "bert@example.org", kPassword, pending["code"]), 200);
  Reply approved = bert.Do("POST", "/api/v1/auth/account-login/poll", poll.dump(), {}, false);
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(approved.json()["status"], "approved");
  keepSession(bert, approved, approved.json()["session"]);
  for (auto [s, email] : {std::pair{&anna, "anna@example.org"}, std::pair{&bert, "bert@example.org"}}) {
    const Json account = s->Get("/api/v1/account").json();
    EXPECT_EQ(account["linked"], true) << account.dump();
    EXPECT_EQ(account["reachable"], true);
    EXPECT_EQ(account["email"], email);
    EXPECT_EQ(account["coordinatorUrl"], coord.url());
  }

  // Both set the backup passphrase.
  ASSERT_EQ(anna.Post("/api/v1/passphrase", R"({"passphrase":"Annas lange Passphrase"})").status, 204);
  ASSERT_EQ(bert.Post("/api/v1/passphrase", R"({"passphrase":"Berts lange Passphrase"})").status, 204);
  EXPECT_EQ(anna.Get("/api/v1/status").json()["setup"]["passphraseSet"], true);

  // Anna picks Bert from the devices nearby; Bert accepts her pair request.
  const Json bertDevice = bert.Get("/api/v1/device").json();
  Json nearby;
  ASSERT_TRUE(Eventually([&] {
    const Json devices = anna.Get("/api/v1/nearby").json()["devices"];
    for (const auto& d : devices) {
      if (d["id"] == bertDevice["id"]) nearby = d;
    }
    return nearby.is_object();
  }));
  EXPECT_EQ(nearby["code"], bertDevice["code"]);
  Reply add = anna.Post(
      "/api/v1/buddies",
      Json{
          {"name", nearby["name"]}, {"code", nearby["code"]}, {"address", nearby["address"]}, {"quotaGiB", 1}}
          .dump());
  ASSERT_EQ(add.status, 201) << add.body;
  const std::string bertID = add.json()["id"];
  Json request;
  ASSERT_TRUE(Eventually([&] {
    Json reqs = bert.Get("/api/v1/pair-requests").json()["requests"];
    if (!reqs.empty()) request = reqs[0];
    return !reqs.empty();
  }));
  EXPECT_EQ(request["name"], "Anna");
  Reply accept =
      bert.Post("/api/v1/pair-requests/" + request["id"].get<std::string>() + "/accept", R"({"quotaGiB":1})");
  ASSERT_EQ(accept.status, 201) << accept.body;
  const std::string annaID = accept.json()["id"];
  EXPECT_EQ(bert.Get("/api/v1/status").json()["setup"]["pairRequests"], 0);
  auto online = [](TestServer& s, const std::string& id) {
    const Json buddies = s.Get("/api/v1/buddies").json()["buddies"];
    for (const auto& b : buddies) {
      if (b["id"] == id) return b["state"] == "online" && b["status"] == "active";
    }
    return false;
  };
  ASSERT_TRUE(Eventually([&] { return online(anna, bertID) && online(bert, annaID); }, 20s));

  // A source folder with a few files.
  testutil::TempDir data;
  const fs::path src = data.path() / "Dokumente";
  write(src / "brief.txt", "Sehr geehrte Damen und Herren");
  write(src / "fotos" / "urlaub.jpg", std::string(300000, '\x42'));
  write(src / "fotos" / "leer.bin", "");
  ASSERT_EQ(anna.Put("/api/v1/sources",
                     Json{{"sources", {{{"path", src.string()}, {"excludes", {"*.tmp"}}}}}}.dump())
                .status,
            200);

  // Back up now, following it on the event stream and the status.
  EventStream events(anna);
  ASSERT_EQ(anna.Post("/api/v1/runs/backup", "").status, 202);
  Json started = events.Event("backup_started", 20s);
  ASSERT_TRUE(started.is_object()) << "no backup_started on the stream";
  EXPECT_EQ(started["params"]["buddy"], "Bert");
  Json finished = events.Event("backup_finished", 60s);
  ASSERT_TRUE(finished.is_object()) << "no backup_finished on the stream";
  ASSERT_TRUE(Eventually([&] { return anna.Get("/api/v1/status").json()["busy"] == false; }, 60s));
  Json runs = anna.Get("/api/v1/runs").json()["runs"];
  ASSERT_FALSE(runs.empty());
  bool backedUp = false;
  for (const auto& r : runs)
    backedUp |= r["kind"] == "backup" && r["status"] == "success" && r["buddyId"] == bertID;
  EXPECT_TRUE(backedUp) << runs.dump();

  // The snapshot at Bert, browsed.
  Json snaps = anna.Get("/api/v1/snapshots?buddy=" + bertID).json()["snapshots"];
  ASSERT_EQ(snaps.size(), 1u) << snaps.dump();
  const std::string snap = snaps[0]["id"];
  EXPECT_EQ(snaps[0]["source"], src.string());
  EXPECT_EQ(snaps[0]["files"], 3);
  Json root = anna.Get("/api/v1/snapshots/" + snap + "/browse?buddy=" + bertID + "&path=").json()["entries"];
  ASSERT_EQ(root.size(), 2u) << root.dump();
  EXPECT_EQ(root[0]["name"], "fotos");
  EXPECT_EQ(root[0]["dir"], true);
  EXPECT_EQ(root[1]["name"], "brief.txt");
  Json fotos =
      anna.Get("/api/v1/snapshots/" + snap + "/browse?buddy=" + bertID + "&path=fotos").json()["entries"];
  ASSERT_EQ(fotos.size(), 2u);
  for (const std::string bad : {"..", "fotos/../..", "%2e%2e%2f%2e%2e"}) {
    Reply r = anna.Get("/api/v1/snapshots/" + snap + "/browse?buddy=" + bertID + "&path=" + bad);
    EXPECT_NE(r.status, 200) << bad;
  }

  // Restore one folder and check it byte for byte; paths that try to leave
  // the snapshot are refused and write nothing.
  testutil::TempDir target;
  Reply restored = anna.Post("/api/v1/restore", Json{{"buddyId", bertID},
                                                     {"snapshotId", snap},
                                                     {"path", "fotos"},
                                                     {"target", target.path().string() + "/./"},
                                                     {"overwrite", false}}
                                                    .dump());
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.json()["target"], (target.path() / "fotos").string());
  EXPECT_EQ(restored.json()["files"], 2);
  EXPECT_EQ(read(target.path() / "fotos" / "urlaub.jpg"), std::string(300000, '\x42'));
  EXPECT_TRUE(fs::exists(target.path() / "fotos" / "leer.bin"));
  for (const std::string bad : {"../..", "fotos/../../..", "/../etc"}) {
    Reply r = anna.Post("/api/v1/restore", Json{{"buddyId", bertID},
                                                {"snapshotId", snap},
                                                {"path", bad},
                                                {"target", target.path().string() + "/x"},
                                                {"overwrite", true}}
                                               .dump());
    EXPECT_NE(r.status, 200) << bad << " " << r.body;
  }
  EXPECT_FALSE(fs::exists(target.path() / "x"));
  std::vector<std::string> written;
  for (const auto& e : fs::recursive_directory_iterator(target.path())) {
    written.push_back(fs::relative(e.path(), target.path()).string());
  }
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"fotos", "fotos/leer.bin", "fotos/urlaub.jpg"}));

  // While the coordinator answers, the passphrase does not unlock; once it
  // is gone, it does.
  const std::string unlock = R"({"passphrase":"Annas lange Passphrase"})";
  Reply refused = anna.Do("POST", "/api/v1/auth/unlock", unlock, {}, false);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.code(), "account_login_required");
  ASSERT_EQ(coord.Stop(), 0);
  Reply offline = anna.Do("POST", "/api/v1/auth/unlock", unlock, {}, false);
  ASSERT_EQ(offline.status, 200) << offline.body;
  keepSession(anna, offline, offline.json());
  const Json account = anna.Get("/api/v1/account").json();
  EXPECT_EQ(account["reachable"], false);
  EXPECT_EQ(account["linked"], true);

  // The history shows the whole flow.
  Json history = anna.Get("/api/v1/events?limit=100").json()["events"];
  std::set<std::string> keys;
  for (const auto& e : history) keys.insert(e["message"]);
  for (const char* k : {"ui_login", "ui_unlocked_offline", "passphrase_set", "buddy_added", "backup_started",
                        "backup_finished"}) {
    EXPECT_TRUE(keys.contains(k)) << k;
  }
}

Json pairingOf(TestServer& s, const std::string& id) {
  const Json list = s.Get("/api/v1/internet-pairings").json()["pairings"];
  for (const auto& p : list)
    if (p["id"] == id) return p;
  return nullptr;
}

Json shareOf(TestServer& s, const std::string& id) {
  const Json list = s.Get("/api/v1/shares").json()["shares"];
  for (const auto& v : list)
    if (v["id"] == id) return v;
  return nullptr;
}

// An invitation into a group by e-mail: Anna makes a group for Bert's
// address; Bert, signed in to his account, accepts the invitation, both
// compare the safety words and confirm, Anna's agent makes him a member, and
// he joins the folder and receives it over the internet transport (the two
// have never met in the LAN).
TEST(EndToEnd, GroupInvitationByEmail) {
  coordtest::Coordinator coord;
  ASSERT_TRUE(coord.Ready());
  auto viaAgent = [&](Deps& d) {
    d.login = AgentLogin(d.agent);
    d.coordinatorURL = coord.url();
  };
  core::testing::DeviceOptions device{.coordinatorURL = coord.url(), .internet = true};
  device.agent.tickPeriod = 200ms;
  TestServer anna({.deps = viaAgent, .name = "Anna", .device = device});
  TestServer bert({.deps = viaAgent, .name = "Bert", .device = device});
  // Where each one's internet node listens, as the coordinator would tell
  // them if these were not loopback addresses.
  anna.device().KnowInternetAddrs(bert.device());
  bert.device().KnowInternetAddrs(anna.device());
  for (auto [s, email] : {std::pair{&anna, "anna@example.org"}, std::pair{&bert, "bert@example.org"}}) {
    ASSERT_NO_FATAL_FAILURE(signUp(*s, coord, email));
    Reply login = s->Do("POST", "/api/v1/auth/login", Json{{"email", email}, {"password", kPassword}}.dump(),
                        {}, false);
    ASSERT_EQ(login.status, 200) << login.body;
    keepSession(*s, login, login.json());
    s->device().Start();
  }

  testutil::TempDir data;
  const fs::path dirA = data.path() / "A" / "Familie", dirB = data.path() / "B" / "Von Anna";
  write(dirA / "hallo.txt", "Hallo Bert");
  write(dirA / "fotos" / "see.jpg", std::string(100000, 's'));
  Reply created = anna.Post(
      "/api/v1/shares",
      Json{{"name", "Familie"}, {"path", dirA.string()}, {"emails", {" Bert@Example.org"}}, {"quotaGiB", 1}}
          .dump());
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.json()["failedEmails"], Json::array());
  const std::string id = created.json()["id"];
  EXPECT_EQ(shareOf(anna, id)["invited"], Json::array({"bert@example.org"}));
  EXPECT_EQ(shareOf(anna, id)["members"], Json::array());

  const Json incoming = bert.Get("/api/v1/invites").json()["incoming"];
  ASSERT_EQ(incoming.size(), 1u) << incoming.dump();
  EXPECT_EQ(incoming[0]["fromEmail"], "anna@example.org");
  Reply accepted =
      bert.Post("/api/v1/invites/" + incoming[0]["id"].get<std::string>() + "/accept", R"({"quotaGiB":1})");
  ASSERT_EQ(accepted.status, 201) << accepted.body;
  const std::string pairing = accepted.json()["id"];
  Json pa, pb;
  ASSERT_TRUE(Eventually([&] {  // Anna's agent reveals its nonce
    pa = pairingOf(anna, pairing);
    pb = pairingOf(bert, pairing);
    return pa.is_object() && pb.is_object() && pa["words"].size() == 4 && pb["words"].size() == 4;
  }));
  EXPECT_EQ(pa["words"], pb["words"]);
  ASSERT_EQ(anna.Post("/api/v1/internet-pairings/" + pairing + "/confirm", "").status, 204);
  ASSERT_EQ(bert.Post("/api/v1/internet-pairings/" + pairing + "/confirm", "").status, 204);

  // Anna's agent makes Bert a member once the pairing is active.
  Json view;
  ASSERT_TRUE(Eventually([&] { return (view = shareOf(anna, id))["members"].size() == 1; }, 20s))
      << view.dump();
  EXPECT_EQ(view["members"][0]["name"], "Bert");
  EXPECT_EQ(view["invited"], Json::array());
  const std::string annaID = anna.device().ID();

  // Bert sees the offer once Anna answers him, joins it into a folder of his
  // own and receives her files.
  Json offers;
  ASSERT_TRUE(
      Eventually([&] { return (offers = bert.Get("/api/v1/shares").json()["offers"]).size() == 1; }, 20s));
  EXPECT_EQ(offers[0]["shareId"], id);
  EXPECT_EQ(offers[0]["buddyId"], annaID);
  Reply joined =
      bert.Post("/api/v1/shares/accept",
                Json{{"buddyId", annaID}, {"shareId", id}, {"path", dirB.string()}, {"quotaGiB", 1}}.dump());
  ASSERT_EQ(joined.status, 201) << joined.body;
  // The day's scheduled run may have started with the new share (its time
  // has passed): that one answers "share_busy"; a run asked for once it ends
  // surely starts after the join.
  Reply sync;
  ASSERT_TRUE(Eventually(
      [&] {
        sync = bert.Post("/api/v1/shares/sync", "");
        return sync.status == 202;
      },
      60s))
      << sync.status << " " << sync.body;
  ASSERT_TRUE(Eventually([&] { return !bert.device().agent->SharesSyncing(); }, 60s));
  EXPECT_EQ(read(dirB / "hallo.txt"), "Hallo Bert");
  EXPECT_EQ(read(dirB / "fotos" / "see.jpg"), std::string(100000, 's'));
  EXPECT_EQ(shareOf(bert, id)["lastError"], "");
}

}  // namespace
}  // namespace tavik::api::testing
