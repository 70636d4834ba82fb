/*
 * Builds the HTTP handler of the local server and the pieces its routes share: JSON answers, error
 * translation, session lookup and the request guards. New fills in defaults, moves the
 * dependencies into one State and registers each route wrapped by guarded. A request passes
 * securityHeaders, checkHost and crossOrigin, then the router, then the route's guards, and only
 * then its handler. Each layer either answers the request itself or calls the next one. The State
 * is shared by these closures and the Server, and EndStreams cancels its open event streams at
 * shutdown.
 */
#include <algorithm>

#include "api/internal.h"
#include "base/format.h"
#include "base/hostport.h"
#include "base/timefmt.h"
#include "core/agent.h"
#include "engine/engine.h"
#include "picker/picker.h"

namespace tavik::api {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Answers

void writeJSON(Writer& w, int status, const Json& v) {
  // Headers are set before the status, and the status before the body. The replace handler turns
  // invalid UTF-8, such as bytes from a file name, into U+FFFD; with the library's default the
  // dump would throw.
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  // A client that went away gets no answer; there is no one else to tell.
  w.Write(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").IgnoreError();
}

void writeError(Writer& w, int status, std::string_view code, std::string_view message) {
  writeJSON(w, status, Json{{"error", {{"code", code}, {"message", message}}}});
}

void badBody(Writer& w) { writeError(w, 400, "bad_request", "invalid JSON body"); }

// The cause goes to the log only. The client gets a fixed text, in contrast to agentError, which
// passes the error's own message on.
void internalError(State& s, Writer& w, std::string_view what, const Error& err) {
  s.d.log.Error("api: " + std::string(what), {{"err", err}});
  writeError(w, 500, "internal", "internal error");
}

// Tries the known errors first, then the wording of the message, and last answers 500
// operation_failed. Except for the unreachable buddy, the client sees the error's own message, so
// those messages are part of what users read.
void agentError(State& s, Writer& w, std::string_view what, const Error& err) {
  struct Row {
    // A reference, not a copy: the table is static, so the errors listed in it must live as long
    // as the program.
    const Error& err;
    int status;
    std::string_view code;
  };
  static const Row table[] = {
      {core::ErrBusy, 409, "busy"},
      {core::ErrPassphraseSet, 409, "passphrase_set"},
      {core::ErrPassphraseTooShort, 422, "passphrase_too_short"},
      {core::ErrInvalidDeviceCode, 422, "invalid_code"},
      {core::ErrOwnCode, 422, "own_device"},
      {core::ErrInvalidAddress, 422, "invalid_address"},
      {core::ErrInvalidName, 422, "invalid_name"},
      {core::ErrInvalidQuota, 422, "invalid_quota"},
      {store::ErrDuplicate, 409, "buddy_exists"},
      {store::ErrNotFound, 404, "not_found"},
      {engine::ErrNotFound, 404, "not_found"},
      {engine::ErrNoPassphrase, 409, "no_passphrase"},
      {engine::ErrPassphraseMismatch, 409, "wrong_passphrase"},
  };
  for (const Row& row : table) {
    if (err.Is(row.err)) return writeError(w, row.status, row.code, err.Message());
  }
  const std::string& text = err.Message();
  // These cases are recognised by text alone. Rewording either phrase where the error is made
  // would turn this 502 into the 500 below.
  if (text.find("not reachable") != std::string::npos || text.find("buddy answered") != std::string::npos) {
    return writeError(w, 502, "buddy_unreachable", "buddy not reachable");
  }
  s.d.log.Warn("api: " + std::string(what), {{"err", err}});
  writeError(w, 500, "operation_failed", text);
}

Json timeOrNull(const std::optional<Time>& t) {
  if (!t) return nullptr;
  return FormatRFC3339(*t);
}

// ---------------------------------------------------------------------------
// Sessions of requests

namespace {

// Refuses control bytes, the double quote, the semicolon, the backslash, DEL and everything from
// 0x80 up; space and comma pass. The argument is unsigned so that high bytes do not arrive as
// negative numbers.
bool cookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// The value of the first cookie named `name` in the request's Cookie
// headers, as browsers send them ("a=1; b=2"); nullopt when there is none.
std::optional<std::string> cookie(const Request& r, std::string_view name) {
  // A request may carry more than one Cookie line, so all are searched in order.
  for (const std::string& line : r.Headers().Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      // For "a=1; tavik_session=x" the first round takes "a=1" and leaves " tavik_session=x";
      // trimming then removes the space before the name is compared. Without a further semicolon,
      // rest becomes empty and the loop ends.
      size_t semi = rest.find(';');
      std::string_view part = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      // One pair of surrounding quotes is dropped. The length check keeps a lone quote from
      // counting as both ends; it then fails the byte check.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      // A value with a forbidden byte is passed over and the search goes on, so a later cookie of
      // the same name can still be used.
      if (!std::all_of(v.begin(), v.end(),
                       [](char c) { return cookieValueByte(static_cast<unsigned char>(c)); })) {
        continue;
      }
      return std::string(v);
    }
  }
  return std::nullopt;
}

}  // namespace

// A missing, empty or overlong cookie gives ErrNotFound without asking the store. The store is
// searched by the SHA-256 of the cookie's value, matching how startSession saves it. Other store
// errors pass through, so callers can tell a failed lookup from no session.
Result<SessionValue> findSession(State& s, const Request& r) {
  auto value = cookie(r, kSessionCookie);
  if (!value || value->empty() || value->size() > kMaxCookieChars) return Fail(store::ErrNotFound);
  SessionValue sv;
  sv.tokenHash = Sha256(*value);
  TAVIK_ASSIGN(sv.session, s.d.store->SessionByHash(r.Ctx(), sv.tokenHash));
  return sv;
}

// Reads what guarded put into the request's context. On a route without the auth guard it gives a
// shared empty session instead of failing, so handlers that need a real one must be registered
// with auth.
const SessionValue& sessionOf(const Request& r) {
  const SessionValue* v = r.Ctx().Value<SessionValue>();
  static const SessionValue none;
  return v ? *v : none;
}

// Dereferences without a check, so a route that calls this must have the agent guard.
core::Agent& agentOf(State& s) { return *s.d.agent; }

// ---------------------------------------------------------------------------
// Guards

namespace {

bool safeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// What a route demands before its handler runs: a session, a JSON content type, a configured
// agent. Everything is off unless set.
struct Guards {
  bool auth = false, json = false, agent = false;
};

// Wraps a handler with its checks in a fixed order: session, CSRF token, content type, agent. The
// first failure answers and stops, so a client that is not signed in gets 401 and learns nothing
// about the agent. The closure shares ownership of the State.
http::Handler guarded(std::shared_ptr<State> s, Guards g, Route h) {
  return [s = std::move(s), g, h](Request& r, Writer& w) {
    if (g.auth) {
      auto sv = findSession(*s, r);
      if (!sv) {
        // Only a missing session asks for a login. A failing store answers 500.
        if (sv.error().Is(store::ErrNotFound)) return writeError(w, 401, "unauthenticated", "login required");
        return internalError(*s, w, "session lookup", sv.error());
      }
      // Methods that change state also need the session's CSRF token in the X-CSRF-Token header;
      // the cookie alone is not enough.
      if (!safeMethod(r.Method()) && !auth::TokensEqual(r.HeaderValue(kCSRFHeader), sv->session.csrfToken)) {
        return writeError(w, 403, "csrf", "missing or invalid CSRF token");
      }
      // The session moves into the context here, so sv must not be used after this line.
      r.SetCtx(WithValue(r.Ctx(), std::move(*sv)));
    }
    if (g.json) {
      // A media type: type "/" subtype, then parameters after ";".
      std::string ct = AsciiLower(TrimSpace(r.HeaderValue("Content-Type")));
      // "Application/JSON; charset=utf-8" is lower-cased, cut at the semicolon and accepted. mt is
      // a view into ct, so ct has to stay alive for the comparison.
      std::string_view mt = TrimSpace(std::string_view(ct).substr(0, ct.find(';')));
      if (mt != "application/json") {
        return writeError(w, 415, "unsupported_media_type", "expected application/json");
      }
    }
    if (g.agent && !s->d.agent) return writeError(w, 503, "unavailable", "backup functions not available");
    h(*s, r, w);
  };
}

// Answers every request with the headers that keep other sites from framing,
// sniffing or embedding the answers.
http::Handler securityHeaders(http::Handler next) {
  return [next = std::move(next)](Request& r, Writer& w) {
    // Set before the next handler runs, so refusals from the inner layers carry these headers too.
    http::Header& h = w.Headers();
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Referrer-Policy", "no-referrer");
    h.Set("X-Frame-Options", "DENY");
    h.Set("Cross-Origin-Opener-Policy", "same-origin");
    h.Set("Cross-Origin-Resource-Policy", "same-origin");
    // API answers are data, so their policy lets them load nothing and they are not cached. The
    // interface's pages must load their own scripts and styles, so their policy leaves out
    // default-src.
    if (r.Path().starts_with("/api/")) {
      h.Set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
      h.Set("Cache-Control", "no-store");
    } else {
      h.Set("Content-Security-Policy",
            "frame-ancestors 'none'; base-uri 'none'; object-src 'none'; form-action 'self'");
    }
    next(r, w);
  };
}

// Only the Host names of the listen address: a page whose own name was made
// to point at 127.0.0.1 sends its own name and is refused.
http::Handler checkHost(std::shared_ptr<State> s, http::Handler next) {
  return [s = std::move(s), next = std::move(next)](Request& r, Writer& w) {
    // Names are compared in lower case and with their port, the form allowedHosts produces.
    if (!s->hosts.contains(AsciiLower(r.Host())))
      return writeError(w, 421, "invalid_host", "invalid Host header");
    next(r, w);
  };
}

// The host (with port) of an origin such as "http://localhost:7420"; "" when
// it does not parse.
std::string originHost(std::string_view origin) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return "";
  std::string_view rest = origin.substr(scheme + 3);
  size_t end = rest.find_first_of("/?#");
  rest = rest.substr(0, end);
  // Anything up to the last "@" is user information, not part of the host.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest);
}

// State-changing requests only from this origin (by the browser's
// Sec-Fetch-Site, else by Origin).
http::Handler crossOrigin(http::Handler next) {
  return [next = std::move(next)](Request& r, Writer& w) {
    if (!safeMethod(r.Method())) {
      bool ok;
      // When the browser sends Sec-Fetch-Site, it decides alone and Origin is not looked at.
      // "none" marks a request the user started directly; "same-site" and "cross-site" are
      // refused.
      if (r.Headers().Has("Sec-Fetch-Site")) {
        std::string site = r.HeaderValue("Sec-Fetch-Site");
        ok = site == "same-origin" || site == "none";
      } else {
        std::string origin = r.HeaderValue("Origin");
        // Clients that send neither header, such as command-line tools, pass. The check for an
        // empty Host matters because an unparsable Origin gives "", which would otherwise equal an
        // empty Host.
        ok = origin.empty() || (originHost(origin) == r.Host() && !r.Host().empty());
      }
      if (!ok) return writeError(w, 403, "cross_origin", "cross-origin request rejected");
    }
    next(r, w);
  };
}

}  // namespace

