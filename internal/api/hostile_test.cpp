// Requests meant to do harm: forged state changes, foreign hosts and origins,
// paths that try to leave what a route may touch, floods of sign-ins,
// oversized and malformed bodies.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "api/testutil.h"
#include "http/testutil.h"
#include "web/web.h"

namespace tavik::api::testing {
namespace {

namespace fs = std::filesystem;

// Everything a state-changing request could alter, as text.
std::string fingerprint(TestServer& srv) {
  // Each lookup adds its lines only when it succeeds, so a lookup that starts to fail also changes
  // the text and shows up in a comparison.
  auto ctx = Context::Background();
  std::string out;
  auto add = [&](const std::string& k, const std::string& v) { out += k + "=" + v + "\n"; };
  if (auto s = srv.db().ListSources(ctx)) {
    for (const auto& src : *s) add("source", src.path);
  }
  if (auto s = srv.db().GetSchedule(ctx)) add("schedule", s->time + "/" + std::to_string(s->bandwidthKBps));
  if (auto b = srv.db().ListBuddies(ctx)) {
    for (const auto& x : *b) add("buddy", x.id + "/" + x.status + "/" + std::to_string(x.hostQuota));
  }
  if (auto p = srv.db().ListPairRequests(ctx)) add("pairRequests", std::to_string(p->size()));
  // "-" stands for a setting that was not stored and "?" for a failed read, so the two cannot be
  // confused.
  add("hosting", srv.db().SettingOr(ctx, "hosting_location", "-").value_or("?"));
  add("kit", srv.db().SettingOr(ctx, "recovery_kit_confirmed_at", "-").value_or("?"));
  add("passphrase",
      fs::exists(fs::path(srv.device().agent->dataDir) / "secrets" / "passphrase.bin") ? "set" : "none");
  // Sessions are looked up by the SHA-256 of the cookie value. A forged logout that got through
  // would turn "live" into "gone".
  add("session", srv.db().SessionByHash(ctx, Sha256(srv.cookie)) ? "live" : "gone");
  if (auto runs = srv.db().ListRuns(ctx, 500)) add("runs", std::to_string(runs->size()));
  return out;
}

// Fills the server with state worth changing, records it as text, then sends each attack to each
// route. Status and code show that the request was refused; the unchanged fingerprint shows that
// nothing happened before the refusal.
TEST(Hostile, NoStateChangeWithoutTheRightTokenOrFromAnotherSite) {
  TestServer srv;
  srv.SignIn();
  // One device becomes a buddy and the other stays a pending request, so the buddy and
  // pair-request routes are aimed at records that exist.
  core::testing::Device other("other"), requester("req");
  ASSERT_TRUE(srv.device().agent->AddBuddy(Context::Background(), srv.device().BuddyRequest(other)));
  ASSERT_TRUE(srv.db().UpsertPairRequest(
      Context::Background(),
      {.id = requester.ID(),
       .displayName = "req",
       .publicKey = Bytes(requester.id.publicKey.begin(), requester.id.publicKey.end()),
       .address = requester.address}));
  // One stored source makes the later PUT with an empty list a visible change.
  ASSERT_EQ(srv.Put("/api/v1/sources", R"({"sources":[{"path":"/srv/a"}]})").status, 200);
  // Taken after all the preparation; anything altered later would make every comparison below
  // fail.
  const std::string before = fingerprint(srv);
  const std::string b = other.ID(), p = requester.ID();
  const std::vector<std::tuple<std::string, std::string, std::string>> routes = {
      {"POST", "/api/v1/auth/logout", ""},
      {"POST", "/api/v1/fs/pick", R"({"title":"","initial":""})"},
      {"POST", "/api/v1/invites", R"({"email":"x@y.z","quotaGiB":1})"},
      {"POST", "/api/v1/invites/00000000-0000-0000-0000-000000000000/accept", R"({"quotaGiB":1})"},
      {"POST", "/api/v1/invites/00000000-0000-0000-0000-000000000000/decline", ""},
      {"POST", "/api/v1/internet-pairings/p/confirm", ""},
      {"POST", "/api/v1/pair-requests/" + p + "/accept", R"({"quotaGiB":1})"},
      {"POST", "/api/v1/pair-requests/" + p + "/decline", ""},
      {"POST", "/api/v1/buddies",
       R"({"name":"n","code":")" + requester.Code() + R"(","address":"","quotaGiB":1})"},
      {"DELETE", "/api/v1/buddies/" + b, ""},
      {"PUT", "/api/v1/buddies/" + b + "/quota", R"({"quotaGiB":7})"},
      {"PUT", "/api/v1/sources", R"({"sources":[]})"},
      {"PUT", "/api/v1/schedule", R"({"time":"05:05","bandwidthKBps":5})"},
      {"PUT", "/api/v1/settings/hosting", R"({"location":"/tmp"})"},
      {"POST", "/api/v1/passphrase", R"({"passphrase":"a long enough passphrase"})"},
      {"POST", "/api/v1/recovery-kit", ""},
      {"POST", "/api/v1/recovery-kit/confirm", ""},
      {"POST", "/api/v1/runs/backup", ""},
      {"POST", "/api/v1/restore", R"({"buddyId":"x","snapshotId":"y","path":"","target":"/tmp"})"},
  };
  struct Attack {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string code;
  };
  // The forged Host keeps the right port, so only its name can be the reason for the 421.
  const std::string port = srv.addr().substr(srv.addr().rfind(':') + 1);
  // Each attack is wrong in one respect only, with the session valid throughout, so the expected
  // code identifies the guard that has to refuse it. The shortened token drops one character of
  // the real one, which covers comparison of unequal lengths.
  const std::vector<Attack> attacks = {
      {"no CSRF header", {{"X-CSRF-Token", ""}}, 403, "csrf"},
      {"wrong CSRF header", {{"X-CSRF-Token", std::string(43, 'A')}}, 403, "csrf"},
      {"CSRF token of another length", {{"X-CSRF-Token", srv.csrf.substr(1)}}, 403, "csrf"},
      {"cross-site with the right token",
       {{"X-CSRF-Token", srv.csrf}, {"Sec-Fetch-Site", "cross-site"}},
       403,
       "cross_origin"},
      {"foreign origin with the right token",
       {{"X-CSRF-Token", srv.csrf}, {"Origin", "http://evil.example"}},
       403,
       "cross_origin"},
      {"rebound host name with the right token",
       {{"X-CSRF-Token", srv.csrf}, {"Host", "evil.example:" + port}},
       421,
       "invalid_host"},
  };
  for (const Attack& a : attacks) {
    for (const auto& [method, path, body] : routes) {
      http::Header h;
      for (const auto& [k, v] : a.headers) h.Set(k, v);
      Reply r = srv.Do(method, path, body, h);
      EXPECT_EQ(r.status, a.status) << a.name << ": " << method << " " << path << " " << r.body;
      EXPECT_EQ(r.code(), a.code) << a.name << ": " << path;
    }
    // Compared once per attack, after all routes; a mismatch names the attack but not the route
    // responsible.
    EXPECT_EQ(fingerprint(srv), before) << a.name;
  }
}

TEST(Hostile, PathsThatTryToLeaveTheirPlace) {
  auto ui = web::MemFS::WithContents({{"index.html", "<!doctype html>shell"}, {"_app/immutable/a.js", "js"}});
  TestServer srv({.ui = ui});
  srv.SignIn();
  // The interface files come from the compiled-in tree only.
  for (const std::string path :
       {"/../../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/_app/..%2f..%2f..%2fetc%2fpasswd",
        "/_app/immutable/%2e%2e%2f%2e%2e%2fetc/passwd", "/%2fetc%2fpasswd", "/..\\..\\etc\\passwd"}) {
    Reply r = srv.Do("GET", path, "", {}, false);
    // "root:" is how the password file normally begins, so its absence shows that the file was not
    // served.
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << path;
    // Three outcomes are acceptable: not found, a redirect, or the interface shell for a path
    // taken as a page.
    EXPECT_TRUE(r.status == 404 || r.status == 301 || (r.status == 200 && r.body == "<!doctype html>shell"))
        << path << " " << r.status;
  }
  // IDs that carry separators only ever name records, never files.
  const std::string dataDir = srv.device().agent->dataDir;
  // The slashes are percent-encoded, so the ID stays one path segment during routing;
  // "..%2F..%2Fsecrets" decodes to "../../secrets" and then matches no record.
  for (const std::string id : {"..%2F..%2Fsecrets", "..%2f", "%2e%2e"}) {
    EXPECT_EQ(srv.Delete("/api/v1/buddies/" + id).status, 404) << id;
    EXPECT_EQ(srv.Get("/api/v1/snapshots?buddy=" + id).status, 404) << id;
    EXPECT_EQ(srv.Get("/api/v1/snapshots/" + id + "/browse?buddy=" + id).status, 404) << id;
  }
  EXPECT_TRUE(fs::exists(fs::path(dataDir) / "secrets" / "device.key") ||
              !fs::exists(fs::path(dataDir) / "secrets"));
  EXPECT_FALSE(fs::exists(fs::path(dataDir) / "repos" / ".." / ".." / "secrets" / "repository.config"));
  // The folder listing shows folders only: a link to a folder elsewhere is not one.
  testutil::TempDir t;
  fs::create_directory(t.path() / "real");
  fs::create_directory_symlink("/etc", t.path() / "etc-link");
  // The query decodes to the temporary folder followed by /real/.., which is cleaned back to the
  // temporary folder. It therefore lists that folder's own entries: real and the link.
  Reply list = srv.Get("/api/v1/fs/dirs?path=" + t.path().string() + "%2Freal%2F..");
  ASSERT_EQ(list.status, 200) << list.body;
  Json dirs = list.json()["dirs"];
  // One entry means the link to /etc was left out. Asserted because the next line indexes the
  // first element.
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0]["path"], t.path().string() + "/real");
  // Sources and restore targets are cleaned before anything sees them.
  Reply src = srv.Put("/api/v1/sources", R"({"sources":[{"path":"/srv/../etc/./"}]})");
  // "/srv/../etc/./" loses the parent step, the dot and the trailing slash, leaving "/etc".
  EXPECT_EQ(src.json()["sources"][0]["path"], "/etc");
}

