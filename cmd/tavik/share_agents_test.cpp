// Three agents as real processes on loopback sharing one folder, driven only
// through their local web APIs: each signs in to its account at one
// tavik-coordinator process, all pair with each other, Anna makes a group of
// Bert and Cleo, both join it into folders of their own, and a file made on
// one device, edited on another and deleted on the third reaches every
// device through synchronisation runs.
#include <gtest/gtest.h>

#include <memory>

#include "base/testutil.h"
#include "cmd/tavik-coordinator/process.h"
#include "cmd/tavik/driver_test.h"
#include "cmd/tavik/testutil.h"
#include "http/http.h"

namespace tavik::cmd {
namespace {

using namespace driver;
using testutil::TempDir;

constexpr const char* kPassword = "correct horse battery";

struct Reply {
  int status = 0;
  std::string body;
  http::Header header;
  json Json() const { return json::parse(body, nullptr, false); }
};

// The local web API of one agent with the session its sign-in started.
class Api {
 public:
  explicit Api(std::string addr) : base_("http://" + std::move(addr)) {}

  Reply Do(const std::string& method, const std::string& path, const json& body = nullptr) {
    http::ClientRequest req{.method = method, .url = base_ + path};
    if (!body.is_null()) {
      req.body = body.dump();
      req.header.Set("Content-Type", "application/json");
    }
    if (!cookie_.empty()) req.header.Set("Cookie", "tavik_session=" + cookie_);
    if (!csrf_.empty() && method != "GET") req.header.Set("X-CSRF-Token", csrf_);
    auto resp = client_.Do(Context::Background(), std::move(req));
    if (!resp) return {.body = resp.error().Message()};
    Reply r{.status = resp->status, .header = resp->header};
    r.body = resp->ReadAll(16 << 20).value_or("");
    return r;
  }
  json Get(const std::string& path) { return Do("GET", path).Json(); }

  // Creates the account through the agent, confirms it from the
  // coordinator's outbox and signs in with the password.
  void SignUpAndIn(const coordtest::Coordinator& coord, const std::string& email) {
    const json login{{"email", email}, {"password", kPassword}};
    Reply up = Do("POST", "/api/v1/auth/signup", login);
    ASSERT_EQ(up.status, 202) << up.body;
    ASSERT_TRUE(coord.Confirm(email));
    Reply in = Do("POST", "/api/v1/auth/login", login);
    ASSERT_EQ(in.status, 200) << in.body;
    for (const std::string& c : in.header.Values("Set-Cookie")) {
      if (c.starts_with("tavik_session=")) cookie_ = c.substr(14, c.find(';') - 14);
    }
    csrf_ = in.Json().value("csrfToken", "");
    ASSERT_FALSE(cookie_.empty() || csrf_.empty()) << in.body;
  }

 private:
  http::Client client_;
  std::string base_, cookie_, csrf_;
};

// One device: the agent process, its API and its copy of the shared folder.
struct Device {
  Device(const std::string& tag, const std::string& coordinatorURL) : name(tag) {
    const std::string api = fmt::format("127.0.0.1:{}", testing::freePort());
    peer = fmt::format("127.0.0.1:{}", testing::freePort());
    agent = std::make_unique<Agent>("", dir.path(), tag, 0, "coordinator:\n  url: " + coordinatorURL + "\n",
                                    Listen{.api = api, .peer = peer});
    client = std::make_unique<Api>(api);
  }
  // The user's files of the shared folder, path -> content.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> out;
    for (auto& [p, c] : testutil::ReadTree(folder))
      if (!p.starts_with(".tavik/")) out[p] = c;
    return out;
  }
  std::vector<std::string> Trashed() const {
    std::vector<std::string> out;
    for (auto& [p, c] : testutil::ReadTree(folder / ".tavik" / "trash")) out.push_back(c);
    return out;
  }

  TempDir dir, home;  // the agent's data; the user's files
  std::string name, peer, id, code;
  fs::path folder = home.path() / "Geteilt";
  std::unique_ptr<Agent> agent;
  std::unique_ptr<Api> client;
};

// Whether every share of the device is out of its synchronisation run.
bool idle(Device& d) {
  const json shares = d.client->Get("/api/v1/shares")["shares"];
  for (const auto& s : shares)
    if (s.value("syncing", true)) return false;
  return shares.is_array();
}

// Synchronisation rounds, each device's run waited for in turn, until
// `done` holds or `limit` has passed.
bool syncUntil(const std::vector<Device*>& devices, const std::function<bool()>& done,
               std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (Device* d : devices) {
      Reply r = d->client->Do("POST", "/api/v1/shares/sync");
      EXPECT_TRUE(r.status == 202 || r.Json()["error"].value("code", "") == "share_busy") << r.body;
      if (!eventually([&] { return idle(*d); }, 30s)) return false;
    }
    if (done()) return true;
  }
  return done();
}