Result<std::vector<std::string>> allowedHosts(std::string_view listen) {
  auto hp = SplitHostPort(listen);
  if (!hp) return Fail("api: invalid listen address");
  std::vector<std::string> out{"localhost:" + hp->port};
  std::string host = AsciiLower(hp->host);
  if (host == "localhost") {
    out.push_back("127.0.0.1:" + hp->port);
    out.push_back("[::1]:" + hp->port);
  } else {
    out.push_back(JoinHostPort(host, hp->port));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Construction

Server::~Server() = default;

void Server::EndStreams() {
  std::map<uint64_t, CancelFunc> open;
  {
    // The flag and the swap happen under one lock, so no stream can be registered between them.
    // The cancel functions run after the lock is released, so one that leads to code taking
    // streamsMu cannot deadlock. A second call finds an empty map.
    std::lock_guard lock(s_->streamsMu);
    s_->streamsEnded = true;
    open.swap(s_->streams);
  }
  for (auto& [id, cancel] : open) cancel();
}

// Only the store and the event log are required here. Without an agent the guarded routes answer
// 503, and without an interface the fallback handler serves "/". An invalid listen address or a
// refused route pattern fails the construction.
Result<std::shared_ptr<Server>> New(Deps d) {
  if (!d.store || !d.events) return Fail("api: Store, Events and Log are required");
  if (d.sessionTTL.Nanoseconds() <= 0) d.sessionTTL = config::Duration(720h);
  if (!d.now) d.now = SystemClock::Shared();
  // Comes after the clock's default because the throttle is built with that clock.
  if (!d.throttle) d.throttle = std::make_shared<auth::Throttle>(5, 60s, d.now);
  if (d.heartbeatInterval <= std::chrono::nanoseconds::zero()) d.heartbeatInterval = 25s;
  TAVIK_ASSIGN(auto hosts, allowedHosts(d.listen));

  auto srv = std::shared_ptr<Server>(new Server());
  auto s = std::make_shared<State>();
  s->hosts.insert(hosts.begin(), hosts.end());
  s->pick = d.pick ? d.pick : PickFunc(picker::Pick);
  // The two folder functions are filled in separately, so a caller may replace one and keep the
  // system's other.
  if (!d.folders.roots || !d.folders.shortcuts) {
    FolderRoots sys = systemFolders();
    if (!d.folders.roots) d.folders.roots = sys.roots;
    if (!d.folders.shortcuts) d.folders.shortcuts = sys.shortcuts;
  }
  s->platform = d.platform.empty() ? "linux" : d.platform;
  // d is empty from here on; everything read from it must come before, and later code uses s->d.
  s->d = std::move(d);

  // J stands for a JSON body, A for a session and G for the agent. A route that reads a JSON body
  // should carry J.
  constexpr Guards none{}, J{.json = true}, A{.auth = true}, AJ{.auth = true, .json = true},
      AG{.auth = true, .agent = true}, AJG{.auth = true, .json = true, .agent = true};
  struct RouteRow {
    std::string_view pattern;
    Guards guards;
    Route handler;
  };
  const RouteRow routes[] = {
      {"GET /api/v1/health", none, handleHealth},
      {"GET /api/v1/auth/session", none, handleSession},
      {"POST /api/v1/auth/account-login", J, handleAccountLogin},
      {"POST /api/v1/auth/account-login/poll", J, handleAccountLoginPoll},
      {"POST /api/v1/auth/unlock", J, handleUnlock},
      {"POST /api/v1/auth/login", J, handlePasswordLogin},
      {"POST /api/v1/auth/signup", J, handleSignUp},
      {"POST /api/v1/auth/forgot", J, handleForgotPassword},
      {"POST /api/v1/auth/logout", A, handleLogout},
      {"GET /api/v1/status", A, handleStatus},
      {"GET /api/v1/events", A, handleEvents},
      {"GET /api/v1/fs/dirs", A, handleListDirs},
      {"POST /api/v1/fs/pick", AJ, handlePickFolder},
      {"GET /api/v1/device", AG, handleDevice},
      {"GET /api/v1/account", AG, handleAccount},
      {"POST /api/v1/invites", AJG, handleCreateInvite},
      {"GET /api/v1/invites", AG, handleOpenInvites},
      {"POST /api/v1/invites/{id}/accept", AJG, handleAcceptInvite},
      {"POST /api/v1/invites/{id}/decline", AG, handleDeclineInvite},
      {"GET /api/v1/internet-pairings", AG, handleInternetPairings},
      {"POST /api/v1/internet-pairings/{id}/{action}", AG, handlePairingAction},
      {"GET /api/v1/buddies", AG, handleBuddies},
      {"GET /api/v1/nearby", AG, handleNearby},
      {"GET /api/v1/pair-requests", AG, handlePairRequests},
      {"POST /api/v1/pair-requests/{id}/accept", AJG, handleAcceptRequest},
      {"POST /api/v1/pair-requests/{id}/decline", AG, handleDeclineRequest},
      {"POST /api/v1/buddies", AJG, handleAddBuddy},
      {"DELETE /api/v1/buddies/{id}", AG, handleRemoveBuddy},
      {"PUT /api/v1/buddies/{id}/quota", AJG, handleSetQuota},
      {"GET /api/v1/sources", AG, handleGetSources},
      {"PUT /api/v1/sources", AJG, handlePutSources},
      {"GET /api/v1/schedule", AG, handleGetSchedule},
      {"PUT /api/v1/schedule", AJG, handlePutSchedule},
      {"GET /api/v1/settings/hosting", AG, handleGetHosting},
      {"PUT /api/v1/settings/hosting", AJG, handlePutHosting},
      {"POST /api/v1/passphrase", AJG, handleSetPassphrase},
      {"GET /api/v1/passphrase/suggestion", AG, handleSuggestPassphrase},
      {"POST /api/v1/recovery-kit", AG, handleRecoveryKit},
      {"POST /api/v1/recovery-kit/confirm", AG, handleConfirmKit},
      {"POST /api/v1/runs/backup", AG, handleBackupNow},
      {"GET /api/v1/runs", AG, handleRuns},
      {"GET /api/v1/snapshots", AG, handleSnapshots},
      {"GET /api/v1/snapshots/{id}/browse", AG, handleBrowse},
      {"POST /api/v1/restore", AJG, handleRestore},
      {"GET /api/v1/shares", AG, handleShares},
      {"POST /api/v1/shares", AJG, handleCreateShare},
      {"POST /api/v1/shares/accept", AJG, handleAcceptShare},
      {"POST /api/v1/shares/sync", AG, handleSyncShares},
      {"PUT /api/v1/shares/{id}/quota", AJG, handleShareQuota},
      {"DELETE /api/v1/shares/{id}", AG, handleRemoveShare},
      {"POST /api/v1/shares/offers/{id}/decline", AG, handleDeclineShare},
      {"POST /api/v1/shares/{id}/members", AJG, handleAddShareMember},
      {"DELETE /api/v1/shares/{id}/members/{buddy}", AG, handleRemoveShareMember},
      {"POST /api/v1/shares/{id}/invites", AJG, handleGroupInvite},
      {"POST /api/v1/shares/{id}/invites/withdraw", AJG, handleWithdrawGroupInvite},
      {"GET /api/v1/shares/{id}/folders", AG, handleShareFolders},
      {"PUT /api/v1/shares/{id}/excludes", AJG, handleShareExcludes},
  };
  http::Router router;
  for (const RouteRow& row : routes)
    TAVIK_TRY(router.Handle(row.pattern, guarded(s, row.guards, row.handler)));
  // Unknown API paths get a JSON 404 instead of falling through to the interface at "/".
  TAVIK_TRY(router.Handle(
      "/api/", [](Request&, Writer& w) { writeError(w, 404, "not_found", "unknown API endpoint"); }));
  TAVIK_TRY(router.Handle("/", s->d.ui ? uiHandler(s->d.ui) : fallbackHandler()));

  srv->s_ = s;
  // The headers are outermost so that refusals carry them. The Host check comes before the origin
  // check, which compares Origin with that Host.
  srv->handler_ = securityHeaders(checkHost(s, crossOrigin(router)));
  return srv;
}

}  // namespace tavik::api
