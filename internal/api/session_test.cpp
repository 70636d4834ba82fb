// Sessions and sign-in over a real loopback server.
#include <gtest/gtest.h>

#include "api/testutil.h"
#include "coordclient/coordclient.h"

namespace tavik::api::testing {
namespace {

// Drives the session and sign-in routes over HTTP and compares statuses, headers and often whole
// bodies byte for byte. Each test builds its own TestServer, so failure counts and sessions do not
// leak between tests. The usual path is to sign in, copy the cookie and the CSRF token from the
// reply into srv.cookie and srv.csrf, and then call other routes as that session. Time moves only
// where a test advances srv.clock by hand, and srv.login stands in for the sign-in operations,
// with a poll status, a next error and a call count that tests can set or read.
const std::string kWrong = R"({"email":"anna@example.org","password":"wrong"})";
const std::string kRight = R"({"email":"anna@example.org","password":"right"})";

// std::stoll throws on text without a number, so a missing header ends the test instead of passing
// as 0.
int64_t retryAfter(const Reply& r) { return std::stoll(r.header.Get("Retry-After")); }

TEST(Session, CookieAttributesAndTheSessionAnswer) {
  TestServer srv({.agent = false});
  Reply none = srv.Do("GET", "/api/v1/auth/session", "", {}, false);
  // Without a session csrfToken and expiresAt are left out altogether, not sent as null.
  EXPECT_EQ(none.body, "{\"authenticated\":false,\"platform\":\"linux\"}\n");

  Reply in = srv.Do("POST", "/api/v1/auth/login", kRight, {}, false);
  ASSERT_EQ(in.status, 200) << in.body;
  std::string setCookie = in.header.Get("Set-Cookie");
  std::string token = sessionCookie(in);
  EXPECT_EQ(token.size(), 43u);
  // The whole header is compared, so a lost attribute such as HttpOnly fails the test. 2592000 s
  // are 720 h, the lifetime also expected of the stored session below.
  EXPECT_EQ(setCookie, "tavik_session=" + token + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict");
  Json info = in.json();
  EXPECT_EQ(info["authenticated"], true);
  EXPECT_EQ(info["csrfToken"].get<std::string>().size(), 43u);
  EXPECT_EQ(info["platform"], "linux");
  // The full list of keys is checked, so the session token cannot slip into the body, where
  // scripts could read it despite HttpOnly.
  EXPECT_EQ(keysOf(in.body),
            (std::vector<std::string>{"authenticated", "csrfToken", "expiresAt", "platform"}));

  // The token is stored only as its hash.
  auto stored = srv.db().SessionByHash(Context::Background(), Sha256(token));
  // An ASSERT, because the next lines dereference the result.
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->csrfToken, info["csrfToken"]);
  // The cast drops fractions of an hour, so 720 stands for anything below 721 h; the exact seconds
  // are covered by Max-Age above.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::hours>(stored->expiresAt - stored->createdAt).count(),
            720);

  // The cookie names the session, and the CSRF token must go with the POST that signs out.
  srv.cookie = token;
  srv.csrf = info["csrfToken"];
  Reply again = srv.Get("/api/v1/auth/session");
  // The CSRF token belongs to the session and is not renewed on each request, so a reloaded page
  // gets the one it had.
  EXPECT_EQ(again.json()["csrfToken"], info["csrfToken"]);
  EXPECT_EQ(again.json()["expiresAt"], info["expiresAt"]);