// Eight threads make 25 attempts each, 200 in all, to show that the limit also holds when attempts
// overlap.
TEST(Hostile, AFloodOfWrongPasswordsIsThrottled) {
  TestServer srv({.agent = false});
  constexpr int kClients = 8, kEach = 25;
  // Atomic because all client threads increment them.
  std::atomic<int> refused{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        Reply r = srv.Do("POST", "/api/v1/auth/login", R"({"email":"a@b.c","password":"guess"})", {}, false);
        if (r.status == 429) ++refused;
        if (r.status == 401) ++wrong;
      }
    });
  }
  // Joined before the counters are read; the threads also refer to locals of this test by
  // reference.
  for (auto& t : clients) t.join();
  // At most the limit plus the attempts already past the check when the
  // fifth failure landed reached the sign-in at all.
  EXPECT_LE(srv.login->Calls(), 5 + kClients - 1);
  // Each 401 corresponds to one call of the sign-in, so throttled requests did not reach it.
  EXPECT_EQ(wrong.load(), srv.login->Calls());
  // The two counts add up to 200, so no request ended in any other status.
  EXPECT_EQ(refused.load() + wrong.load(), kClients * kEach);
  // Even the right password is refused now, since the limit is applied before the password is
  // looked at.
  EXPECT_EQ(srv.Do("POST", "/api/v1/auth/login", R"({"email":"a@b.c","password":"right"})", {}, false).status,
            429);
}

