// The backup, buddy and pairing endpoints and the folder browsing, over a
// real loopback server with a whole agent behind it.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "api/testutil.h"
#include "picker/picker.h"

namespace tavik::api::testing {
namespace {

namespace fs = std::filesystem;

// The refused quotas come first and must leave no buddy behind: the later add of the same device
// with 0.5 is answered 201, where an entry left by an earlier try would make it "buddy_exists".
TEST(Quota, GiBRangeAndConversion) {
  TestServer srv;
  srv.SignIn();
  core::testing::Device other("other");
  std::string code = other.Code();
  // The quota goes into the body as raw text, so that forms such as 1e9 reach the server's parser
  // as written instead of being reformatted by a JSON writer.
  auto add = [&](std::string quota) {
    return srv.Post("/api/v1/buddies", R"({"name":"Other","code":")" + code + R"(","address":")" +
                                           other.address + R"(","quotaGiB":)" + quota + "}");
  };
  // The range leaves out 0 and ends at 1048576 GiB, which is 2^20 GiB or 1 PiB; 1048576.5 lies
  // just above that end.
  for (std::string bad : {"0", "-1", "1048576.5", "1e9"}) {
    Reply r = add(bad);
    EXPECT_EQ(r.status, 422) << bad;
    EXPECT_EQ(r.body,
              "{\"error\":{\"code\":\"invalid_quota\",\"message\":\"quota must be between 0 and 1 PiB\"}}\n");
  }
  Reply r = add("0.5");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json()["id"], other.ID());
  // Quotas arrive in GiB, fractions included, and are stored in bytes: 0.5 * 2^30 = 536870912.
  EXPECT_EQ(srv.device().BuddyOf(other).hostQuota, 536870912);
  // The quota is valid here, so the refusal comes from the device being a buddy already.
  EXPECT_EQ(add("1").code(), "buddy_exists");
  EXPECT_EQ(srv.Put("/api/v1/buddies/" + other.ID() + "/quota", R"({"quotaGiB":1048576})").status, 204);
  // The upper end itself is accepted: 1048576 * 2^30 = 2^50 bytes. The 64-bit type is needed, as
  // the shift would overflow an int.
  EXPECT_EQ(srv.device().BuddyOf(other).hostQuota, int64_t{1} << 50);
  EXPECT_EQ(srv.Put("/api/v1/buddies/" + other.ID() + "/quota", R"({"quotaGiB":0})").code(), "invalid_quota");
  // With a quota in range, the unknown buddy ID is what gets reported.
  EXPECT_EQ(srv.Put("/api/v1/buddies/ffffffffffffffff/quota", R"({"quotaGiB":1})").status, 404);
}

// The table runs in order against one server. The rows before the last are refused, and the last
// adds the same device that two of them named, so it succeeds only if those left nothing stored.
// The rest of the test works on that one buddy.
TEST(Buddies, AddListRemoveAndTheAgentsErrors) {
  TestServer srv;
  srv.SignIn();
  core::testing::Device other("Zora");
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // Each refused row breaks one thing and keeps the other fields acceptable, so the expected code
  // points to a single check. The second row uses the server's own device code, which is well
  // formed but cannot be a buddy.
  const Case cases[] = {
      {R"({"name":"Z","code":"AAAA-BBBB","address":"","quotaGiB":1})", 422, "invalid_code"},
      {R"({"name":"Me","code":")" + srv.device().Code() + R"(","address":"","quotaGiB":1})", 422,
       "own_device"},
      {R"({"name":"Z","code":")" + other.Code() + R"(","address":"a b","quotaGiB":1})", 422,
       "invalid_address"},
      {R"({"name":"","code":")" + other.Code() + R"(","address":"","quotaGiB":1})", 422, "invalid_name"},
      {R"({"name":"Zora","code":")" + other.Code() + R"(","address":")" + other.address +
           R"(","quotaGiB":2})",
       201, ""},
  };
  for (const Case& c : cases) {
    Reply r = srv.Post("/api/v1/buddies", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    // For the accepted row the expected code is empty, since a successful answer carries no error
    // object.
    EXPECT_EQ(r.code(), c.code);
  }
  Reply list = srv.Get("/api/v1/buddies");
  ASSERT_EQ(list.status, 200);
  Json b = list.json()["buddies"][0];
  EXPECT_EQ(keysOf(list.body), std::vector<std::string>{"buddies"});
  EXPECT_EQ(b["id"], other.ID());
  EXPECT_EQ(b["name"], "Zora");
  EXPECT_EQ(b["code"], other.Code());
  // The 2 GiB from the last row in bytes: 2 * 2^30 = 2147483648, one more than a 32-bit int can
  // hold.
  EXPECT_EQ(b["hostQuota"], int64_t{2} << 30);
  EXPECT_EQ(b["lastBackup"], nullptr);
  for (const char* k : {"address", "status", "online", "state", "lastSeen", "pairedAt", "hostUsed",
                        "remoteQuota", "remoteUsed", "remoteDiskFull", "lastVerify"}) {
    // These fields are checked for presence alone; their values are left open.
    EXPECT_TRUE(b.contains(k)) << k;
  }
  EXPECT_EQ(srv.Delete("/api/v1/buddies/" + other.ID()).status, 204);
  EXPECT_EQ(srv.Get("/api/v1/buddies").body, "{\"buddies\":[]}\n");
  // Removing the buddy a second time is an error, not a silent success.
  EXPECT_EQ(srv.Delete("/api/v1/buddies/" + other.ID()).status, 404);
}

