// Backup sources and schedule, the hosting location, the backup passphrase
// and recovery kit, runs, snapshots, browsing and restore.
#include <filesystem>
#include <set>

#include "api/internal.h"
#include "base/format.h"
#include "base/path.h"
#include "core/agent.h"
#include "engine/engine.h"
#include "host/host.h"
#include "pairing/pairing.h"
#include "store/json.h"

namespace tavik::api {
namespace {

using namespace std::chrono_literals;

// The error texts in handlePutSources and handlePutSchedule spell out these two limits, so they
// have to change together. 10485760 is 10 * 1024 * 1024, which in KB per second gives the 10
// GiB/s.
constexpr size_t kMaxSources = 100;
constexpr int64_t kMaxBandwidthKBps = 10485760;  // 10 GiB/s
// Fifteen minutes: how old a session may be when it asks for the recovery kit.
constexpr auto kFreshSession = 900s;

Json sourcesView(const std::vector<store::Source>& sources) {
  Json list = Json::array();
  // The list starts as an array, so that no sources give [] and not null.
  for (const auto& src : sources) list.push_back(src);
  return Json{{"sources", list}};
}

// "HH:MM" with hours 00-23 and minutes 00-59.
bool validTime(std::string_view t) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (t.size() != 5 || t[2] != ':' || !digit(t[0]) || !digit(t[1]) || !digit(t[3]) || !digit(t[4]))
    return false;
  int h = (t[0] - '0') * 10 + (t[1] - '0');
  // Both minute characters are known to be digits here, so the tens digit alone decides: "23:59"
  // passes, "23:60" fails on '6' and "24:00" on the hour.
  return h <= 23 && t[3] <= '5';
}

void hostingView(State& s, Request& r, Writer& w, const std::string& location) {
  core::Agent& a = agentOf(s);
  a.RefreshHostUsage(r.Ctx());
  Json disk = nullptr;
  // Space that cannot be read does not fail the request: disk stays null and the answer is still
  // 200 with the location.
  if (auto space = a.HostingSpace(r.Ctx())) {
    disk = Json{{"freeBytes", space->freeBytes},
                {"totalBytes", space->totalBytes},
                {"usableBytes", space->usableBytes},
                {"promisedBytes", space->promisedBytes}};
  }
  writeJSON(w, 200, Json{{"location", location}, {"restartRequired", false}, {"disk", disk}});
}

// A trimmed, cleaned absolute path, or nullopt for a relative one.
std::optional<std::string> absolute(std::string_view p) {
  std::string_view t = TrimSpace(p);
  if (!IsAbsPath(t)) return std::nullopt;
  return CleanPath(t);
}

}  // namespace

void handleGetSources(State& s, Request& r, Writer& w) {
  auto sources = s.d.store->ListSources(r.Ctx());
  if (!sources) return internalError(s, w, "list sources", sources.error());
  writeJSON(w, 200, sourcesView(*sources));
}

// Checks and cleans the whole list before the store is touched, so one bad folder leaves the
// stored sources as they were. An empty list passes and is stored as such.
void handlePutSources(State& s, Request& r, Writer& w) {
  auto body = decodeJSON<sourcesBody>(r);
  if (!body) return badBody(w);
  // Counts the folders as sent, before duplicates are looked for: 100 pass, 101 are refused.
  if (body->sources.size() > kMaxSources)
    return writeError(w, 422, "too_many_sources", "at most 100 folders");
  std::vector<store::Source> clean;
  // Holds cleaned paths, so two spellings that clean to the same text count as one folder.
  std::set<std::string, std::less<>> seen;
  for (const store::Source& src : body->sources) {
    auto path = absolute(src.path);
    if (!path) return writeError(w, 422, "invalid_path", "folder must be an absolute path: " + src.path);
    // Linux file names are case-sensitive: only the same text is the same folder.
    if (!seen.insert(*path).second)
      return writeError(w, 422, "duplicate_path", "folder listed twice: " + *path);
    store::Source c{.path = *path};
    for (const std::string& e : src.excludes) {
      // Excludes are trimmed, and those left empty are dropped without an error.
      std::string_view t = TrimSpace(e);
      if (!t.empty()) c.excludes.emplace_back(t);
    }
    clean.push_back(std::move(c));
  }
  if (auto st = s.d.store->ReplaceSources(r.Ctx(), clean); !st) {
    return internalError(s, w, "replace sources", st.error());
  }
  // Answers with what the store now returns, not with the request's own list.
  handleGetSources(s, r, w);
}

