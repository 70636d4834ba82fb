// The request frame over a real loopback server: Host and cross-origin
// checks, sessions with the CSRF header, JSON bodies, the agent guard,
// error bodies, security headers and the interface files.
#include <gtest/gtest.h>

#include "api/testutil.h"
#include "web/web.h"

namespace tavik::api::testing {
namespace {

// The list depends on the listen address: an IP literal yields localhost and itself, while
// localhost yields both loopback literals as well. Each entry carries the port, so an address
// without one is an error and not a shorter list.
TEST(AllowedHosts, FromTheListenAddress) {
  EXPECT_EQ(*allowedHosts("127.0.0.1:7420"), (std::vector<std::string>{"localhost:7420", "127.0.0.1:7420"}));
  EXPECT_EQ(*allowedHosts("localhost:7420"),
            (std::vector<std::string>{"localhost:7420", "127.0.0.1:7420", "[::1]:7420"}));
  EXPECT_EQ(*allowedHosts("[::1]:7420"), (std::vector<std::string>{"localhost:7420", "[::1]:7420"}));
  auto bad = allowedHosts("127.0.0.1");
  // Asserted, not expected, because the next line reads error(), which only makes sense on a
  // failed result.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "api: invalid listen address");
}

// Runs without an agent and without signing in, as the health route needs neither; a refusal here
// can therefore only come from the Host check.
TEST(Guards, HostCheckRefusesEverythingButTheListenAddress) {
  TestServer srv({.agent = false});
  const std::string port = srv.addr().substr(srv.addr().rfind(':') + 1);
  // A neighbouring port number shows that the port is compared too, not just the name.
  const std::string otherPort = std::to_string(std::stoi(port) + 1);
  struct Case {
    std::string host;
    int status;
  };
  // The name matches in any case, but the port has to be present and equal. The allowed address
  // used as a mere prefix of a longer name is refused, which rules out prefix matching. [::1] is
  // refused because the server listens on the IPv4 loopback, whose list has no IPv6 entry.
  const Case cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LOCALHOST:" + port, 200},
      {"localhost", 421},
      {"127.0.0.1:" + otherPort, 421},
      {"evil.example:" + port, 421},
      {"127.0.0.1.evil.example:" + port, 421},
      {"[::1]:" + port, 421},
  };
  for (const Case& c : cases) {
    http::Header h;
    h.Set("Host", c.host);
    Reply r = srv.Do("GET", "/api/v1/health", "", h);
    EXPECT_EQ(r.status, c.status) << c.host;
    if (c.status == 421) {
      EXPECT_EQ(r.body, "{\"error\":{\"code\":\"invalid_host\",\"message\":\"invalid Host header\"}}\n");
      EXPECT_EQ(r.header.Get("X-Frame-Options"), "DENY") << "guard answers carry the security headers";
    }
  }
}

// Every request goes out with a live session, so a 403 in this table comes from the origin check
// and not from missing credentials. Only state changes are restricted; the GET row passes although
// it is marked cross-site.
TEST(Guards, CrossOriginStateChangesAreRefusedEvenWithASession) {
  TestServer srv;
  srv.SignIn();
  // An Origin value is scheme, host and port without a trailing slash, so the server's own origin
  // has to be built in exactly that form.
  const std::string self = "http://" + srv.addr();
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // Either header alone can cause a refusal. same-site is refused like cross-site, since another
  // port or subdomain still counts as the same site. "none" is what browsers send for a request
  // the user started directly. With neither header present the request passes, which keeps clients
  // other than browsers working.
  const Case cases[] = {
      {"POST", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"POST", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"POST", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"POST", {{"Sec-Fetch-Site", "none"}}, 200},
      {"POST", {{"Origin", "http://evil.example"}}, 403},
      {"POST", {{"Origin", "null"}}, 403},
      {"POST", {{"Origin", self}}, 200},
      {"POST", {}, 200},
      // A same-origin claim of Sec-Fetch-Site wins over a foreign Origin: the
      // browser sets both and the former is the one it cannot be made to lie in.
      {"POST", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", self}}, 403},
      {"GET", {{"Sec-Fetch-Site", "cross-site"}}, 200},
  };
  for (const Case& c : cases) {
    http::Header h;
    for (const auto& [k, v] : c.headers) h.Set(k, v);
    // The method column only tells reads from writes: any row other than GET is sent as a PUT to
    // the schedule. The body is valid, so a row that passes the guard ends in 200 and not in a
    // decoding error.
    Reply r = c.method == "GET"
                  ? srv.Do("GET", "/api/v1/status", "", h)
                  : srv.Do("PUT", "/api/v1/schedule", R"({"time":"03:15","bandwidthKBps":0})", h);
    // A row without headers has no first value to print, hence the empty check before indexing.
    EXPECT_EQ(r.status, c.status) << c.method << " " << (c.headers.empty() ? "" : c.headers[0].second);
    if (c.status == 403) {
      EXPECT_EQ(r.code(), "cross_origin");
    }
  }
}

// Cookie and token are written by hand in each row, and the final false argument to Do keeps the
// harness from adding its own session. A missing or bad session gives 401; a valid session without
// the matching token gives 403 on a state change.
TEST(Guards, SessionCookieAndCSRFHeader) {
  TestServer srv;
  srv.SignIn();
  const std::string good = srv.cookie, token = srv.csrf;
  struct Case {
    std::string name, method, path, cookie, csrf;
    int status;
    std::string code;
  };
  // The cookie name has to match exactly and is found among other cookies. When it appears twice
  // the first value decides, so "nope" followed by the good value is still 401. The last row sends
  // the session value as the CSRF token, proving that the two are separate secrets.
  const Case cases[] = {
      {"GET with the cookie", "GET", "/api/v1/status", "tavik_session=" + good, "", 200, ""},
      {"POST without CSRF", "POST", "/api/v1/runs/backup", "tavik_session=" + good, "", 403, "csrf"},
      {"POST with a wrong CSRF", "POST", "/api/v1/runs/backup", "tavik_session=" + good, token + "x", 403,
       "csrf"},
      {"POST with CSRF", "POST", "/api/v1/runs/backup", "tavik_session=" + good, token, 202, ""},
      {"no cookie", "GET", "/api/v1/status", "", "", 401, "unauthenticated"},
      {"another cookie only", "GET", "/api/v1/status", "other=" + good, "", 401, "unauthenticated"},
      {"unknown token", "GET", "/api/v1/status", "tavik_session=" + std::string(43, 'A'), "", 401,
       "unauthenticated"},
      {"129 characters", "GET", "/api/v1/status", "tavik_session=" + std::string(129, 'a'), "", 401,
       "unauthenticated"},
      {"empty value", "GET", "/api/v1/status", "tavik_session=", "", 401, "unauthenticated"},
      {"among others", "GET", "/api/v1/status", "a=1; tavik_session=" + good + "; b=2", "", 200, ""},
      {"the first one counts", "GET", "/api/v1/status", "tavik_session=nope; tavik_session=" + good, "", 401,
       "unauthenticated"},
      {"a session is no CSRF token", "POST", "/api/v1/runs/backup", "tavik_session=" + good, good, 403,
       "csrf"},
  };
  for (const Case& c : cases) {
    http::Header h;
    if (!c.cookie.empty()) h.Set("Cookie", c.cookie);
    // Set even when the row has no token, so an empty header has to be treated like a missing one.
    // The cookie header, in contrast, is left out altogether when empty.
    h.Set("X-CSRF-Token", c.csrf);
    Reply r = srv.Do(c.method, c.path, "", h, false);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // Successful rows expect an empty code, so this comparison holds for each row and needs no
    // condition on the status.
    EXPECT_EQ(r.code(), c.code) << c.name;
  }
}

// The rows also fix the order of the checks: without a session a wrong content type gives 401 and
// not 415. Bodies are judged last, and an unknown member is refused just like broken JSON.
TEST(Guards, JSONContentTypeAndBodies) {
  TestServer srv;
  srv.SignIn();
  const std::string sources = R"({"sources":[]})";
  struct Case {
    std::string name, contentType, body;
    bool signedIn;
    int status;
    std::string code;
  };
  // The media type is compared without regard to case or parameters, but in full, so
  // application/json-patch+json does not pass. The base body is 14 bytes long: padded with 65536 -
  // 14 spaces it is exactly 65536 bytes and accepted, and one space more makes 65537 and is
  // refused. Trailing spaces are legal JSON, so size alone decides between those two rows.
  const Case cases[] = {
      {"plain JSON", "application/json", sources, true, 200, ""},
      {"with a charset", "application/json; charset=utf-8", sources, true, 200, ""},
      {"any case", "Application/JSON;charset=UTF-8", sources, true, 200, ""},
      {"text", "text/plain", sources, true, 415, "unsupported_media_type"},
      {"a JSON look-alike", "application/json-patch+json", sources, true, 415, "unsupported_media_type"},
      {"no type", "", sources, true, 415, "unsupported_media_type"},
      {"no session before the type", "text/plain", sources, false, 401, "unauthenticated"},
      {"unknown member", "application/json", R"({"sources":[],"x":1})", true, 400, "bad_request"},
      {"wrong type", "application/json", R"({"sources":"a"})", true, 400, "bad_request"},
      {"broken", "application/json", R"({"sources":[)", true, 400, "bad_request"},
      {"not an object", "application/json", "[1]", true, 400, "bad_request"},
      {"empty", "application/json", "", true, 400, "bad_request"},
      {"just under the limit", "application/json", R"({"sources":[]})" + std::string(65536 - 14, ' '), true,
       200, ""},
      {"over the limit", "application/json", R"({"sources":[]})" + std::string(65536 - 13, ' '), true, 400,
       "bad_request"},
  };
  for (const Case& c : cases) {
    http::Header h;
    h.Set("Content-Type", c.contentType);
    // The one row that is not signed in sends neither cookie nor token.
    if (c.signedIn) {
      h.Set("Cookie", "tavik_session=" + srv.cookie);
      h.Set("X-CSRF-Token", srv.csrf);
    }
    // States the empty body explicitly, so the request is a complete one with zero bytes of JSON.
    if (c.body.empty()) h.Set("Content-Length", "0");
    Reply r = srv.Do("PUT", "/api/v1/sources", c.body, h, false);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.code(), c.code) << c.name;
    // All decoding failures share one message, so the client does not learn from it which rule the
    // body broke.
    if (c.code == "bad_request") {
      EXPECT_EQ(r.json()["error"]["message"], "invalid JSON body") << c.name;
    }
  }
}

// Signed in on purpose: the 503 then shows the agent guard at work, since a request without a
// session would end in 401.
TEST(Guards, NoAgentMeansUnavailableBackupFunctions) {
  TestServer srv({.agent = false});
  srv.SignIn();
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/buddies"}, {"POST", "/api/v1/runs/backup"}, {"GET", "/api/v1/device"}}) {
    Reply r = srv.Do(method, path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body,
              "{\"error\":{\"code\":\"unavailable\",\"message\":\"backup functions not available\"}}\n");
  }
  // Routes that need no agent still work.
  EXPECT_EQ(srv.Get("/api/v1/status").status, 200);
  // Without a path parameter the listing returns the starting places, so the result does not
  // depend on a particular folder existing.
  EXPECT_EQ(srv.Get("/api/v1/fs/dirs").status, 200);
}