TEST(Device, IdentityAndAddresses) {
  TestServer srv;
  srv.SignIn();
  Reply r = srv.Get("/api/v1/device");
  ASSERT_EQ(r.status, 200);
  // The raw body is passed on, not a parsed and re-dumped one, so the order in which the server
  // writes the keys is part of the check.
  EXPECT_EQ(keysOf(r.body), (std::vector<std::string>{"id", "name", "code", "addresses"}));
  EXPECT_EQ(r.json()["id"], srv.device().ID());
  EXPECT_EQ(r.json()["code"], srv.device().Code());
  const Json addresses = r.json()["addresses"];
  // The addresses depend on the machine the test runs on, so just the port suffix is compared,
  // with the port the agent reports for its peers.
  for (const auto& a : addresses)
    EXPECT_TRUE(a.get<std::string>().ends_with(":" + std::to_string(srv.device().agent->peerPort)));
}

// A known good list is stored first. After the refused requests it must still be there unchanged,
// which shows that a list is checked as a whole before it replaces the old one.
TEST(Sources, ValidationCleaningAndNothingStoredOnRefusal) {
  TestServer srv;
  srv.SignIn();
  ASSERT_EQ(srv.Put("/api/v1/sources", R"({"sources":[{"path":"/srv/keep","excludes":["*.tmp"]}]})").status,
            200);
  std::string many = R"({"sources":[)";
  // Builds 101 distinct folders, one more than the limit of 100, with a comma before each entry
  // but the first.
  for (int i = 0; i < 101; ++i)
    many += (i ? "," : "") + std::string(R"({"path":"/d/)") + std::to_string(i) + "\"}";
  many += "]}";
  struct Case {
    std::string body;
    int status;
    std::string code, message;
  };
  // Duplicates are found after cleaning: "/a/b/" and "/a/./c/../b" both become "/a/b", and the
  // message names the cleaned path. A relative or blank path is echoed as it was sent, spaces
  // included. An unknown key inside an entry makes the whole body invalid and gives 400 instead of
  // 422.
  const Case cases[] = {
      {many, 422, "too_many_sources", "at most 100 folders"},
      {R"({"sources":[{"path":"relative/dir"}]})", 422, "invalid_path",
       "folder must be an absolute path: relative/dir"},
      {R"({"sources":[{"path":"   "}]})", 422, "invalid_path", "folder must be an absolute path:    "},
      {R"({"sources":[{"path":"/a/b"},{"path":"/a/b/"}]})", 422, "duplicate_path",
       "folder listed twice: /a/b"},
      {R"({"sources":[{"path":"/a/b"},{"path":"/a/./c/../b"}]})", 422, "duplicate_path",
       "folder listed twice: /a/b"},
      {R"({"sources":[{"path":"/a","x":1}]})", 400, "bad_request", "invalid JSON body"},
  };
  for (const Case& c : cases) {
    Reply r = srv.Put("/api/v1/sources", c.body);
    // The body is cut to 60 characters to keep the 101-folder case from flooding the failure
    // output.
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(r.code(), c.code);
    EXPECT_EQ(r.json()["error"]["message"], c.message);
  }
  EXPECT_EQ(srv.Get("/api/v1/sources").body,
            "{\"sources\":[{\"path\":\"/srv/keep\",\"excludes\":[\"*.tmp\"]}]}\n");
  // Trimmed, cleaned, blank patterns dropped, answered as stored (by path);
  // on Linux paths that differ in case are different folders.
  Reply ok = srv.Put(
      "/api/v1/sources",
      R"({"sources":[{"path":"  /home/a/Docs//x/.. ","excludes":[" *.bak ","  ",""]},{"path":"/home/a/docs"}]})");
  EXPECT_EQ(ok.status, 200);
  // "  /home/a/Docs//x/.. " is trimmed, then "x/.." cancels out, leaving "/home/a/Docs". It sorts
  // before "/home/a/docs" because capitals come first in byte order. The second folder sent no
  // excludes and gets an empty list.
  EXPECT_EQ(ok.body,
            "{\"sources\":[{\"path\":\"/home/a/Docs\",\"excludes\":[\"*.bak\"]},{\"path\":\"/home/a/"
            "docs\",\"excludes\":[]}]}"
            "\n");
}

TEST(Schedule, TimeAndBandwidth) {
  TestServer srv;
  srv.SignIn();
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // Here a body that cannot be parsed, has an unknown key or a fractional bandwidth is answered
  // "invalid_time", not "bad_request" as for the sources. The hour needs two digits, and a missing
  // bandwidth is accepted. The bandwidth may go up to 10485760 (10 * 1024 * 1024); 10485761 is one
  // too many.
  const Case cases[] = {
      {R"({"time":"24:00","bandwidthKBps":0})", 422, "invalid_time"},
      {R"({"time":"7:30","bandwidthKBps":0})", 422, "invalid_time"},
      {R"({"time":"07:60","bandwidthKBps":0})", 422, "invalid_time"},
      {R"({"time":"07:30","bandwidthKBps":0,"x":1})", 422, "invalid_time"},
      {R"({"time":"07:30"})", 200, ""},
      {"garbage", 422, "invalid_time"},
      {R"({"time":"23:59","bandwidthKBps":10485761})", 422, "invalid_bandwidth"},
      {R"({"time":"23:59","bandwidthKBps":-1})", 422, "invalid_bandwidth"},
      {R"({"time":"23:59","bandwidthKBps":1.5})", 422, "invalid_time"},
      {R"({"time":"23:59","bandwidthKBps":10485760})", 200, ""},
  };
  for (const Case& c : cases) {
    Reply r = srv.Put("/api/v1/schedule", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.code(), c.code) << c.body;
  }
  // What is stored is the last accepted row of the table, so a new accepted row added after it
  // changes this expectation.
  EXPECT_EQ(srv.Get("/api/v1/schedule").body, "{\"time\":\"23:59\",\"bandwidthKBps\":10485760}\n");
}

// Without a setting of its own the hosting location is the agent's data directory. The test then
// moves it to another folder and reads it back.
TEST(Hosting, LocationAndDisk) {
  TestServer srv;
  srv.SignIn();
  Reply r = srv.Get("/api/v1/settings/hosting");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["location"], srv.device().agent->dataDir);
  EXPECT_EQ(r.json()["restartRequired"], false);
  EXPECT_TRUE(r.json()["disk"].is_object()) << r.body;
  testutil::TempDir elsewhere;
  // The location is sent with a space on either side and a trailing "/./", and must come back
  // trimmed and cleaned. The body also carries restartRequired and disk, fields of the GET answer,
  // so a client can send back the object it received without being refused for unknown keys.
  Reply put = srv.Put("/api/v1/settings/hosting", R"({"location":" )" + elsewhere.path().string() +
                                                      R"(/./ ","restartRequired":true,"disk":null})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.json()["location"], elsewhere.path().string());
  EXPECT_EQ(srv.Get("/api/v1/settings/hosting").json()["location"], elsewhere.path().string());
  EXPECT_EQ(srv.Put("/api/v1/settings/hosting", R"({"location":"rel"})").code(), "invalid_path");
}

