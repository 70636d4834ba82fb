// Sign-in and sessions: the session answer, the browser-approved device
// login, password sign-in, the offline unlock, sign-up, password reset,
// sign-out and the account view.
#include <cmath>

#include "api/internal.h"
#include "base/timefmt.h"
#include "coordclient/coordclient.h"
#include "core/agent.h"

namespace tavik::api {
namespace {

// These limits count bytes, not characters: a letter such as "é" takes two in UTF-8.
constexpr size_t kMaxPasswordBytes = 200;
constexpr size_t kMaxLoginIDBytes = 100;
constexpr size_t kMaxPassphraseBytes = 1024;

// The answer for a signed-in client. It carries the CSRF token, which the client must send back in
// X-CSRF-Token on requests that change state.
Json sessionInfo(const State& s, const std::string& csrf, Time expires) {
  return Json{{"authenticated", true},
              {"csrfToken", csrf},
              {"expiresAt", FormatRFC3339(expires)},
              {"platform", s.platform}};
}

// Starts a session after a successful sign-in: the cookie is set and the
// session answer returned; on failure the error is answered and nullopt given.
std::optional<Json> startSession(State& s, Request& r, Writer& w) {
  const Context& ctx = r.Ctx();
  // Expired sessions are cleared at each sign-in. A failure here is only logged, since it does not
  // stop the new session.
  auto removed = s.d.store->DeleteExpiredSessions(ctx);
  if (!removed) {
    s.d.log.Warn("cleanup expired sessions", {{"err", removed.error()}});
  } else if (*removed > 0) {
    s.d.log.Debug("removed expired sessions", {{"count", *removed}});
  }
  auto token = auth::NewToken();
  if (!token) {
    internalError(s, w, "session token", token.error());
    return std::nullopt;
  }
  auto csrf = auth::NewToken();
  if (!csrf) {
    internalError(s, w, "csrf token", csrf.error());
    return std::nullopt;
  }
  // The store gets only the token's hash; the token itself leaves in the cookie. findSession
  // hashes the cookie again to find the row.
  Sha256Digest hash = Sha256(*token);
  auto sess = s.d.store->CreateSession(ctx, hash, *csrf, s.d.sessionTTL.Std());
  if (!sess) {
    internalError(s, w, "create session", sess.error());
    return std::nullopt;
  }
  // The cookie lasts as long as the stored session: the default of 720 hours gives
  // Max-Age=2592000.
  int64_t maxAge = std::chrono::duration_cast<std::chrono::seconds>(s.d.sessionTTL.Std()).count();
  // HttpOnly hides the token from scripts, and SameSite=Strict keeps the browser from sending it
  // with requests started by other sites.
  w.Headers().Add("Set-Cookie", fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict",
                                            kSessionCookie, *token, maxAge));
  return sessionInfo(s, sess->csrfToken, sess->expiresAt);
}

void tooManyAttempts(Writer& w, Duration wait) {
  // Rounds up to whole seconds, so a client does not return too early: 1.2 s becomes 2.199999999 s
  // and is cut to 2. A wait of zero still gives 1.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait + std::chrono::nanoseconds(999'999'999));
  w.Headers().Set("Retry-After", std::to_string(std::max<int64_t>(secs.count(), 1)));
  writeError(w, 429, "too_many_attempts", "too many failed attempts");
}

// The failed attempt: counted, logged and recorded for the history.
void failedAttempt(State& s, const Request& r, std::string_view logText) {
  // Counted first, so a history that cannot be written does not spare the attempt. That failure is
  // logged and the caller still answers 401.
  s.d.throttle->Failure();
  s.d.log.Warn(logText);
  if (auto st = s.d.events->Record(r.Ctx(), store::Severity::kWarning, "security", "login_failed"); !st) {
    s.d.log.Error("record event", {{"err", st.error()}});
  }
}

// True means the 503 has already been sent and the caller must return without writing.
bool noLogin(State& s, Writer& w) {
  if (s.d.login) return false;
  writeError(w, 503, "unavailable", "login not available");
  return true;
}

// The credentials of a body: 1 to 254 bytes of e-mail, at most 200 of
// password (required unless `passwordOptional`).
std::optional<credentials> readCredentials(State& s, Request& r, Writer& w, bool passwordOptional) {
  // A nullopt from here means the answer has already been written, either 503 or 400.
  if (noLogin(s, w)) return std::nullopt;
  auto c = decodeJSON<credentials>(r);
  if (!c || c->email.empty() || c->email.size() > kMaxEmailBytes || c->password.size() > kMaxPasswordBytes ||
      (!passwordOptional && c->password.empty())) {
    badBody(w);
    return std::nullopt;
  }
  return *c;
}

}  // namespace

