// Three whole agents on loopback sharing one folder, driven only through
// their local web APIs: a group with two members, offers accepted into
// folders of their own, edits of every kind on every device, a conflict, the
// trash, a per-device exclusion, a full quota and a member removed by the
// owner. The share routes of the peer protocol are checked with a member's
// own key.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "api/testutil.h"
#include "identity/identity.h"
#include "share/http.h"

namespace tavik::api::testing {
namespace groups {

namespace fs = std::filesystem;
using core::testing::bg;
using core::testing::Eventually;

void write(const fs::path& p, const std::string& content, std::optional<fs::file_time_type> t = {}) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  if (t) fs::last_write_time(p, *t);
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The user's files of a shared folder (".tavik" left out), path -> content.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".tavik") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[fs::relative(it->path(), dir).generic_string()] = read(it->path());
  }
  return out;
}

// Every file's content anywhere in the folder's trash.
std::vector<std::string> trashed(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir / ".tavik" / "trash")) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir / ".tavik" / "trash"))
    if (e.is_regular_file()) out.push_back(read(e.path()));
  return out;
}

Json shareOf(TestServer& s, const std::string& id) {
  const Json shares = s.Get("/api/v1/shares").json()["shares"];
  for (const auto& v : shares)
    if (v["id"] == id) return v;
  return nullptr;
}

// One synchronisation run on the device, started now and waited for. The
// day's scheduled run may be going (its time has passed once a share exists):
// that one ends first.
void syncRun(TestServer& s) {
  Reply r = s.Post("/api/v1/shares/sync", "");
  if (r.code() == "share_busy") {
    ASSERT_TRUE(s.device().agent->WaitIdle(60s));
    r = s.Post("/api/v1/shares/sync", "");
  }
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(s.device().agent->WaitIdle(60s));
  ASSERT_FALSE(s.device().agent->SharesSyncing());
}

struct Group : ::testing::Test {
  void SetUp() override {
    for (auto* s : {&anna, &bert, &cleo}) s->SignIn();
    // Everyone pairs with everyone.
    for (auto* a : {&anna, &bert, &cleo}) {
      for (auto* b : {&anna, &bert, &cleo}) {
        if (a == b) continue;
        Reply add = a->Post("/api/v1/buddies", Json{{"name", b->device().name},
                                                    {"code", b->device().Code()},
                                                    {"address", b->device().address},
                                                    {"quotaGiB", 1}}
                                                   .dump());
        ASSERT_EQ(add.status, 201) << add.body;
      }
    }
    for (auto* a : {&anna, &bert, &cleo}) {
      for (auto* b : {&anna, &bert, &cleo}) {
        if (a == b) continue;
        ASSERT_TRUE(Eventually([&] { return a->device().agent->Online(b->device().ID()); }, 20s));
      }
    }
  }

  // Anna's group with Bert and Cleo, accepted by both.
  void makeGroup() {
    Reply created = anna.Post("/api/v1/shares", Json{{"name", " Familie "},
                                                     {"path", dirA.string()},
                                                     {"buddyIds", {bert.device().ID()}},
                                                     {"buddyId", cleo.device().ID()},
                                                     {"quotaGiB", 1}}
                                                    .dump());
    ASSERT_EQ(created.status, 201) << created.body;
    id = created.json()["id"];
    EXPECT_EQ(created.json()["failedEmails"], Json::array());
    for (auto [s, dir] : {std::pair{&bert, dirB}, std::pair{&cleo, dirC}}) {
      Json offers = s->Get("/api/v1/shares").json()["offers"];
      ASSERT_EQ(offers.size(), 1u) << offers.dump();
      EXPECT_EQ(offers[0]["shareId"], id);
      EXPECT_EQ(offers[0]["name"], "Familie");
      EXPECT_EQ(offers[0]["buddyName"], "Anna");
      Reply acc = s->Post(
          "/api/v1/shares/accept",
          Json{{"buddyId", anna.device().ID()}, {"shareId", id}, {"path", dir.string()}, {"quotaGiB", 1}}
              .dump());
      ASSERT_EQ(acc.status, 201) << acc.body;
      EXPECT_EQ(s->Get("/api/v1/shares").json()["offers"], Json::array());  // joined: no longer offered
    }
  }