// The steps depend on their order: confirming the kit fails while there is no passphrase, a
// passphrase can be set once, and the kit then shows it. Moving the clock tests the time limit on
// showing the kit without waiting.
TEST(Passphrase, SuggestionSetOnceAndTheRecoveryKit) {
  TestServer srv;
  srv.SignIn();
  Reply sug = srv.Get("/api/v1/passphrase/suggestion");
  // The suggestion may become the real passphrase, so no cache may keep the answer.
  EXPECT_EQ(sug.header.Get("Cache-Control"), "no-store");
  const std::string suggestion = sug.json()["passphrase"];
  // Five hyphens divide the suggestion into six parts.
  EXPECT_EQ(std::count(suggestion.begin(), suggestion.end(), '-'), 5);
  EXPECT_EQ(srv.Post("/api/v1/recovery-kit/confirm", "").code(), "no_passphrase");
  EXPECT_EQ(srv.Post("/api/v1/passphrase", R"({"passphrase":"short"})").code(), "passphrase_too_short");
  EXPECT_EQ(srv.Post("/api/v1/passphrase", R"({"passphrase":"lang genug und gut"})").status, 204);
  // This passphrase is long enough, so the refusal is due to the one already set. The kit below
  // still shows the first.
  EXPECT_EQ(srv.Post("/api/v1/passphrase", R"({"passphrase":"noch eine andere"})").code(), "passphrase_set");
  Reply kit = srv.Post("/api/v1/recovery-kit", "");
  ASSERT_EQ(kit.status, 200);
  EXPECT_EQ(kit.json()["passphrase"], "lang genug und gut");
  EXPECT_EQ(kit.json()["deviceId"], srv.device().ID());
  EXPECT_EQ(srv.Post("/api/v1/recovery-kit/confirm", "").status, 204);
  EXPECT_EQ(srv.Get("/api/v1/status").json()["setup"]["recoveryKitConfirmed"], true);
  // Sixteen minutes after sign-in the kit needs a new sign-in.
  srv.clock->Advance(std::chrono::minutes(16));
  Reply old = srv.Post("/api/v1/recovery-kit", "");
  EXPECT_EQ(old.status, 403);
  EXPECT_EQ(
      old.body,
      "{\"error\":{\"code\":\"reauth_required\",\"message\":\"log in again to see the recovery kit\"}}\n");
  // A new sign-in restarts the time limit, and the same request succeeds again.
  srv.SignIn();
  EXPECT_EQ(srv.Post("/api/v1/recovery-kit", "").status, 200);
}

