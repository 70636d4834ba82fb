// Routing over real loopback connections: precedence, 405 with Allow, HEAD,
// redirects of unclean paths, and the plain error answer.
#include <gtest/gtest.h>

#include "http/testutil.h"

namespace tavik::http {
namespace {

using namespace testing;

// A handler that answers with the matched pattern and the path values.
Handler Echo(std::vector<std::string> names) {
  // The names are captured by value, since the handler outlives Echo's argument. With names
  // {"id"}, a request for b1 answers "GET /api/v1/buddies/{id}|id=b1", so one string shows both
  // the chosen route and its values.
  return [names](Request& r, ResponseWriter& w) {
    std::string out = r.Pattern();
    for (const auto& n : names) out += "|" + n + "=" + r.PathValue(n);
    w.Headers().Set("Content-Type", "text/plain");
    (void)w.Write(out);
  };
}

// "/api/" and "/" name no method, so they catch whatever the narrower patterns leave, a wrong
// method included. Without them several 200 rows of the table would turn into 404 or 405.
Router ApiRouter() {
  Router r;
  for (auto [p, names] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"GET /api/v1/health", {}},
           {"GET /api/v1/buddies/{id}", {"id"}},
           {"GET /api/v1/buddies/self", {}},
           {"DELETE /api/v1/buddies/{id}", {"id"}},
           {"PUT /api/v1/buddies/{id}/quota", {"id"}},
           {"DELETE /api/v1/shares/{id}/members/{buddy}", {"id", "buddy"}},
           {"/api/", {}},
           {"GET /files/{path...}", {"path"}},
           {"/", {}},
       }) {
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns a Router.
    EXPECT_TRUE(r.Handle(p, Echo(names)).has_value()) << p;
  }
  return r;
}

// Without a catch-all, a wrong method on a known path shows up as 405 and an unknown path as 404.
Router PeerRouter() {
  Router r;
  for (auto [p, names] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"GET /v1/ping", {}},
           {"GET /v1/blobs/{id}", {"id"}},
           {"HEAD /v1/blobs/{id}", {"id"}},
           {"PUT /v1/blobs/{id}", {"id"}},
           {"DELETE /v1/blobs/{id}", {"id"}},
           {"GET /v1/shares/{id}/files/{path...}", {"id", "path"}},
           {"/v1/any", {}},
       }) {
    EXPECT_TRUE(r.Handle(p, Echo(names)).has_value()) << p;
  }
  return r;
}

TEST(Router, PrecedenceMethodsAndHeadOverLoopback) {
  LoopbackServer api(ApiRouter());
  LoopbackServer peer(PeerRouter());
  Client client;
  auto ctx = Context::Background();

  // Rows may leave out trailing fields, which are then empty strings. An empty allow or location
  // is still compared, so such a row also demands that the header lookup gives nothing.
  struct Case {
    LoopbackServer* srv;
    std::string method, target;
    int status;
    std::string body;      // exact body ("" with HEAD)
    std::string allow;     // Allow header, when expected
    std::string location;  // Location header, when expected
  };
  // Allow is expected sorted, with HEAD implied by GET: /v1/ping has only a GET pattern, yet its
  // 405 row expects "GET, HEAD". The 301 rows need a client that hands back the redirect rather
  // than following it.
  std::vector<Case> cases = {
      {&api, "GET", "/api/v1/health", 200, "GET /api/v1/health"},
      {&api, "GET", "/api/v1/buddies/self", 200, "GET /api/v1/buddies/self"},  // literal beats {id}
      {&api, "GET", "/api/v1/buddies/b1", 200, "GET /api/v1/buddies/{id}|id=b1"},
      {&api, "DELETE", "/api/v1/buddies/b1", 200, "DELETE /api/v1/buddies/{id}|id=b1"},
      // A wrong method under /api/ reaches the catch-all, not 405.
      {&api, "POST", "/api/v1/buddies/b1", 200, "/api/"},
      {&api, "PUT", "/api/v1/buddies/b1/quota", 200, "PUT /api/v1/buddies/{id}/quota|id=b1"},
      {&api, "DELETE", "/api/v1/shares/s1/members/b2", 200,
       "DELETE /api/v1/shares/{id}/members/{buddy}|id=s1|buddy=b2"},
      // An escaped slash stays inside its segment.
      {&api, "GET", "/api/v1/buddies/a%2Fb", 200, "GET /api/v1/buddies/{id}|id=a/b"},
      // {id} never matches an empty segment.
      {&api, "GET", "/api/v1/buddies/", 200, "/api/"},
      {&api, "GET", "/api", 200, "/"},
      {&api, "GET", "/index.html", 200, "/"},
      {&api, "GET", "/files/a/b%20c/d.txt", 200, "GET /files/{path...}|path=a/b c/d.txt"},
      {&api, "GET", "/files/", 200, "GET /files/{path...}|path="},
      {&api, "GET", "/api/v1/x/../health?q=1", 301,
       "<a href=\"/api/v1/health?q=1\">Moved Permanently</a>.\n\n", "", "/api/v1/health?q=1"},
      {&peer, "GET", "/v1/ping", 200, "GET /v1/ping"},
      {&peer, "HEAD", "/v1/ping", 200, ""},
      {&peer, "HEAD", "/v1/blobs/x", 200, ""},
      {&peer, "POST", "/v1/ping", 405, "Method Not Allowed\n", "GET, HEAD"},
      {&peer, "PATCH", "/v1/blobs/x", 405, "Method Not Allowed\n", "DELETE, GET, HEAD, PUT"},
      {&peer, "POST", "/v1/any", 200, "/v1/any"},
      {&peer, "GET", "/v1/shares/s/files/a/b", 200, "GET /v1/shares/{id}/files/{path...}|id=s|path=a/b"},
      {&peer, "GET", "/v1/shares/s/files", 301, "<a href=\"/v1/shares/s/files/\">Moved Permanently</a>.\n\n",
       "", "/v1/shares/s/files/"},
      {&peer, "GET", "/nope", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ClientRequest req;
    req.method = c.method;
    req.url = c.srv->url(c.target);
    auto resp = client.Do(ctx, req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(Body(*resp), c.body);
    EXPECT_EQ(resp->header.Get("Allow"), c.allow);
    EXPECT_EQ(resp->header.Get("Location"), c.location);
  }

  // HEAD answers like GET, without the body: same Content-Length, and an
  // explicit HEAD pattern is preferred over GET.
  auto get = client.Get(ctx, peer.url("/v1/ping"));
  ASSERT_TRUE(get.has_value());
  std::string getBody = Body(*get);
  ClientRequest head;
  head.method = "HEAD";
  head.url = peer.url("/v1/ping");
  auto h = client.Do(ctx, head);
  ASSERT_TRUE(h.has_value());
  // The GET body is "GET /v1/ping", 12 bytes, so HEAD must announce 12.
  EXPECT_EQ(h->header.Get("Content-Length"), std::to_string(getBody.size()));
  head.url = peer.url("/v1/blobs/x");
  h = client.Do(ctx, head);
  ASSERT_TRUE(h.has_value());
  // The two patterns differ in length, which reveals the route without a body: 24 bytes for the
  // HEAD pattern, 23 had GET answered.
  EXPECT_EQ(h->header.Get("Content-Length"), std::to_string(std::string("HEAD /v1/blobs/{id}|id=x").size()));
}

TEST(Router, HeadSendsNoBodyBytesOnTheWire) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /big", [](Request&, ResponseWriter& w) {
                 // Matches the ten writes of 10000 bytes below, which must still report success
                 // although HEAD drops them.
                 w.Headers().Set("Content-Length", "100000");
                 std::string chunk(10000, 'x');
                 for (int i = 0; i < 10; ++i) ASSERT_TRUE(w.Write(chunk).has_value());
               }).has_value());
  LoopbackServer srv(r);
  RawConn c(srv.port());
  // Both requests go out in one send on one connection, so whatever follows the first head on the
  // wire is read as the start of the second answer.
  c.Send("HEAD /big HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing-else HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = c.ReadUntil("\r\n\r\n", 2000ms);
  EXPECT_NE(first.find("HTTP/1.1 200 OK"), std::string::npos) << first;
  EXPECT_NE(first.find("Content-Length: 100000"), std::string::npos) << first;
  // The next bytes are the second answer, not body bytes of the first.
  std::string second = c.ReadUntil("\r\n\r\n", 2000ms);
  // rfind with position 0 matches only at the very start, so even one leaked 'x' before the status
  // line fails the test.
  EXPECT_EQ(second.rfind("HTTP/1.1 404 Not Found", 0), 0u) << second;
}