TEST(ThreeAgents, GroupEditsReachEveryDevice) {
  coordtest::Coordinator coord;
  ASSERT_TRUE(coord.Ready());
  Device anna("anna", coord.url()), bert("bert", coord.url()), cleo("cleo", coord.url());
  if (HasFatalFailure()) return;  // an agent did not start
  std::vector<Device*> all{&anna, &bert, &cleo};
  for (auto [d, email] : {std::pair{&anna, "anna@example.org"}, std::pair{&bert, "bert@example.org"},
                          std::pair{&cleo, "cleo@example.org"}}) {
    ASSERT_NO_FATAL_FAILURE(d->client->SignUpAndIn(coord, email));
    const json self = d->client->Get("/api/v1/device");
    d->id = self.value("id", "");
    d->code = self.value("code", "");
    ASSERT_FALSE(d->id.empty()) << self.dump();
  }

  // Everyone adds everyone by device code and LAN address.
  for (Device* a : all) {
    for (Device* b : all) {
      if (a == b) continue;
      Reply add =
          a->client->Do("POST", "/api/v1/buddies",
                        {{"name", b->name}, {"code", b->code}, {"address", b->peer}, {"quotaGiB", 1}});
      ASSERT_EQ(add.status, 201) << add.body;
    }
  }
  ASSERT_TRUE(eventually(
      [&] {
        for (Device* d : all) {
          const json buddies = d->client->Get("/api/v1/buddies")["buddies"];
          int online = 0;
          for (const auto& b : buddies) online += b.value("state", "") == "online";
          if (online != 2) return false;
        }
        return true;
      },
      30s));

  // Anna's group with Bert and Cleo, joined by both.
  testutil::WriteTree(anna.folder, {{"plan.txt", "Treffen am Montag"}, {"alt/liste.txt", "Brot, Milch"}});
  Reply made = anna.client->Do("POST", "/api/v1/shares",
                               {{"name", "Familie"},
                                {"path", anna.folder.string()},
                                {"buddyIds", {bert.id, cleo.id}},
                                {"quotaGiB", 1}});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string share = made.Json()["id"];
  for (Device* d : {&bert, &cleo}) {
    ASSERT_TRUE(eventually([&] { return d->client->Get("/api/v1/shares")["offers"].size() == 1; }, 20s));
    Reply joined = d->client->Do(
        "POST", "/api/v1/shares/accept",
        {{"buddyId", anna.id}, {"shareId", share}, {"path", d->folder.string()}, {"quotaGiB", 1}});
    ASSERT_EQ(joined.status, 201) << joined.body;
  }
  auto same = [&] { return bert.Files() == anna.Files() && cleo.Files() == anna.Files(); };
  ASSERT_TRUE(syncUntil(all, same, 30s)) << bert.Files().size() << " " << cleo.Files().size();
  EXPECT_EQ(cleo.Files()["plan.txt"], "Treffen am Montag");

  // An edit on Bert's device and a deletion on Cleo's reach the others.
  testutil::WriteTree(bert.folder, {{"plan.txt", "Treffen am Dienstag, nicht Montag"}});
  fs::remove(cleo.folder / "alt" / "liste.txt");
  auto changed = [&] {
    for (Device* d : all) {
      auto files = d->Files();
      if (files["plan.txt"] != "Treffen am Dienstag, nicht Montag" || files.contains("alt/liste.txt"))
        return false;
    }
    return true;
  };
  ASSERT_TRUE(syncUntil(all, changed, 30s));
  for (Device* d : {&anna, &bert}) {
    auto trash = d->Trashed();
    EXPECT_NE(std::find(trash.begin(), trash.end(), "Brot, Milch"), trash.end()) << d->agent->stderrText();
  }
  for (Device* d : all) {
    const json shares = d->client->Get("/api/v1/shares")["shares"];
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0]["lastError"], "");
  }
}

}  // namespace
}  // namespace tavik::cmd