TEST(Runs, LimitAndSnapshotsOfUnknownBuddies) {
  TestServer srv;
  srv.SignIn();
  for (int i = 0; i < 25; ++i) {
    // The runs are written straight to the database, with no buddy and no backup behind them. 25
    // of them exceed the default page of 20, so the limit becomes visible.
    auto id = srv.db().StartRun(Context::Background(), "backup", "");
    ASSERT_TRUE(id);
  }
  // A limit that is not a number is treated like a missing one and gives the default of 20, not an
  // error.
  EXPECT_EQ(srv.Get("/api/v1/runs?limit=abc").json()["runs"].size(), 20u);
  EXPECT_EQ(srv.Get("/api/v1/runs").json()["runs"].size(), 20u);
  EXPECT_EQ(srv.Get("/api/v1/runs?limit=3").json()["runs"].size(), 3u);
  Reply snaps = srv.Get("/api/v1/snapshots?buddy=0123456789abcdef");
  EXPECT_EQ(snaps.status, 404);
  EXPECT_EQ(snaps.code(), "not_found");
  EXPECT_EQ(srv.Get("/api/v1/snapshots/abc/browse?buddy=nobody&path=/").status, 404);
  // Neither the buddy nor the snapshot exists, yet the answer is about the relative target: the
  // target is checked before the buddy is looked up.
  EXPECT_EQ(
      srv.Post("/api/v1/restore", R"({"buddyId":"x","snapshotId":"y","path":"","target":"rel"})").code(),
      "invalid_path");
}