  // Signing out deletes the cookie, and the old value no longer works.
  Reply out = srv.Post("/api/v1/auth/logout", "");
  EXPECT_EQ(out.status, 204);
  // Max-Age=0 makes the browser drop the cookie at once. Path has to be the same as at sign-in, as
  // a browser takes a cookie with another path for a different one.
  EXPECT_EQ(out.header.Get("Set-Cookie"), "tavik_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  // srv.cookie still holds the old token, as a client ignoring the deletion would. The 401
  // therefore shows that the session ended on the server too.
  EXPECT_EQ(srv.Get("/api/v1/status").status, 401);
  EXPECT_EQ(srv.Get("/api/v1/auth/session").json()["authenticated"], false);
}

TEST(Session, ConfiguredLifetimeAndExpiry) {
  TestServer srv(
      {.agent = false, .deps = [](Deps& d) { d.sessionTTL = config::Duration(std::chrono::hours(2)); }});
  Reply in = srv.Do("POST", "/api/v1/auth/login", kRight, {}, false);
  // 2 h are 7200 s. The semicolons on both sides keep a longer number such as 72000 from matching.
  EXPECT_NE(in.header.Get("Set-Cookie").find("; Max-Age=7200;"), std::string::npos);
  srv.cookie = sessionCookie(in);
  EXPECT_EQ(srv.Get("/api/v1/status").status, 200);
  // One second past the lifetime, so the test does not depend on how the exact boundary is
  // treated. The cookie is still sent, which leaves the server to notice the expiry.
  srv.clock->Advance(std::chrono::hours(2) + std::chrono::seconds(1));
  EXPECT_EQ(srv.Get("/api/v1/status").status, 401);
}

TEST(Throttle, FiveWrongPasswordsLockSignInForAMinute) {
  TestServer srv({.agent = false});
  // The failures fall at 0, 1, 2, 3 and 4 s, and the clock stands at 5 s after the loop. The lock
  // counts from the fifth one and so ends at 64 s.
  for (int i = 0; i < 5; ++i) {
    Reply r = srv.Do("POST", "/api/v1/auth/login", kWrong, {}, false);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body,
              "{\"error\":{\"code\":\"wrong_login\",\"message\":\"e-mail address or password is wrong\"}}\n");
    srv.clock->Advance(1s);
  }
  // The fifth failure was one second ago: 59 s to wait, counting down.
  Reply locked = srv.Do("POST", "/api/v1/auth/login", kRight, {}, false);
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.code(), "too_many_attempts");
  EXPECT_EQ(retryAfter(locked), 59);
  // Now at 63.5 s, with half a second left. The wait is rounded up to 1, since a 0 would invite a
  // retry that is still refused.
  srv.clock->Advance(58s + 500ms);
  locked = srv.Do("POST", "/api/v1/auth/login", kRight, {}, false);
  EXPECT_EQ(retryAfter(locked), 1);
  // The password was right, yet a locked attempt must not open a session.
  EXPECT_EQ(sessionCookie(locked), "");
  // Refused attempts never reached the sign-in.
  EXPECT_EQ(srv.login->Calls(), 5);
  // Exactly 64 s: the lock is over at its end time, and the refused attempts in between have not
  // extended it.
  srv.clock->Advance(500ms);
  EXPECT_EQ(srv.Do("POST", "/api/v1/auth/login", kRight, {}, false).status, 200);
  // The success cleared the count: four more failures do not lock.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(srv.Do("POST", "/api/v1/auth/login", kWrong, {}, false).status, 401);
  EXPECT_EQ(srv.Do("POST", "/api/v1/auth/login", kRight, {}, false).status, 200);

  auto events = srv.db().ListEvents(Context::Background(), 0, 100);
  ASSERT_TRUE(events);
  // Nine is the five failures before the lock plus the four after the success. The refused
  // attempts leave no login_failed event.
  EXPECT_EQ(std::count_if(events->begin(), events->end(),
                          [](const store::Event& e) {
                            return e.message == "login_failed" && e.category == "security" &&
                                   e.severity == store::Severity::kWarning;
                          }),
            9);
  EXPECT_TRUE(srv.logs->Has("failed sign-in attempt"));
}

TEST(Throttle, UnlockSharesTheLimitAndOversizedBodiesDoNotCount) {
  TestServer srv({.agent = false});
  const std::string wrongPass = R"({"passphrase":"not it"})";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(srv.Do("POST", "/api/v1/auth/login", kWrong, {}, false).status, 401);
  // The fourth failure, after three at sign-in. It is answered with the unlock route's own error
  // code, although the count is shared.
  Reply u = srv.Do("POST", "/api/v1/auth/unlock", wrongPass, {}, false);
  EXPECT_EQ(u.status, 401);
  EXPECT_EQ(u.body, "{\"error\":{\"code\":\"invalid_credentials\",\"message\":\"wrong passphrase\"}}\n");
  // A 1025-byte passphrase is a bad body, not a failed attempt.
  Reply big =
      srv.Do("POST", "/api/v1/auth/unlock", R"({"passphrase":")" + std::string(1025, 'p') + "\"}", {}, false);
  EXPECT_EQ(big.status, 400);
  // The fifth failure over both routes: three sign-ins and two unlocks. It still gets its 401, and
  // only what follows is refused. Had the oversized body counted, this one would already be a 429.
  EXPECT_EQ(srv.Do("POST", "/api/v1/auth/unlock", wrongPass, {}, false).status, 401);
  EXPECT_EQ(srv.Do("POST", "/api/v1/auth/unlock", wrongPass, {}, false).status, 429);
  // The lock works in both directions: failures at unlock also close sign-in, even to the right
  // password.
  EXPECT_EQ(srv.Do("POST", "/api/v1/auth/login", kRight, {}, false).status, 429);
  EXPECT_TRUE(srv.logs->Has("failed offline unlock attempt"));
  // Sign-up and password reset are never throttled.
  EXPECT_EQ(srv.Do("POST", "/api/v1/auth/signup", kRight, {}, false).status, 202);
  EXPECT_EQ(srv.Do("POST", "/api/v1/auth/forgot", R"({"email":"anna@example.org"})", {}, false).status, 202);
  // The clock has not moved since the fifth failure, so the full minute is still to wait.
  srv.clock->Advance(60s);
  Reply ok = srv.Do("POST", "/api/v1/auth/unlock", R"({"passphrase":"correct horse battery"})", {}, false);
  EXPECT_EQ(ok.status, 200);
  // Unlocking offline opens a session with a cookie, just as signing in does.
  EXPECT_EQ(sessionCookie(ok).size(), 43u);
}