  void rounds(int n = 2) {
    for (int i = 0; i < n; i++) {
      for (auto* s : {&anna, &bert, &cleo}) syncRun(*s);
    }
  }

  TestServer anna{{.name = "Anna"}}, bert{{.name = "Bert"}}, cleo{{.name = "Cleo"}};
  testutil::TempDir data;
  fs::path dirA = data.path() / "A" / "Familie", dirB = data.path() / "B" / "Geteilt",
           dirC = data.path() / "C" / "Gruppe";
  std::string id;
};

TEST_F(Group, EditsOfEveryDeviceReachTheOthers) {
  ASSERT_NO_FATAL_FAILURE(makeGroup());
  Json view = shareOf(anna, id);
  EXPECT_EQ(view["name"], "Familie");
  EXPECT_EQ(view["owner"], true);
  EXPECT_EQ(view["members"].size(), 2u);
  Json joined = shareOf(bert, id);
  EXPECT_EQ(joined["owner"], false);
  EXPECT_EQ(joined["ownerName"], "Anna");

  write(dirA / "a.txt", "von Anna");
  write(dirB / "Fotos" / "b.jpg", std::string(200000, 'b'));
  write(dirC / "c.txt", "von Cleo");
  write(dirA / "weg.txt", "wird gelöscht");
  ASSERT_NO_FATAL_FAILURE(rounds());
  auto want = tree(dirA);
  EXPECT_EQ(want.size(), 4u);
  EXPECT_EQ(tree(dirB), want);
  EXPECT_EQ(tree(dirC), want);
  EXPECT_EQ(shareOf(bert, id)["files"], 4);
  EXPECT_EQ(shareOf(bert, id)["lastError"], "");
  EXPECT_FALSE(shareOf(bert, id)["lastSyncAt"].is_null());

  // Edit on Bert, rename on Cleo, delete on Anna.
  write(dirB / "a.txt", "von Anna, ergänzt von Bert");
  fs::rename(dirC / "c.txt", dirC / "c-neu.txt");
  fs::remove(dirA / "weg.txt");
  ASSERT_NO_FATAL_FAILURE(rounds());
  want = tree(dirA);
  EXPECT_EQ(want["a.txt"], "von Anna, ergänzt von Bert");
  EXPECT_TRUE(want.contains("c-neu.txt"));
  EXPECT_FALSE(want.contains("c.txt"));
  EXPECT_FALSE(want.contains("weg.txt"));
  EXPECT_EQ(tree(dirB), want);
  EXPECT_EQ(tree(dirC), want);
  // The deleted file is in the trash of the others, not gone.
  for (const auto& d : {dirB, dirC}) {
    auto t = trashed(d);
    EXPECT_NE(std::find(t.begin(), t.end(), "wird gelöscht"), t.end()) << d;
  }

  // Concurrent edits: the later one wins everywhere, the other lives on as
  // a conflict copy.
  const auto base = fs::file_time_type::clock::now();
  write(dirA / "a.txt", "Annas Fassung", base - std::chrono::minutes(5));
  write(dirB / "a.txt", "Berts Fassung", base);
  ASSERT_NO_FATAL_FAILURE(rounds());
  want = tree(dirA);
  EXPECT_EQ(want["a.txt"], "Berts Fassung");
  bool conflictCopy = false;
  for (const auto& [p, c] : want)
    conflictCopy |= p.find("Konflikt") != std::string::npos && c == "Annas Fassung";
  EXPECT_TRUE(conflictCopy) << ::testing::PrintToString(want);
  EXPECT_EQ(tree(dirB), want);
  EXPECT_EQ(tree(dirC), want);
  bool conflictEvent = false;
  const Json events = anna.Get("/api/v1/events?limit=100").json()["events"];
  for (const auto& e : events) conflictEvent |= e["message"] == "share_conflicts";
  EXPECT_TRUE(conflictEvent);
}