// Known errors get the fixed texts of the table rather than their own messages. Other errors that
// the coordinator answered become 502, an operation that is not built goes to agentError, and the
// rest is logged and answered as a plain 500.
void loginError(State& s, Writer& w, std::string_view what, const Error& err) {
  struct Row {
    const Error& err;
    int status;
    std::string_view code, message;
  };
  static const Row table[] = {
      {core::ErrNoCoordinator, 409, "no_coordinator", "no coordinator configured"},
      {core::ErrTooManyLogins, 429, "too_many_attempts", "too many open logins"},
      {core::ErrUnknownLogin, 404, "login_expired", "unknown or expired login"},
      {core::ErrNotLinked, 409, "not_linked", "device is not linked to an account yet"},
      {core::ErrEmailNotConfirmed, 403, "email_not_confirmed", "e-mail address is not confirmed yet"},
      {core::ErrOtherAccount, 409, "other_account", "device belongs to another account"},
      {core::ErrWeakPassword, 422, "weak_password", "password is too weak"},
      {core::ErrInvalidEmail, 422, "invalid_email", "invalid e-mail address"},
      {core::ErrTooManyAttempts, 429, "too_many_logins", "too many attempts, try again later"},
      {core::ErrAccountLoginRequired, 409, "account_login_required", "log in with your account"},
      {coordclient::ErrUnreachable, 502, "coordinator_unreachable", "coordinator not reachable"},
  };
  for (const Row& row : table) {
    if (err.Is(row.err)) return writeError(w, row.status, row.code, row.message);
  }
  if (err.As<coordclient::APIError>())
    return writeError(w, 502, "coordinator_unreachable", "coordinator not reachable");
  // An operation this build lacks says so instead of hiding behind "internal".
  if (err.Is(core::ErrNotBuilt)) return agentError(s, w, what, err);
  internalError(s, w, what, err);
}

void handleSession(State& s, Request& r, Writer& w) {
  auto sv = findSession(s, r);
  // Being signed out is an ordinary answer with status 200, so the interface can ask before it has
  // a session.
  if (!sv) return writeJSON(w, 200, Json{{"authenticated", false}, {"platform", s.platform}});
  writeJSON(w, 200, sessionInfo(s, sv->session.csrfToken, sv->session.expiresAt));
}

void handleAccountLogin(State& s, Request& r, Writer& w) {
  if (noLogin(s, w)) return;
  auto st = s.d.login->StartLogin(r.Ctx());
  if (!st) return loginError(s, w, "start login", st.error());
  writeJSON(w, 201,
            Json{{"loginId", st->loginID},
                 {"code", st->code},
                 {"url", st->url},
                 {"expiresAt", FormatRFC3339(st->expiresAt)},
                 {"needsCode", st->needsCode}});
}

void handleAccountLoginPoll(State& s, Request& r, Writer& w) {
  if (noLogin(s, w)) return;
  auto req = decodeJSON<pollRequest>(r);
  if (!req || req->loginId.empty() || req->loginId.size() > kMaxLoginIDBytes) return badBody(w);
  auto poll = s.d.login->PollLogin(r.Ctx(), req->loginId);
  if (!poll) return loginError(s, w, "poll login", poll.error());
  // Only "approved" starts a session; other states go back as they are, for the client to poll
  // again or stop.
  if (poll->status != "approved") return writeJSON(w, 200, Json{{"status", poll->status}});
  auto info = startSession(s, r, w);
  // startSession has already answered the error.
  if (!info) return;
  writeJSON(w, 200, Json{{"status", "approved"}, {"session", *info}});
}