TEST(SignIn, BodiesThatAreRefused) {
  TestServer srv({.agent = false});
  // "@example.org" has 12 bytes, so 243 letters make an address of 255 bytes, one more than is
  // accepted.
  const std::string e255(255 - 12, 'a');
  struct Case {
    std::string path, body;
  };
  // The bodies are valid JSON with a fault in their members: an unknown key, a text too long, an
  // empty or missing value, or a wrong type. They all get the same answer, which does not say what
  // was wrong.
  const Case cases[] = {
      {"/api/v1/auth/login", R"({"email":"a@b.c","password":"right","remember":true})"},
      {"/api/v1/auth/login", R"({"email":")" + e255 + R"(@example.org","password":"right"})"},
      {"/api/v1/auth/login", R"({"email":"a@b.c","password":")" + std::string(201, 'p') + "\"}"},
      {"/api/v1/auth/login", R"({"email":"","password":"right"})"},
      {"/api/v1/auth/login", R"({"email":"a@b.c"})"},
      {"/api/v1/auth/login", R"({"email":1,"password":"right"})"},
      {"/api/v1/auth/signup", R"({"email":"a@b.c","password":""})"},
      {"/api/v1/auth/forgot", R"({"password":"x"})"},
      {"/api/v1/auth/account-login/poll", R"({"loginId":""})"},
      {"/api/v1/auth/account-login/poll", R"({"loginId":")" + std::string(101, 'l') + "\"}"},
      {"/api/v1/auth/unlock", R"({"passphrase":"x","extra":1})"},
  };
  for (const Case& c : cases) {
    Reply r = srv.Do("POST", c.path, c.body, {}, false);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, "{\"error\":{\"code\":\"bad_request\",\"message\":\"invalid JSON body\"}}\n") << c.body;
  }
  // The bodies are refused before any sign-in operation is called.
  EXPECT_EQ(srv.login->Calls(), 0);
  // 254 bytes of e-mail and 200 of password pass; an empty reset password too.
  const std::string e254(254 - 12, 'a');
  EXPECT_EQ(srv.Do("POST", "/api/v1/auth/signup",
                   R"({"email":")" + e254 + R"(@example.org","password":")" + std::string(200, 'p') + "\"}",
                   {}, false)
                .status,
            202);
  EXPECT_EQ(srv.Do("POST", "/api/v1/auth/forgot", R"({"email":"a@b.c","password":""})", {}, false).status,
            202);
}

TEST(SignIn, BrowserApprovedLogin) {
  TestServer srv({.agent = false});
  Reply start = srv.Do("POST", "/api/v1/auth/account-login", "{}", {}, false);
  ASSERT_EQ(start.status, 201);
  EXPECT_EQ(
      start.body,
      "{\"loginId\":\"login-1\",\"code\":\"ABCD-EFGH\",\"url\":\"https://coordinator.test/approve?login=1\","
      "\"expiresAt\":\"2030-03-17T17:46:40Z\",\"needsCode\":true}\n");
  // The same login is polled again and again, with the fake's status changed in between. Short of
  // approval the answer holds the status and nothing else, and no cookie is set.
  for (std::string status : {"pending", "denied", "expired"}) {
    srv.login->SetPollStatus(status);
    Reply p = srv.Do("POST", "/api/v1/auth/account-login/poll", R"({"loginId":"login-1"})", {}, false);
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.body, "{\"status\":\"" + status + "\"}\n");
    EXPECT_FALSE(p.header.Has("Set-Cookie")) << status;
  }
  srv.login->SetPollStatus("approved");
  // The approving poll opens the session itself: its reply carries both the cookie and the
  // session's data, so no further sign-in request follows.
  Reply ok = srv.Do("POST", "/api/v1/auth/account-login/poll", R"({"loginId":"login-1"})", {}, false);
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json()["status"], "approved");
  EXPECT_EQ(ok.json()["session"]["authenticated"], true);
  srv.cookie = sessionCookie(ok);
  EXPECT_EQ(srv.Get("/api/v1/status").status, 200);
}

