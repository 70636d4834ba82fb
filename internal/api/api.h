// The local web API and the web interface's files, served on the loopback
// address of the configuration: JSON under /api/v1/, the single-page
// application everywhere else.
//
//   TAVIK_ASSIGN(auto srv, api::New({.store = db, .events = events, .listen = "127.0.0.1:7420",
//                                    .log = log, .version = "v0.9.0", .agent = agent, .login = login}));
//   http::Server http(srv->Handler(), {...});
//   http.RegisterOnShutdown([srv] { srv->EndStreams(); });
//
// Every request passes, in this order: security headers, the Host check (a
// page of another site that rebinds its name to 127.0.0.1 is refused), the
// cross-origin check, routing, then the route's own guards (session with
// CSRF header, JSON body, agent present) and its handler. Sessions live in
// the database; the server itself keeps only the folder-dialog lock and the
// open event streams.
//
// Files by job: server.cpp (construction, route table, guards, errors),
// ui.cpp (interface files), decode.cpp (request bodies), session.cpp (sign-in
// and sessions), buddies.cpp (device, buddies, pairing, invitations),
// backup.cpp (sources, schedule, hosting, passphrase, runs, snapshots,
// restore), status.cpp (health, status, events and their stream), fs.cpp and
// fs_linux.cpp (folder dialog and folder listing).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/auth/auth.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "core/events.h"
#include "http/http.h"
#include "store/store.h"
#include "web/web.h"

namespace tavik::core {
class Agent;
}

namespace tavik::api {

// A device login that the user approves in a browser.
struct LoginStart {
  std::string loginID;
  std::string code;
  std::string url;
  Time expiresAt{};
  bool needsCode = false;
};

// The sign-in operations of the agent's coordinator account.
class AccountLogin {
 public:
  virtual ~AccountLogin() = default;
  virtual Result<LoginStart> StartLogin(const Context& ctx) = 0;
  struct Poll {
    std::string status;  // "pending", "approved", "denied", ...
    std::string email;   // set when approved
  };
  virtual Result<Poll> PollLogin(const Context& ctx, std::string_view loginID) = 0;
  virtual Status PasswordLogin(const Context& ctx, std::string_view email, std::string_view password) = 0;
  virtual Status SignUp(const Context& ctx, std::string_view email, std::string_view password) = 0;
  virtual Status ForgotPassword(const Context& ctx, std::string_view email) = 0;
  // Offline sign-in with the backup passphrase.
  virtual Status Unlock(const Context& ctx, std::string_view passphrase) = 0;
};

// The sign-in of a running agent: its coordinator account operations.
std::shared_ptr<AccountLogin> AgentLogin(std::shared_ptr<core::Agent> agent);

// The folder dialog: the chosen folder, "" when cancelled.
using PickFunc =
    std::function<Result<std::string>(const Context&, std::string_view title, std::string_view initial)>;

// Where the folder browser starts (replaceable in tests).
struct FolderRoots {
  std::function<std::vector<std::pair<std::string, std::string>>()> roots;      // (name, path)
  std::function<std::vector<std::pair<std::string, std::string>>()> shortcuts;  // (name, path)
};

// What the server needs from the assembly.
struct Deps {
  std::shared_ptr<store::Store> store;   // required
  std::shared_ptr<core::Events> events;  // required
  config::Health health;
  config::Duration sessionTTL;        // 0: 30 days
  std::string listen;                 // host:port of the listener: decides the Host values accepted
  std::shared_ptr<const web::FS> ui;  // the built interface; null: the fallback page
  Logger log;
  std::string version;                 // reported by the health and status routes
  std::shared_ptr<core::Agent> agent;  // null: routes that need it answer 503
  std::string coordinatorURL;
  std::shared_ptr<AccountLogin> login;           // null: sign-in answers 503
  std::shared_ptr<Clock> now;                    // null: the system clock
  std::shared_ptr<auth::Throttle> throttle;      // null: 5 failures in 60 s
  std::chrono::nanoseconds heartbeatInterval{};  // event stream heartbeats; 0: 25 s
  // Replaceable platform parts (null: the system's).
  PickFunc pick;
  FolderRoots folders;
  std::string platform;  // reported with the session; "": this system's ("linux")
};

class Server {
 public:
  ~Server();
  // The request handler (routes behind their guards). Holds the server's
  // state by shared ownership.
  const http::Handler& Handler() const { return handler_; }
  void ServeHTTP(http::Request& r, http::ResponseWriter& w) const { handler_(r, w); }
  // Ends every open event stream (the HTTP server's shutdown hook).
  void EndStreams();

  struct State;

 private:
  friend Result<std::shared_ptr<Server>> New(Deps d);
  Server() = default;
  std::shared_ptr<State> s_;
  http::Handler handler_;
};

// "api: Store, Events and Log are required"; "api: invalid listen address".
Result<std::shared_ptr<Server>> New(Deps d);

// The Host header values accepted for a listen address: "localhost:<port>"
// always, and the host itself with the port (in brackets when it has a
// colon); for "localhost" also 127.0.0.1 and [::1].
Result<std::vector<std::string>> allowedHosts(std::string_view listen);

// The body of the page served when no interface is built in.
extern const std::string_view kFallbackPage;

}  // namespace tavik::api