TEST(Router, RejectsMalformedAndConflictingPatterns) {
  for (std::string p :
       {"", "GET", "GET api", "/a/{x", "/a/{x}y", "/{x...}/b", "/{x}/{x}", "/a//b", "/{1a}", "/{$}/x"}) {
    // A fresh router for each pattern, so a refusal comes from the pattern's own form and not from
    // a conflict with an earlier one.
    Router r;
    EXPECT_FALSE(r.Handle(p, Echo({})).has_value()) << p;
  }
  // Each pair matches the same requests: wildcard names do not count, and a trailing slash covers
  // the same subtree as {rest...}.
  for (auto [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"GET /a/{x}", "GET /a/{y}"}, {"/a/", "/a/{rest...}"}, {"POST /x", "POST /x"}}) {
    Router r;
    ASSERT_TRUE(r.Handle(a, Echo({})).has_value());
    auto s = r.Handle(b, Echo({}));
    ASSERT_FALSE(s.has_value()) << b;
    // The text tells a conflict from a syntax refusal, which would also leave s without a value.
    EXPECT_NE(s.error().Message().find("conflicts"), std::string::npos);
  }
  // Different methods or literals do not conflict.
  Router r;
  // The three share one router on purpose. "GET /a/b" overlaps "GET /a/{x}" but is more specific,
  // so both may stand.
  EXPECT_TRUE(r.Handle("GET /a/{x}", Echo({})).has_value());
  EXPECT_TRUE(r.Handle("PUT /a/{x}", Echo({})).has_value());
  EXPECT_TRUE(r.Handle("GET /a/b", Echo({})).has_value());
}

TEST(WriteError, IsThePlainTextAnswerOnTheWire) {
  // The handler first sets headers that suit another body, to show that WriteError does not let
  // them through.
  LoopbackServer srv([](Request&, ResponseWriter& w) {
    w.Headers().Set("Content-Length", "999");  // dropped by WriteError
    w.Headers().Set("Content-Type", "application/json");
    WriteError(w, 507, "insufficient storage");
  });
  RawConn c(srv.port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = c.ReadUntil("\r\n\r\n", 2000ms);
  std::string body = c.ReadUntil("storage\n", 2000ms);
  EXPECT_EQ(head.rfind("HTTP/1.1 507 Insufficient Storage\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << head;
  // 20 characters of "insufficient storage" plus the newline that WriteError adds.
  EXPECT_NE(head.find("Content-Length: 21\r\n"), std::string::npos) << head;
  EXPECT_EQ(body, "insufficient storage\n");
}

}  // namespace
}  // namespace tavik::http