TEST(SignIn, ErrorTranslation) {
  TestServer srv({.agent = false});
  struct Case {
    Error err;
    int status;
    std::string code, message;
  };
  // Some errors come wrapped, to show that they are recognised through the wrapping and that a
  // prefix such as "start login" stays out of the answer. An unknown error gets a fixed text,
  // while ErrNotBuilt passes its own message on.
  const Case cases[] = {
      {core::ErrNoCoordinator, 409, "no_coordinator", "no coordinator configured"},
      {Wrap(core::ErrTooManyLogins, "start login"), 429, "too_many_attempts", "too many open logins"},
      {core::ErrUnknownLogin, 404, "login_expired", "unknown or expired login"},
      {core::ErrNotLinked, 409, "not_linked", "device is not linked to an account yet"},
      {core::ErrEmailNotConfirmed, 403, "email_not_confirmed", "e-mail address is not confirmed yet"},
      {core::ErrOtherAccount, 409, "other_account", "device belongs to another account"},
      {core::ErrWeakPassword, 422, "weak_password", "password is too weak"},
      {core::ErrInvalidEmail, 422, "invalid_email", "invalid e-mail address"},
      {core::ErrTooManyAttempts, 429, "too_many_logins", "too many attempts, try again later"},
      {core::ErrAccountLoginRequired, 409, "account_login_required", "log in with your account"},
      {Wrap(coordclient::ErrUnreachable, "hello"), 502, "coordinator_unreachable",
       "coordinator not reachable"},
      {coordclient::MakeAPIError(500, "oops", "database down"), 502, "coordinator_unreachable",
       "coordinator not reachable"},
      {Error("disk on fire"), 500, "internal", "internal error"},
      {Error::Wrapped("pairings: internet pairing is not part of this build yet", core::ErrNotBuilt), 500,
       "operation_failed", "pairings: internet pairing is not part of this build yet"},
  };
  for (const Case& c : cases) {
    // Set anew for each case. They all go through sign-up, as the translation of the error is
    // tested here and not the operation.
    srv.login->FailNext(c.err);
    Reply r = srv.Do("POST", "/api/v1/auth/signup", kRight, {}, false);
    EXPECT_EQ(r.status, c.status) << c.err.Message();
    EXPECT_EQ(r.code(), c.code) << c.err.Message();
    EXPECT_EQ(r.json()["error"]["message"], c.message) << c.err.Message();
  }
  // The cause of an internal error goes to the log, not to the client.
  EXPECT_TRUE(srv.logs->Has("api: sign up"));
}

TEST(SignIn, WithoutSignInOperationsEverythingIsUnavailable) {
  TestServer srv({.agent = false, .deps = [](Deps& d) { d.login = nullptr; }});
  for (const std::string path :
       {"/api/v1/auth/login", "/api/v1/auth/unlock", "/api/v1/auth/signup", "/api/v1/auth/forgot",
        "/api/v1/auth/account-login", "/api/v1/auth/account-login/poll"}) {
    // The same body goes to every route, though unlock, for one, would refuse its keys with a 400.
    // The 503 thus shows that the missing operations are noticed before the body is judged.
    Reply r = srv.Do("POST", path, kRight, {}, false);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, "{\"error\":{\"code\":\"unavailable\",\"message\":\"login not available\"}}\n");
  }
}

TEST(Session, TwoSignInsAreTwoSessions) {
  TestServer srv;
  Reply a = srv.Do("POST", "/api/v1/auth/login", kRight, {}, false);
  Reply b = srv.Do("POST", "/api/v1/auth/login", kRight, {}, false);
  // The same account and password must still give separate tokens, or signing out in one browser
  // would end the other's session.
  ASSERT_NE(sessionCookie(a), sessionCookie(b));
  srv.cookie = sessionCookie(a);
  srv.csrf = a.json()["csrfToken"];
  EXPECT_EQ(srv.Post("/api/v1/auth/logout", "").status, 204);
  srv.cookie = sessionCookie(b);
  srv.csrf = b.json()["csrfToken"];
  EXPECT_EQ(srv.Get("/api/v1/status").status, 200);
  // A's CSRF token does not serve B's session.
  srv.csrf = a.json()["csrfToken"];
  // The cookie is B's and still valid, so the refusal comes from the CSRF token alone.
  EXPECT_EQ(srv.Post("/api/v1/auth/logout", "").code(), "csrf");
}

TEST(Account, ViewWithoutCoordinator) {
  TestServer srv;
  srv.SignIn();
  // Asking for a refresh is no error without a coordinator: the flags are false and the address is
  // empty, while the coordinator's URL is reported all the same.
  Reply r = srv.Get("/api/v1/account?refresh=true");
  EXPECT_EQ(r.body,
            "{\"configured\":false,\"reachable\":false,\"linked\":false,\"email\":\"\","
            "\"coordinatorUrl\":\"https://coordinator.test\"}\n");
}

}  // namespace
}  // namespace tavik::api::testing