TEST_F(Group, ExclusionQuotaAndRemovedMember) {
  ASSERT_NO_FATAL_FAILURE(makeGroup());
  // Cleo leaves "Privat" out; ".." is no sub-folder.
  EXPECT_EQ(cleo.Put("/api/v1/shares/" + id + "/excludes", R"({"paths":["a/../.."]})").code(),
            "invalid_sub_folder");
  ASSERT_EQ(cleo.Put("/api/v1/shares/" + id + "/excludes", R"({"paths":["\\Privat/"]})").status, 204);
  EXPECT_EQ(shareOf(cleo, id)["excludes"], Json::array({"Privat"}));
  write(dirA / "Privat" / "tagebuch.txt", "geheim");
  write(dirA / "offen.txt", "für alle");
  ASSERT_NO_FATAL_FAILURE(rounds(1));
  EXPECT_EQ(read(dirB / "Privat" / "tagebuch.txt"), "geheim");
  EXPECT_FALSE(fs::exists(dirC / "Privat"));
  EXPECT_EQ(read(dirC / "offen.txt"), "für alle");
  Json folders = cleo.Get("/api/v1/shares/" + id + "/folders").json()["folders"];
  ASSERT_EQ(folders.size(), 1u) << folders.dump();
  EXPECT_EQ(folders[0]["path"], "Privat");
  EXPECT_EQ(folders[0]["excluded"], true);

  // Bert's quota of about 10 kB: a new 20 kB file stays out, nothing is lost.
  ASSERT_EQ(bert.Put("/api/v1/shares/" + id + "/quota", R"({"quotaGiB":0.00001})").status, 204);
  write(dirA / "gross.bin", std::string(20000, 'g'));
  ASSERT_NO_FATAL_FAILURE(syncRun(anna));  // Anna's index answer now names it
  ASSERT_NO_FATAL_FAILURE(syncRun(bert));
  EXPECT_EQ(shareOf(bert, id)["lastError"], "share_full");
  EXPECT_FALSE(fs::exists(dirB / "gross.bin"));
  EXPECT_EQ(read(dirB / "offen.txt"), "für alle");
  EXPECT_TRUE(read(dirA / "gross.bin") == std::string(20000, 'g'));
  ASSERT_EQ(bert.Put("/api/v1/shares/" + id + "/quota", R"({"quotaGiB":1})").status, 204);
  ASSERT_NO_FATAL_FAILURE(syncRun(bert));
  EXPECT_EQ(shareOf(bert, id)["lastError"], "");
  EXPECT_TRUE(read(dirB / "gross.bin") == std::string(20000, 'g'));

  // Only the owner manages members.
  EXPECT_EQ(bert.Delete("/api/v1/shares/" + id + "/members/" + cleo.device().ID()).code(), "not_share_owner");
  EXPECT_EQ(anna.Delete("/api/v1/shares/" + id + "/members/" + anna.device().ID()).code(), "not_found");
  // Anna removes Cleo: Cleo notices on her next run, keeps her files and stops.
  ASSERT_EQ(anna.Delete("/api/v1/shares/" + id + "/members/" + cleo.device().ID()).status, 204);
  auto before = tree(dirC);
  write(dirA / "nach-cleo.txt", "ohne Cleo");
  ASSERT_NO_FATAL_FAILURE(syncRun(bert));  // Bert follows the owner's new member list
  ASSERT_NO_FATAL_FAILURE(syncRun(cleo));
  Json c = shareOf(cleo, id);
  EXPECT_EQ(c["lastError"], "share_no_longer_member");
  EXPECT_EQ(c["members"], Json::array());
  EXPECT_EQ(tree(dirC), before);
  ASSERT_NO_FATAL_FAILURE(syncRun(cleo));
  int notices = 0;
  const Json events = cleo.Get("/api/v1/events?limit=200").json()["events"];
  for (const auto& e : events) notices += e["message"] == "share_no_longer_member";
  EXPECT_EQ(notices, 1);  // announced once
  EXPECT_FALSE(fs::exists(dirC / "nach-cleo.txt"));
  EXPECT_EQ(shareOf(bert, id)["members"].size(), 1u);  // only Anna now

  // Cleo knows the share ID, and her key is still a buddy of Anna's and
  // Bert's: their share routes give her nothing of the folder.
  auto& cd = cleo.device();
  for (auto* other : {&anna, &bert}) {
    auto key = identity::ToPublicKey(cd.db->BuddyByID(bg, other->device().ID())->publicKey);
    ASSERT_TRUE(key);
    auto pc = cd.lan->Client(
        transport::Peer{.id = other->device().ID(), .publicKey = *key, .address = other->device().address});
    ASSERT_TRUE(pc);
    share::Client client{.http = pc->client, .base = pc->baseURL};
    auto offers = client.Offers(bg);
    ASSERT_TRUE(offers) << offers.error().Message();
    EXPECT_TRUE(offers->empty());
    auto remote = client.Remote(id);
    auto idx = remote->Index(bg, [](share::Entry&&) { return Ok(); });
    ASSERT_FALSE(idx);
    EXPECT_NE(idx.error().Message().find("status 404"), std::string::npos) << idx.error().Message();
    auto file = remote->Fetch(bg, "offen.txt");
    EXPECT_FALSE(file);
  }
}