void handlePasswordLogin(State& s, Request& r, Writer& w) {
  // Asked before the body is read, so a blocked client gets 429 whatever it sent. The throttle
  // belongs to the server, not to a client or an account, and handleUnlock shares it.
  if (auto d = s.d.throttle->Allow(); !d.allowed) return tooManyAttempts(w, d.wait);
  auto c = readCredentials(s, r, w, false);
  if (!c) return;
  auto st = s.d.login->PasswordLogin(r.Ctx(), c->email, c->password);
  if (!st) {
    // Only wrong credentials count as a failed attempt. An unreachable coordinator or an
    // unconfirmed address goes to loginError and leaves the throttle alone.
    if (st.error().Is(core::ErrWrongLogin)) {
      failedAttempt(s, r, "failed sign-in attempt");
      return writeError(w, 401, "wrong_login", "e-mail address or password is wrong");
    }
    return loginError(s, w, "password login", st.error());
  }
  s.d.throttle->Success();
  if (auto info = startSession(s, r, w)) writeJSON(w, 200, *info);
}

void handleUnlock(State& s, Request& r, Writer& w) {
  if (noLogin(s, w)) return;
  if (auto d = s.d.throttle->Allow(); !d.allowed) return tooManyAttempts(w, d.wait);
  auto req = decodeJSON<unlockRequest>(r);
  // Only the upper limit is checked here; an empty passphrase goes on to Unlock.
  if (!req || req->passphrase.size() > kMaxPassphraseBytes) return badBody(w);
  auto st = s.d.login->Unlock(r.Ctx(), req->passphrase);
  if (!st) {
    // As with the password, only a wrong passphrase counts against the shared throttle.
    if (st.error().Is(core::ErrWrongPassphrase)) {
      failedAttempt(s, r, "failed offline unlock attempt");
      return writeError(w, 401, "invalid_credentials", "wrong passphrase");
    }
    return loginError(s, w, "unlock", st.error());
  }
  s.d.throttle->Success();
  if (auto info = startSession(s, r, w)) writeJSON(w, 200, *info);
}

void handleSignUp(State& s, Request& r, Writer& w) {
  auto c = readCredentials(s, r, w, false);
  if (!c) return;
  if (auto st = s.d.login->SignUp(r.Ctx(), c->email, c->password); !st) {
    return loginError(s, w, "sign up", st.error());
  }
  // Signing up starts no session: the client gets 202 without a body and has to sign in
  // separately.
  w.WriteHeader(202);
}

void handleForgotPassword(State& s, Request& r, Writer& w) {
  // The password may be empty here and is not used, but one over 200 bytes is still refused.
  auto c = readCredentials(s, r, w, true);
  if (!c) return;
  if (auto st = s.d.login->ForgotPassword(r.Ctx(), c->email); !st) {
    return loginError(s, w, "forgot password", st.error());
  }
  w.WriteHeader(202);
}

void handleLogout(State& s, Request& r, Writer& w) {
  // The stored session goes first. If that fails, the cookie is left in place and the client can
  // try again.
  if (auto st = s.d.store->DeleteSession(r.Ctx(), sessionOf(r).tokenHash); !st) {
    return internalError(s, w, "delete session", st.error());
  }
  // Name and path must match the cookie set by startSession, or the browser would keep the old
  // one; Max-Age=0 makes it drop the cookie at once.
  w.Headers().Add("Set-Cookie",
                  fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict", kSessionCookie));
  w.WriteHeader(204);
}

void handleAccount(State& s, Request& r, Writer& w) {
  // Only the exact value "true" asks for a refresh. An unreachable coordinator is reported in the
  // body's "reachable" member, with status 200.
  core::AccountState a = agentOf(s).Account(r.Ctx(), r.Query("refresh") == "true");
  writeJSON(w, 200,
            Json{{"configured", a.configured},
                 {"reachable", a.reachable},
                 {"linked", a.linked},
                 {"email", a.email},
                 {"coordinatorUrl", s.d.coordinatorURL}});
}

}  // namespace tavik::api