// Without a coordinator the two lists still answer, marked as not available, so the interface can
// show them. Actions fail with "no_coordinator", but not before their input has passed its own
// checks.
TEST(Pairing, WithoutCoordinatorAndBadIDs) {
  TestServer srv;
  srv.SignIn();
  EXPECT_EQ(srv.Get("/api/v1/invites").body, "{\"available\":false,\"incoming\":[],\"outgoing\":[]}\n");
  EXPECT_EQ(srv.Get("/api/v1/internet-pairings").body, "{\"available\":false,\"pairings\":[]}\n");
  // The same ID in two spellings: the capitals alone make the first one invalid.
  const std::string upper = "0123ABCD-0000-0000-0000-000000000000";
  const std::string good = "0123abcd-0000-0000-0000-000000000000";
  EXPECT_EQ(srv.Post("/api/v1/invites/" + upper + "/accept", R"({"quotaGiB":1})").body,
            "{\"error\":{\"code\":\"bad_request\",\"message\":\"invalid request\"}}\n");
  // This and the next accept requests show the order of the checks: the ID, the body's keys, the
  // quota range, and last the coordinator. Each request gets one step further than the one before,
  // so moving a check changes the code a client sees.
  EXPECT_EQ(srv.Post("/api/v1/invites/" + good + "/accept", R"({"quota":1})").code(), "bad_request");
  EXPECT_EQ(srv.Post("/api/v1/invites/short/decline", "").code(), "bad_request");
  EXPECT_EQ(srv.Post("/api/v1/invites/" + good + "/accept", R"({"quotaGiB":0})").code(), "invalid_quota");
  EXPECT_EQ(srv.Post("/api/v1/invites/" + good + "/accept", R"({"quotaGiB":1})").code(), "no_coordinator");
  // An unknown action is reported as such even though no coordinator is there; the known action
  // below gets as far as "no_coordinator" with the same ID.
  EXPECT_EQ(srv.Post("/api/v1/internet-pairings/p1/other", "").body,
            "{\"error\":{\"code\":\"not_found\",\"message\":\"unknown action\"}}\n");
  EXPECT_EQ(srv.Post("/api/v1/internet-pairings/p1/confirm", "").code(), "no_coordinator");
  // An address of 255 characters is refused as bad input before the missing coordinator is
  // noticed.
  Reply longMail =
      srv.Post("/api/v1/invites", R"({"email":")" + std::string(255, 'a') + R"(","quotaGiB":1})");
  EXPECT_EQ(longMail.code(), "bad_request");
}

// The requests are put into the database directly, as if two devices had asked, so the test needs
// no network exchange. One is declined and one accepted, and both must then be gone from the list.
TEST(PairRequests, ListAcceptDecline) {
  TestServer srv;
  srv.SignIn();
  auto ctx = Context::Background();
  core::testing::Device a("Anton"), b("Berta");
  ASSERT_TRUE(
      srv.db().UpsertPairRequest(ctx, {.id = a.ID(),
                                       .displayName = "Anton",
                                       .publicKey = Bytes(a.id.publicKey.begin(), a.id.publicKey.end()),
                                       .address = a.address}));
  // Sets the two requests apart in time. The list is sorted by when they arrived, and equal times
  // would leave the order open.
  srv.clock->Advance(1s);
  ASSERT_TRUE(
      srv.db().UpsertPairRequest(ctx, {.id = b.ID(),
                                       .displayName = "Berta",
                                       .publicKey = Bytes(b.id.publicKey.begin(), b.id.publicKey.end()),
                                       .address = b.address}));
  Reply list = srv.Get("/api/v1/pair-requests");
  ASSERT_EQ(list.status, 200);
  Json reqs = list.json()["requests"];
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["name"], "Berta") << "newest first";
  EXPECT_EQ(reqs[0]["code"], b.Code());
  // The entry is dumped again from parsed JSON, which sorts its keys, so this compares the set of
  // keys and not the order the server wrote them in.
  EXPECT_EQ(keysOf(reqs[0].dump()),
            (std::vector<std::string>{"address", "code", "id", "name", "receivedAt"}));
  EXPECT_EQ(srv.Post("/api/v1/pair-requests/" + b.ID() + "/decline", "").status, 204);
  Reply acc = srv.Post("/api/v1/pair-requests/" + a.ID() + "/accept", R"({"quotaGiB":3})");
  EXPECT_EQ(acc.status, 201) << acc.body;
  EXPECT_EQ(acc.json()["id"], a.ID());
  EXPECT_EQ(srv.Get("/api/v1/pair-requests").body, "{\"requests\":[]}\n");
  // Accepting used the request up, so there is nothing left to decline.
  EXPECT_EQ(srv.Post("/api/v1/pair-requests/" + a.ID() + "/decline", "").status, 404);
  EXPECT_EQ(srv.Get("/api/v1/nearby").body, "{\"devices\":[]}\n");
}