void handleGetSchedule(State& s, Request& r, Writer& w) {
  auto sched = s.d.store->GetSchedule(r.Ctx());
  if (!sched) return internalError(s, w, "schedule", sched.error());
  writeJSON(w, 200, Json(*sched));
}

void handlePutSchedule(State& s, Request& r, Writer& w) {
  auto body = decodeJSON<scheduleBody>(r);
  // The body is tested first, as validTime reads from it. An unreadable body thus gets the
  // invalid_time answer too, unlike the bad-body answer of the other handlers here.
  if (!body || !validTime(body->time)) return writeError(w, 422, "invalid_time", "time must be HH:MM");
  if (body->bandwidthKBps < 0 || body->bandwidthKBps > kMaxBandwidthKBps) {
    return writeError(w, 422, "invalid_bandwidth", "bandwidth must be between 0 and 10 GiB/s");
  }
  store::Schedule sched{.time = body->time, .bandwidthKBps = body->bandwidthKBps};
  if (auto st = s.d.store->SetSchedule(r.Ctx(), sched); !st)
    return internalError(s, w, "set schedule", st.error());
  writeJSON(w, 200, Json(sched));
}

void handleGetHosting(State& s, Request& r, Writer& w) {
  // Until a location has been stored, the agent's data directory is reported.
  auto loc = s.d.store->SettingOr(r.Ctx(), core::kHostingLocation, agentOf(s).dataDir);
  if (!loc) return internalError(s, w, "hosting location", loc.error());
  hostingView(s, r, w, *loc);
}

void handlePutHosting(State& s, Request& r, Writer& w) {
  auto body = decodeJSON<hostingBody>(r);
  if (!body) return badBody(w);
  auto loc = absolute(body->location);
  if (!loc) return writeError(w, 422, "invalid_path", "location must be an absolute path");
  // A location in use is a conflict (409); other refusals by the agent count as a bad path (422).
  // Both pass on the agent's own message.
  if (auto st = agentOf(s).SetHostingLocation(r.Ctx(), *loc); !st) {
    if (st.error().Is(host::ErrLocationInUse))
      return writeError(w, 409, "hosting_in_use", st.error().Message());
    return writeError(w, 422, "invalid_path", st.error().Message());
  }
  hostingView(s, r, w, *loc);
}

void handleSetPassphrase(State& s, Request& r, Writer& w) {
  auto body = decodeJSON<passphraseBody>(r);
  if (!body) return badBody(w);
  if (auto st = agentOf(s).SetPassphrase(r.Ctx(), body->passphrase); !st) {
    return agentError(s, w, "set passphrase", st.error());
  }
  w.WriteHeader(204);
}

void handleSuggestPassphrase(State&, Request&, Writer& w) {
  // Headers must be set before writeJSON sends the response. The answer holds a passphrase, which
  // no cache may keep.
  w.Headers().Set("Cache-Control", "no-store");
  writeJSON(w, 200, Json{{"passphrase", pairing::SuggestPassphrase()}});
}

void handleRecoveryKit(State& s, Request& r, Writer& w) {
  // Measured from the session's creation, so using the session does not renew it. Exactly 900 s
  // still passes, anything longer has to log in again.
  if (s.now() - sessionOf(r).session.createdAt > kFreshSession) {
    return writeError(w, 403, "reauth_required", "log in again to see the recovery kit");
  }
  auto kit = agentOf(s).RecoveryKit(r.Ctx());
  if (!kit) return internalError(s, w, "recovery kit", kit.error());
  writeJSON(w, 200, Json(*kit));
}

