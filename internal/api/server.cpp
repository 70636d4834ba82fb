#include "api/api.h"

namespace tavik::api {

using namespace std::chrono_literals;

void writeJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& v) {
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  // A client that went away gets no answer; there is no one else to tell.
  w.Write(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").IgnoreError();
}

void writeError(http::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  writeJSON(w, status, {{"error", {{"code", code}, {"message", message}}}});
}

Result<std::shared_ptr<Server>> New(Deps d) {
  if (!d.store || !d.events) return Fail("api: Store, Events and Log are required");
  if (d.sessionTTL.Nanoseconds() == 0) d.sessionTTL = config::Duration(720h);
  auto s = std::shared_ptr<Server>(new Server());
  s->d_ = std::move(d);
  http::Router router;
  const Server* self = s.get();
  TAVIK_TRY(router.Handle("GET /api/v1/health",
                          [self](http::Request& r, http::ResponseWriter& w) { self->handleHealth(r, w); }));
  TAVIK_TRY(router.Handle("/api/", [](http::Request&, http::ResponseWriter& w) {
    writeError(w, 404, "not_found", "unknown API endpoint");
  }));
  s->handler_ = router;
  return s;
}

void Server::handleHealth(http::Request&, http::ResponseWriter& w) const {
  writeJSON(w, 200, {{"ok", true}, {"version", d_.version}});
}

}  // namespace tavik::api
