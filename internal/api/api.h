// The local web API: JSON under /api/v1/ on the loopback address of the
// configuration. The server is a handler for the HTTP layer; the agent
// assembly serves it on its listener.
//
//   TAVIK_ASSIGN(auto srv, api::New({.store = db, .events = events, .log = log, .version = "v0.9.0"}));
// The server must outlive every copy of its Handler().
//   http::Server http(srv->Handler(), {...});
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "core/events.h"
#include "http/http.h"
#include "store/store.h"

namespace tavik::api {

// What the server needs from the assembly.
struct Deps {
  std::shared_ptr<store::Store> store;   // required
  std::shared_ptr<core::Events> events;  // required
  config::Health health;
  config::Duration sessionTTL;  // 0: 30 days
  std::string listen;           // host:port of the listener
  Logger log;
  std::string version;  // reported by the health route
  std::string coordinatorURL;
};

class Server {
 public:
  // The request handler (the routes behind their guards).
  const http::Handler& Handler() const { return handler_; }
  void ServeHTTP(http::Request& r, http::ResponseWriter& w) const { handler_(r, w); }
  const Deps& deps() const { return d_; }

 private:
  friend Result<std::shared_ptr<Server>> New(Deps d);
  void handleHealth(http::Request& r, http::ResponseWriter& w) const;

  Deps d_;
  http::Handler handler_;
};

// "api: Store, Events and Log are required" when one is missing.
Result<std::shared_ptr<Server>> New(Deps d);

// JSON answers: Content-Type "application/json; charset=utf-8", the status,
// the value and a line feed.
void writeJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& v);
// The error body {"error":{"code":...,"message":...}}.
void writeError(http::ResponseWriter& w, int status, std::string_view code, std::string_view message);

}  // namespace tavik::api