void handleConfirmKit(State& s, Request& r, Writer& w) {
  core::Agent& a = agentOf(s);
  // There is nothing to confirm before a passphrase is stored, so this check comes ahead of the
  // agent call.
  if (!passphraseStored(a)) return writeError(w, 409, "no_passphrase", "set a passphrase first");
  if (auto st = a.ConfirmRecoveryKit(r.Ctx()); !st) return internalError(s, w, "confirm kit", st.error());
  w.WriteHeader(204);
}

void handleBackupNow(State& s, Request& r, Writer& w) {
  if (auto st = agentOf(s).BackupNow(r.Ctx()); !st) return agentError(s, w, "backup now", st.error());
  // 202 only says that the request was accepted; the answer carries no result of a backup.
  w.WriteHeader(202);
}

void handleRuns(State& s, Request& r, Writer& w) {
  int64_t limit = 0;
  std::string v = r.Query("limit");
  try {
    size_t used = 0;
    long long n = std::stoll(v, &used);
    // stoll stops at the first character it cannot use, so the whole text must have been consumed:
    // "20" gives 20, while "20x" uses two of three characters and leaves 0. Empty, non-numeric and
    // out-of-range text throws and ends at 0 too. A negative number is passed on as it is.
    if (used == v.size()) limit = n;
  } catch (...) {
    limit = 0;  // missing or unreadable: the store's default
  }
  auto runs = s.d.store->ListRuns(r.Ctx(), limit);
  if (!runs) return internalError(s, w, "list runs", runs.error());
  Json list = Json::array();
  for (const auto& run : *runs) list.push_back(run);
  writeJSON(w, 200, Json{{"runs", list}});
}

void handleSnapshots(State& s, Request& r, Writer& w) {
  core::Agent& a = agentOf(s);
  // The buddy named in the query is resolved to a target first, and the engine is asked only if
  // that worked. handleBrowse takes the same two steps.
  auto t = a.Target(r.Ctx(), r.Query("buddy"));
  if (!t) return agentError(s, w, "snapshots", t.error());
  auto snaps = a.engine->Snapshots(r.Ctx(), *t);
  if (!snaps) return agentError(s, w, "snapshots", snaps.error());
  Json list = Json::array();
  for (const auto& sn : *snaps) list.push_back(sn);
  writeJSON(w, 200, Json{{"snapshots", list}});
}

void handleBrowse(State& s, Request& r, Writer& w) {
  core::Agent& a = agentOf(s);
  auto t = a.Target(r.Ctx(), r.Query("buddy"));
  if (!t) return agentError(s, w, "browse", t.error());
  // The snapshot comes from the route's id, the folder inside it from the query.
  auto entries = a.engine->Browse(r.Ctx(), *t, r.PathValue("id"), r.Query("path"));
  if (!entries) return agentError(s, w, "browse", entries.error());
  Json list = Json::array();
  for (const auto& e : *entries) list.push_back(e);
  writeJSON(w, 200, Json{{"entries", list}});
}

void handleRestore(State& s, Request& r, Writer& w) {
  auto body = decodeJSON<restoreRequest>(r);
  if (!body) return badBody(w);
  // Only the target folder is checked here; the buddy, snapshot and path go to the agent as sent,
  // and its refusals come back through agentError. The answer is written after Restore returns and
  // carries its result.
  auto target = absolute(body->target);
  if (!target) return writeError(w, 422, "invalid_path", "target must be an absolute path");
  auto res =
      agentOf(s).Restore(r.Ctx(), body->buddyId, body->snapshotId, body->path, *target, body->overwrite);
  if (!res) return agentError(s, w, "restore", res.error());
  writeJSON(w, 200, Json(*res));
}

}  // namespace tavik::api