// ---- folder browsing

TEST(Folders, ListingRulesAndErrors) {
  // Folder browsing needs no agent. The roots and shortcuts are replaced by fixed lists, so the
  // top level does not depend on the machine's mounts and home folders.
  TestServer srv({.agent = false, .deps = [](Deps& d) {
                    d.folders.roots = [] {
                      return std::vector<std::pair<std::string, std::string>>{{"/", "/"}, {"/data", "/data"}};
                    };
                    d.folders.shortcuts = [] {
                      return std::vector<std::pair<std::string, std::string>>{{"anna", "/home/anna"}};
                    };
                  }});
  srv.SignIn();
  // Without a path the answer is the top level: the roots stand in as folders, and the shortcuts
  // are filled in.
  EXPECT_EQ(
      srv.Get("/api/v1/fs/dirs").body,
      "{\"path\":\"\",\"parent\":\"\",\"dirs\":[{\"name\":\"/\",\"path\":\"/\"},{\"name\":\"/data\",\"path\":"
      "\"/data\"}],\"shortcuts\":[{\"name\":\"anna\",\"path\":\"/home/anna\"}],\"truncated\":false}\n");
  testutil::TempDir t;
  const std::string root = t.path().string();
  for (const char* d : {"b", "A", "c", ".hidden", "$RECYCLE.BIN", "Zeta"})
    fs::create_directories(t.path() / d);
  std::ofstream(t.path() / "file.txt") << "x";
  // A link to a folder is not listed, like the plain file above, the dot folder and
  // "$RECYCLE.BIN"; the expected names further down leave them out.
  fs::create_symlink("/etc", t.path() / "link-to-etc");
  // The path is cleaned before use: "/c/..//" leads back to the folder itself, and the answer
  // names it without the detour.
  Reply r = srv.Get("/api/v1/fs/dirs?path=" + root + "/c/..//");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["path"], root);
  EXPECT_EQ(j["parent"], t.path().parent_path().string());
  std::vector<std::string> names;
  for (const auto& d : j["dirs"]) {
    names.push_back(d["name"]);
    EXPECT_EQ(d["path"], root + "/" + d["name"].get<std::string>());
  }
  // The order ignores case. Sorting by bytes would put "Zeta" before "b".
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "c", "Zeta"}));
  // Shortcuts belong to the top level and are empty inside a folder.
  EXPECT_EQ(j["shortcuts"], Json::array());
  // The parent of "/" is the empty path, which is the request for the list of roots; going up from
  // any folder so ends at the top level.
  EXPECT_EQ(srv.Get("/api/v1/fs/dirs?path=/").json()["parent"], "");
  EXPECT_EQ(srv.Get("/api/v1/fs/dirs?path=/tmp").json()["parent"], "/");
  struct Case {
    std::string path;
    int status;
    std::string code, message;
  };
  // The last row opens a plain file as a folder, and the message carries the system's own error
  // text with the path.
  const Case cases[] = {
      {"tmp", 422, "invalid_path", "path must be absolute"},
      {root + "/missing", 404, "not_found", "folder not found"},
      {root + "/file.txt", 422, "not_readable", "open " + root + "/file.txt: Not a directory"},
  };
  for (const Case& c : cases) {
    Reply e = srv.Get("/api/v1/fs/dirs?path=" + c.path);
    EXPECT_EQ(e.status, c.status) << c.path;
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.json()["error"]["message"], c.message) << e.body;
  }
  // Root may read a folder whatever its mode, so mode 0 would not stop the listing and the check
  // is skipped for root.
  if (::geteuid() != 0) {
    fs::create_directories(t.path() / "locked");
    ::chmod((t.path() / "locked").c_str(), 0);
    EXPECT_EQ(srv.Get("/api/v1/fs/dirs?path=" + root + "/locked").status, 403);
  }
}