// A known path with the wrong method, such as DELETE on health, gets the same 404 as an unknown
// path, not a 405. The requests carry no session, so the 404 also has to come without asking for
// one.
TEST(Guards, UnknownAPIPathsAndMethodsAreJSON404WithHeaders) {
  TestServer srv({.agent = false});
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"DELETE", "/api/v1/health"},
                                                        {"GET", "/api/v1/nothing"},
                                                        {"POST", "/api/"},
                                                        {"PUT", "/api/v1/status"}}) {
    Reply r = srv.Do(method, path, "", {}, false);
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_EQ(r.body, "{\"error\":{\"code\":\"not_found\",\"message\":\"unknown API endpoint\"}}\n");
    EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(r.header.Get("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'");
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header.Get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.header.Get("Cross-Origin-Opener-Policy"), "same-origin");
    EXPECT_EQ(r.header.Get("Cross-Origin-Resource-Policy"), "same-origin");
  }
  // The same route answers normally with its proper method, which shows that the DELETE above
  // failed on the method alone.
  Reply health = srv.Do("GET", "/api/v1/health", "", {}, false);
  EXPECT_EQ(health.body, "{\"ok\":true,\"version\":\"v0.9.0\"}\n");
  EXPECT_EQ(health.header.Get("Content-Type"), "application/json; charset=utf-8");
}