TEST_F(Group, RequestsAreCheckedBeforeAnythingChanges) {
  ASSERT_NO_FATAL_FAILURE(makeGroup());
  struct Case {
    std::string what, body, code;
  } cases[] = {
      {"tab in name", Json{{"name", "a\tb"}, {"path", (data.path() / "x").string()}, {"quotaGiB", 1}}.dump(),
       "invalid_share_name"},
      {"61 bytes",
       Json{{"name", std::string(61, 'n')}, {"path", (data.path() / "x").string()}, {"quotaGiB", 1}}.dump(),
       "invalid_share_name"},
      {"relative", Json{{"name", "n"}, {"path", "rel/x"}, {"quotaGiB", 1}}.dump(), "invalid_path"},
      {"root", Json{{"name", "n"}, {"path", "/"}, {"quotaGiB", 1}}.dump(), "invalid_path"},
      {"inside a share", Json{{"name", "n"}, {"path", (dirA / "sub").string()}, {"quotaGiB", 1}}.dump(),
       "share_overlap"},
      {"around a share", Json{{"name", "n"}, {"path", dirA.parent_path().string()}, {"quotaGiB", 1}}.dump(),
       "share_overlap"},
      {"data dir", Json{{"name", "n"}, {"path", anna.device().dir.path().string()}, {"quotaGiB", 1}}.dump(),
       "share_overlap"},
      {"unknown buddy",
       Json{{"name", "n"},
            {"path", (data.path() / "x").string()},
            {"buddyId", "0123456789abcdef"},
            {"quotaGiB", 1}}
           .dump(),
       "not_found"},
      {"21 e-mails",
       Json{{"name", "n"},
            {"path", (data.path() / "x").string()},
            {"emails", std::vector<std::string>(21, "a@b.de")},
            {"quotaGiB", 1}}
           .dump(),
       "too_many_emails"},
      {"bad e-mail",
       Json{{"name", "n"}, {"path", (data.path() / "x").string()}, {"emails", {"kein"}}, {"quotaGiB", 1}}
           .dump(),
       "invalid_email"},
      {"e-mails unlinked",
       Json{{"name", "n"}, {"path", (data.path() / "x").string()}, {"emails", {"a@b.de"}}, {"quotaGiB", 1}}
           .dump(),
       "no_coordinator"},
      {"101 buddies",
       Json{{"name", "n"},
            {"path", (data.path() / "x").string()},
            {"buddyIds", std::vector<std::string>(101, "x")},
            {"quotaGiB", 1}}
           .dump(),
       "bad_request"},
      {"unknown member", R"({"name":"n","nope":1})", "bad_request"},
      {"quota", Json{{"name", "n"}, {"path", (data.path() / "x").string()}, {"quotaGiB", 0}}.dump(),
       "invalid_quota"},
  };
  for (const auto& c : cases) {
    Reply r = anna.Post("/api/v1/shares", c.body);
    EXPECT_EQ(r.code(), c.code) << c.what << ": " << r.body;
  }
  EXPECT_EQ(anna.Get("/api/v1/shares").json()["shares"].size(), 1u);
  EXPECT_FALSE(fs::exists(data.path() / "x"));

  // Offers: a malformed ID, a share nobody offers, the owner's rules.
  const std::string annaID = anna.device().ID();
  EXPECT_EQ(
      bert.Post("/api/v1/shares/accept",
                Json{{"buddyId", annaID}, {"shareId", "XYZ"}, {"path", "/tmp/q"}, {"quotaGiB", 1}}.dump())
          .code(),
      "no_such_offer");
  EXPECT_EQ(bert.Post("/api/v1/shares/accept", Json{{"buddyId", annaID},
                                                    {"shareId", std::string(32, 'a')},
                                                    {"path", (data.path() / "q").string()},
                                                    {"quotaGiB", 1}}
                                                   .dump())
                .code(),
            "no_such_offer");
  EXPECT_EQ(bert.Post("/api/v1/shares/" + id + "/invites", R"({"email":"x@y.de"})").code(),
            "not_share_owner");
  EXPECT_EQ(anna.Post("/api/v1/shares/" + std::string(32, 'b') + "/invites", R"({"email":"x@y.de"})").code(),
            "not_found");
  EXPECT_EQ(anna.Post("/api/v1/shares/" + id + "/invites/withdraw", R"({"email":"x@y.de"})").code(),
            "not_found");
  EXPECT_EQ(
      bert.Post("/api/v1/shares/" + id + "/members", Json{{"buddyId", cleo.device().ID()}}.dump()).code(),
      "not_share_owner");
  EXPECT_EQ(anna.Post("/api/v1/shares/" + id + "/members", R"({"buddyId":""})").code(), "bad_request");

  // A second run while one is in progress is refused.
  write(dirA / "viel.bin", std::string(8 << 20, 'v'));
  ASSERT_NO_FATAL_FAILURE(syncRun(anna));  // Anna's index answer now names it
  ASSERT_EQ(bert.Post("/api/v1/shares/sync", "").status, 202);
  Reply again = bert.Post("/api/v1/shares/sync", "");
  EXPECT_EQ(again.code(), "share_busy");
  ASSERT_TRUE(bert.device().agent->WaitIdle(60s));

  // Bert leaves the group: it is no longer offered to him, and his folder stays.
  ASSERT_EQ(bert.Delete("/api/v1/shares/" + id).status, 204);
  EXPECT_EQ(bert.Get("/api/v1/shares").json()["offers"], Json::array());
  EXPECT_TRUE(fs::exists(dirB / "viel.bin"));
  // Declining an offer of Anna's new group keeps it from Cleo's list.
  Reply second = anna.Post("/api/v1/shares", Json{{"name", "Zwei"},
                                                  {"path", (data.path() / "A" / "Zwei").string()},
                                                  {"buddyIds", {cleo.device().ID()}},
                                                  {"quotaGiB", 1}}
                                                 .dump());
  ASSERT_EQ(second.status, 201);
  EXPECT_EQ(cleo.Get("/api/v1/shares").json()["offers"].size(), 1u);
  EXPECT_EQ(
      cleo.Post("/api/v1/shares/offers/" + second.json()["id"].get<std::string>() + "/decline", "").status,
      204);
  EXPECT_EQ(cleo.Get("/api/v1/shares").json()["offers"], Json::array());
}

}  // namespace groups
}  // namespace tavik::api::testing