TEST(Hostile, OversizedAndMalformedBodies) {
  TestServer srv({.agent = false});
  srv.SignIn();
  const int port = std::stoi(srv.addr().substr(srv.addr().rfind(':') + 1));
  // Sends bytes as they are, for framing the normal client would not produce. It reads the headers
  // up to the blank line, then the body up to "}\n", the end of the JSON error answers.
  auto raw = [&](const std::string& request) {
    http::testing::RawConn c(port);
    c.Send(request);
    std::string got = c.ReadUntil("\r\n\r\n", 5000ms);
    return got + c.ReadUntil("}\n", 2000ms);
  };
  // Ends after a header line, without the blank line, so that each request can add its own framing
  // header.
  const std::string head =
      "POST /api/v1/auth/login HTTP/1.1\r\nHost: " + srv.addr() + "\r\nContent-Type: application/json\r\n";
  // A chunked body over the limit, without a declared length.
  std::string chunk(70000, ' ');
  // The chunk size is written in hex: 70000 is 11170. That is over the 65536 limit, which has to
  // be noticed while reading, as no length is declared.
  std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}\r\n", chunk.size()) +
                        chunk + "\r\n0\r\n\r\n";
  std::string r = raw(chunked);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 400")) << r;
  EXPECT_NE(r.find("invalid JSON body"), std::string::npos);
  // A declared length of 10 MB, sent in full.
  std::string big(10 << 20, 'x');
  r = raw(head + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 400")) << r;
  // Bodies that are not JSON at all, or JSON of the wrong shape.
  for (const std::string& body :
       {std::string("\xff\xfe{"), std::string("{\"email\":\"a\0b\"}", 15), std::string("null"),
        std::string("{\"email\":{\"$ne\":null},\"password\":\"x\"}"), std::string(50000, '[')}) {
    // The body with a zero byte is built with an explicit length of 15, since a C string would end
    // at the zero. The 50000 brackets stay under the size limit, so it is the decoder that has to
    // refuse the deep nesting.
    Reply rep = srv.Do("POST", "/api/v1/auth/login", body, {}, false);
    EXPECT_EQ(rep.status, 400) << body.substr(0, 20);
  }
  // The server still answers normally afterwards.
  EXPECT_EQ(srv.Get("/api/v1/status").status, 200);
}

}  // namespace
}  // namespace tavik::api::testing