// A small interface tree held in memory. The script is exactly 10000 bytes so that the range and
// length checks can use round numbers, and the names cover both cache classes: files below
// _app/immutable and those outside it.
std::shared_ptr<web::MemFS> testUI() {
  return web::MemFS::WithContents({
      {"index.html", "<!doctype html><title>Tavik</title>"},
      {"robots.txt", "User-agent: *\n"},
      {"_app/version.json", R"({"version":"1"})"},
      {"_app/immutable/entry/start.abc123.js", std::string(10000, 'x')},
      {"_app/immutable/assets/0.css", "body{}"},
  });
}

// Missing paths split in two: those without a file extension receive index.html, so the interface
// can do its own routing, while a missing .js or .css file is a real 404. Otherwise a browser
// would be handed HTML where it asked for a script.
TEST(Interface, FilesShellFallbackAndCacheRules) {
  TestServer srv({.agent = false, .ui = testUI()});
  struct Case {
    std::string method, path;
    int status;
    std::string contentType, cacheControl, bodyStart;
  };
  // The shell is sent with no-cache so that a new build is noticed, while files below
  // _app/immutable may be kept for a year (31536000 seconds). A 404 below that folder has no cache
  // header, so a miss is not stored for a year. /_app/immutable itself is a folder and falls back
  // to the shell.
  const Case cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "no-cache", "<!doctype html>"},
      {"GET", "/index.html", 200, "text/html; charset=utf-8", "no-cache", "<!doctype html>"},
      {"GET", "/settings", 200, "text/html; charset=utf-8", "no-cache", "<!doctype html>"},
      {"GET", "/buddies/x/y", 200, "text/html; charset=utf-8", "no-cache", "<!doctype html>"},
      {"GET", "/_app/immutable", 200, "text/html; charset=utf-8", "no-cache", "<!doctype html>"},
      {"GET", "/_app/immutable/entry/start.abc123.js", 200, "text/javascript; charset=utf-8",
       "public, max-age=31536000, immutable", "xxxx"},
      {"GET", "/_app/immutable/assets/0.css", 200, "text/css; charset=utf-8",
       "public, max-age=31536000, immutable", "body{}"},
      {"GET", "/_app/version.json", 200, "application/json", "", "{\"version\""},
      {"GET", "/robots.txt", 200, "text/plain; charset=utf-8", "", "User-agent"},
      {"GET", "/missing.js", 404, "text/plain; charset=utf-8", "", "404 page not found"},
      {"GET", "/_app/immutable/nothing.css", 404, "text/plain; charset=utf-8", "", "404 page not found"},
      {"POST", "/", 405, "text/plain; charset=utf-8", "", "method not allowed"},
      {"DELETE", "/settings", 405, "text/plain; charset=utf-8", "", "method not allowed"},
  };
  for (const Case& c : cases) {
    Reply r = srv.Do(c.method, c.path, "", {}, false);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.header.Get("Content-Type"), c.contentType) << c.path;
    EXPECT_EQ(r.header.Get("Cache-Control"), c.cacheControl) << c.path;
    // Only the start of the body is compared; the message is cut to 40 characters because the
    // script is 10000 bytes long.
    EXPECT_TRUE(r.body.starts_with(c.bodyStart)) << c.path << ": " << r.body.substr(0, 40);
    EXPECT_EQ(r.header.Get("Content-Security-Policy"),
              "frame-ancestors 'none'; base-uri 'none'; object-src 'none'; form-action 'self'")
        << c.path;
    // HTTP requires a 405 answer to name the permitted methods.
    if (c.status == 405) {
      EXPECT_EQ(r.header.Get("Allow"), "GET, HEAD");
    }
  }
  // HEAD has to report the length that GET would send while carrying no body.
  Reply head = srv.Do("HEAD", "/_app/immutable/entry/start.abc123.js", "", {}, false);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Length"), "10000");
  EXPECT_TRUE(head.body.empty());
}

