// Two whole agents on loopback, driven only through their local web APIs, as
// a user clicks through the interface: sign in, set the passphrase, pair in
// the local network, add a source, back up, follow the progress, list and
// browse the snapshots and restore.
//
// Sign-in goes through the tests' own AccountLogin: the agent's account
// operations against a coordinator are not built yet.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "api/testutil.h"

namespace tavik::api::testing {
namespace {

namespace fs = std::filesystem;
using core::testing::Eventually;

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(EndToEnd, TwoAgentsThroughTheirAPIs) {
  const int portA = core::testing::freeUdpPort(), portB = core::testing::freeUdpPort();
  TestServer anna({.name = "Anna", .device = {.discoveryPort = portA, .discoveryTargets = {portB}}});
  TestServer bert({.name = "Bert", .device = {.discoveryPort = portB, .discoveryTargets = {portA}}});
  anna.device().Start();
  bert.device().Start();

  // Sign in and set the backup passphrase.
  anna.SignIn();
  bert.SignIn();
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

  // The history shows the whole flow.
  Json history = anna.Get("/api/v1/events?limit=100").json()["events"];
  std::set<std::string> keys;
  for (const auto& e : history) keys.insert(e["message"]);
  for (const char* k : {"passphrase_set", "buddy_added", "backup_started", "backup_finished"}) {
    EXPECT_TRUE(keys.contains(k)) << k;
  }
}

}  // namespace
}  // namespace tavik::api::testing