TEST(Folders, AListingStopsAt5000) {
  TestServer srv({.agent = false});
  srv.SignIn();
  // In memory where there is a memory file system: removing 6000 folders
  // from a disk mounted with discard takes many seconds.
  testutil::TempDir t(fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  // The numbers are padded to five digits, so that sorting by name gives the same order as
  // counting.
  for (int i = 0; i < 6000; ++i) fs::create_directory(t.path() / fmt::format("d{:05}", i));
  Reply r = srv.Get("/api/v1/fs/dirs?path=" + t.path().string());
  ASSERT_EQ(r.status, 200);
  Json j = r.json();
  EXPECT_EQ(j["dirs"].size(), 5000u);
  EXPECT_EQ(j["truncated"], true);
  // Entry 4999 is d04999, so the listing holds the first 5000 names in sorted order. A file system
  // may return them in another order, so cutting before sorting could fail here.
  EXPECT_EQ(j["dirs"][4999]["name"], "d04999");
}

TEST(Pick, DialogAnswersOneAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, waiting = false;
  std::string answer = "/home/anna/Bilder";
  std::optional<Error> fail;
  std::vector<std::string> seen;
  TestServer srv({.agent = false, .deps = [&](Deps& d) {
                    d.pick = [&](const Context&, std::string_view title,
                                 std::string_view initial) -> Result<std::string> {
                      std::unique_lock lock(mu);
                      seen.push_back(std::string(title) + "|" + std::string(initial));
                      waiting = true;
                      cv.notify_all();
                      // Waiting gives up the mutex, which lets the main thread see that the dialog
                      // is open and later set the release flag. The flag is never reset, so later
                      // calls pass straight through.
                      cv.wait(lock, [&] { return release; });
                      if (fail) return Fail(*fail);
                      return answer;
                    };
                  }});
  srv.SignIn();
  std::thread first([&] {
    Reply r = srv.Post("/api/v1/fs/pick", R"({"title":"Quelle","initial":"/home/anna"})");
    EXPECT_EQ(r.body, "{\"path\":\"/home/anna/Bilder\",\"canceled\":false}\n");
  });
  {
    std::unique_lock lock(mu);
    // The second request may only go out once the first is inside the dialog. If it got there
    // first, it would block the main thread, and nobody would be left to release it.
    cv.wait(lock, [&] { return waiting; });
  }
  Reply second = srv.Post("/api/v1/fs/pick", R"({"title":"","initial":""})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body,
            "{\"error\":{\"code\":\"picker_busy\",\"message\":\"a folder dialog is already open\"}}\n");
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  first.join();
  // One entry shows that the busy request never reached the dialog. Reading the list without the
  // mutex is fine after the join, as no request is running.
  EXPECT_EQ(seen, std::vector<std::string>{"Quelle|/home/anna"});

  // An empty path from the dialog means the user closed it, which is a normal answer and not an
  // error.
  answer = "";
  EXPECT_EQ(srv.Post("/api/v1/fs/pick", "{}").body, "{\"path\":\"\",\"canceled\":true}\n");
  fail = Error::Wrapped("native folder dialog not available: nobody there", picker::ErrDialogUnavailable);
  Reply un = srv.Post("/api/v1/fs/pick", "{}");
  EXPECT_EQ(un.status, 501);
  EXPECT_EQ(un.json()["error"]["code"], "picker_unavailable");
  EXPECT_EQ(un.json()["error"]["message"], "native folder dialog not available: nobody there");
  EXPECT_TRUE(srv.logs->Has("native folder dialog unavailable, using the built-in browser"));
  // An error that does not wrap ErrDialogUnavailable is also answered with 501.
  fail = Error("folder dialog: zenity: exit status 5");
  EXPECT_EQ(srv.Post("/api/v1/fs/pick", "{}").status, 501);
  EXPECT_TRUE(srv.logs->Has("folder dialog"));
  // A title of 201 characters, a relative initial folder and one of 1025 characters ("/" and 1024
  // more). The dialog is still set to fail, so getting this message instead of its error shows
  // that the input is checked first.
  for (const std::string& body :
       std::vector<std::string>{R"({"title":")" + std::string(201, 't') + R"(","initial":""})",
                                R"({"title":"","initial":"relative"})",
                                R"({"title":"","initial":"/)" + std::string(1024, 'i') + "\"}"}) {
    EXPECT_EQ(srv.Post("/api/v1/fs/pick", body).json()["error"]["message"],
              "invalid title or initial folder");
  }
  // A title of the wrong type already fails when the body is parsed, and so has a different code
  // from a title that is too long.
  EXPECT_EQ(srv.Post("/api/v1/fs/pick", R"({"title":1})").code(), "bad_request");
}

}  // namespace
}  // namespace tavik::api::testing
