/*
 * Joins the two sides of the folder choice: PickWith starts the helper process, and RunHelper is
 * what that process runs. One JSON object passes between them, written by EncodeResult and read by
 * DecodeResult. PickWith runs the helper as a plain child when this process has a desktop, else as
 * the user of the first session whose account can be read, and turns its output, its exit status
 * or the context's end into a path or an error.
 */
#include "picker/picker.h"

#include <nlohmann/json.hpp>

namespace tavik::picker {

const Error ErrDialogUnavailable = Error::Sentinel("native folder dialog not available");

std::string EncodeResult(const Result& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!r.path.empty()) j["path"] = r.path;
  if (r.canceled) j["canceled"] = true;
  if (!r.error.empty()) j["error"] = r.error;
  // Gives one line without indentation. The replace handler puts U+FFFD in place of bytes that are
  // not UTF-8, where dump would otherwise throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Unknown members are ignored and null counts as absent, but a known member of the wrong type is
// an error. "{}" decodes to an empty Result. The parser is told not to throw, so bad input shows
// up as a discarded value.
tavik::Result<Result> DecodeResult(std::string_view bytes) {
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded()) return Fail("not a JSON value");
  if (!j.is_object()) return Fail("not a JSON object");
  Result r;
  auto text = [&](const char* key, std::string& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Fail(Errorf("member {} is not a text", key));
    out = it->get<std::string>();
    return Ok();
  };
  TAVIK_TRY(text("path", r.path));
  TAVIK_TRY(text("error", r.error));
  if (auto it = j.find("canceled"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail("member canceled is not a boolean");
    r.canceled = it->get<bool>();
  }
  return r;
}

std::string RunHelper(std::string_view title, std::string_view initial) {
  auto c = ShowDialog(title, initial);
  // A failure travels as JSON too, so the parent can show its text instead of a bare exit status.
  if (!c) return EncodeResult({.error = c.error().Message()});
  if (!c->chosen) return EncodeResult({.canceled = true});
  return EncodeResult({.path = c->path});
}

tavik::Result<std::string> PickWith(const Context& ctx, std::string_view title, std::string_view initial,
                                    const Platform& p) {
  TAVIK_ASSIGN_WRAP(std::string exe, p.executable(), "locate executable");
  // The same Launch serves both branches; with env and as left unset it describes a plain child.
  Launch l{.argv = {exe, "pick-folder", "--title", std::string(title), "--initial", std::string(initial)}};
  tavik::Result<Exit> out;
  if (p.ownDesktop()) {
    out = p.run(ctx, l);
    // When the context has ended, the error of the run is passed over here and the context's cause
    // is returned further down.
    if (!out && !ctx.Done()) return Fail(Wrap(out.error(), "folder dialog helper"));
  } else {
    auto sessions = p.sessions();
    if (!sessions) {
      return Fail(
          Error::Wrapped(fmt::format("{}: no user logged in ({})", ErrDialogUnavailable, sessions.error()),
                         ErrDialogUnavailable));
    }
    if (sessions->empty()) return Fail(ErrDialogUnavailable);
    std::optional<Error> last;
    // A session whose account cannot be read is passed over, and the first that can be read is
    // used. If none can, the list was not empty, so last holds the final error.
    for (const Session& s : *sessions) {
      auto u = p.user(s);
      if (!u) {
        last = u.error();
        continue;
      }
      l.env = u->env;
      l.as = std::move(*u);
      break;
    }
    if (!l.as) {
      return Fail(Error::Wrapped(fmt::format("{}: no user logged in ({})", ErrDialogUnavailable, *last),
                                 ErrDialogUnavailable));
    }
    out = p.run(ctx, l);
    if (!out && !ctx.Done()) return Fail(Wrap(out.error(), "start helper in user session"));
  }
  // Has to come before out is read: after a cancelled run out may hold an error and no Exit.
  if (ctx.Done()) return Fail(ctx.Cause());
  // The output counts before the exit status: a readable object is used whatever the status was,
  // and a nonzero status explains output that cannot be read.
  auto r = DecodeResult(out->out);
  if (!r) {
    if (out->code != 0) return Fail(Errorf("folder dialog helper: exit status {}", out->code));
    return Fail(
        Error::Wrapped(fmt::format("folder dialog: invalid helper output: {}", r.error()), r.error()));
  }
  if (!r->error.empty()) return Fail(Errorf("folder dialog: {}", r->error));
  // A cancelled Result has no path, so this returns "" for it.
  return r->path;
}

tavik::Result<std::string> Pick(const Context& ctx, std::string_view title, std::string_view initial) {
  // Built once, on the first call, and shared by all later ones.
  static const Platform p = SystemPlatform();
  return PickWith(ctx, title, initial, p);
}

}  // namespace tavik::picker