// The first plain GET supplies the ETag that the conditional rows send back, so the table cannot
// be built before it.
TEST(Interface, ConditionalAndRangeRequests) {
  TestServer srv({.agent = false, .ui = testUI()});
  const std::string path = "/_app/immutable/entry/start.abc123.js";
  Reply full = srv.Do("GET", path, "", {}, false);
  const std::string etag = full.header.Get("ETag");
  // 32 characters plus the two quotes that belong to the tag. Asserted because the rows below are
  // pointless with an empty or cut tag.
  ASSERT_EQ(etag.size(), 34u);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    size_t length;
    std::string contentRange;
  };
  // If-None-Match accepts a list and ignores the weak prefix W/. Ranges are inclusive, so 0-99 is
  // 100 bytes; -5 means the last five, 10000 - 5 = 9995 up to 9999; an end past the file is
  // clipped, leaving one byte for 9999-20000. A start at 10000 is past the last byte and gives
  // 416. Several ranges at once are answered with the whole file, as is a range whose If-Range tag
  // no longer matches.
  const Case cases[] = {
      {{{"If-None-Match", etag}}, 304, 0, ""},
      {{{"If-None-Match", "\"other\", " + etag}}, 304, 0, ""},
      {{{"If-None-Match", "W/" + etag}}, 304, 0, ""},
      {{{"If-None-Match", "\"other\""}}, 200, 10000, ""},
      {{{"Range", "bytes=0-99"}}, 206, 100, "bytes 0-99/10000"},
      {{{"Range", "bytes=9990-"}}, 206, 10, "bytes 9990-9999/10000"},
      {{{"Range", "bytes=-5"}}, 206, 5, "bytes 9995-9999/10000"},
      {{{"Range", "bytes=9999-20000"}}, 206, 1, "bytes 9999-9999/10000"},
      {{{"Range", "bytes=10000-"}}, 416, 0, "bytes */10000"},
      {{{"Range", "bytes=0-1,5-6"}}, 200, 10000, ""},
      {{{"Range", "bytes=5-1"}}, 416, 0, "bytes */10000"},
      {{{"Range", "bytes=0-9"}, {"If-Range", "\"stale\""}}, 200, 10000, ""},
      {{{"Range", "bytes=0-9"}, {"If-Range", etag}}, 206, 10, "bytes 0-9/10000"},
  };
  for (const Case& c : cases) {
    http::Header h;
    for (const auto& [k, v] : c.headers) h.Set(k, v);
    Reply r = srv.Do("GET", path, "", h, false);
    EXPECT_EQ(r.status, c.status) << c.headers[0].second;
    // The size of a 416 body is not checked; the 0 in those rows is only a filler.
    if (c.status != 416) {
      EXPECT_EQ(r.body.size(), c.length) << c.headers[0].second;
    }
    EXPECT_EQ(r.header.Get("Content-Range"), c.contentRange) << c.headers[0].second;
  }
}

// With no interface given, neither the path nor the method matters: /x.js and a POST to /settings
// both get the page with 200, where a server with an interface answers 404 and 405.
TEST(Interface, WithoutABuiltInterfaceEveryPageIsTheFallback) {
  TestServer srv({.agent = false});
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/"}, {"GET", "/x.js"}, {"POST", "/settings"}}) {
    Reply r = srv.Do(method, path, "", {}, false);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, kFallbackPage);
  }
  // Pins the two parts of the page that matter to a reader: its title and the command that builds
  // the interface.
  EXPECT_NE(kFallbackPage.find("<title>Tavik</title>"), std::string_view::npos);
  EXPECT_NE(kFallbackPage.find("bash web/build.sh"), std::string_view::npos);
}

}  // namespace
}  // namespace tavik::api::testing
