/*
 * Checks the API server's handler without a network: the fixture builds a server on a real
 * database in a temporary directory, and requests go straight into it and are answered into a
 * recorder. No agent, sign-in or interface is passed in, so the routes tested are ones that work
 * without them.
 */
#include "api/api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace tavik::api {
namespace {

namespace fs = std::filesystem;

struct ApiFixture : ::testing::Test {
  fs::path dir;
  std::shared_ptr<store::Store> db;
  std::shared_ptr<core::Events> events;
  std::shared_ptr<Server> srv;

  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer and not a
    // temporary's c_str().
    std::string tmpl = (fs::temp_directory_path() / "tavik-api-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    auto opened = store::Open(Context::Background(), dir / "agent.db");
    ASSERT_TRUE(opened) << opened.error().Message();
    db = *opened;
    events = std::make_shared<core::Events>(db, Logger::Discard());
    auto s = New({.store = db, .events = events, .listen = "127.0.0.1:7420", .version = "v0.9.0"});
    ASSERT_TRUE(s) << s.error().Message();
    srv = *s;
  }
  void TearDown() override {
    // db is null when SetUp failed to open it. It is closed before its directory is removed.
    if (db) db->Close().IgnoreError();
    fs::remove_all(dir);
  }

  std::unique_ptr<http::ResponseRecorder> serve(std::string method, std::string target) {
    auto req = http::Request::ForTest(std::move(method), std::move(target));
    auto rec = std::make_unique<http::ResponseRecorder>();
    srv->ServeHTTP(*req, *rec);
    return rec;
  }
};

TEST_F(ApiFixture, HealthAnswersOkAndVersionInOrder) {
  auto rec = serve("GET", "/api/v1/health");
  EXPECT_EQ(rec->Code(), 200);
  EXPECT_EQ(rec->SentHeaders().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(rec->Body(), "{\"ok\":true,\"version\":\"v0.9.0\"}\n");
}

// A known path with the wrong method gets 404 as well, not 405, and the body is the same in all
// three cases.
TEST_F(ApiFixture, UnknownEndpointsAndMethodsGetTheJSONNotFound) {
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE", "/api/v1/health"}, {"GET", "/api/v1/nothing"}, {"POST", "/api/"}}) {
    auto rec = serve(method, target);
    EXPECT_EQ(rec->Code(), 404) << method << " " << target;
    EXPECT_EQ(rec->Body(), "{\"error\":{\"code\":\"not_found\",\"message\":\"unknown API endpoint\"}}\n");
  }
}

TEST(New, RequiresStoreAndEvents) {
  auto s = New({.version = "v0.9.0"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "api: Store, Events and Log are required");
}

}  // namespace
}  // namespace tavik::api
