// Session, source, schedule, run, event and setting records.
#include "store/store_internal.h"

namespace tavik::store {

using namespace detail;

namespace {

// Now in whole milliseconds, so that a returned time equals what a later read gives.
Time truncMillis(Time t) { return FromUnixMillis(UnixMillis(t)); }

}  // namespace

// ---- Sessions ----

Result<Session> Store::CreateSession(const Context& ctx, std::span<const uint8_t> tokenHash,
                                     std::string_view csrfToken, Duration lifetime) {
  // Only the hash of the token arrives here and is stored; the returned session carries the CSRF
  // token and the two times.
  Session s;
  s.csrfToken = std::string(csrfToken);
  // The lifetime counts from the truncated start: at 1000.7 ms with a lifetime of 500 ms the
  // session is created at 1000 and expires at 1500.
  s.createdAt = truncMillis(now());
  // Truncated as well: the returned expiry is exactly the stored one.
  s.expiresAt = truncMillis(s.createdAt + std::chrono::duration_cast<Time::duration>(lifetime));
  TAVIK_TRY(exec(*pool_, ctx, "insert session",
                 "INSERT INTO session (token_hash, csrf_token, created_at, expires_at) VALUES (?, ?, ?, ?)",
                 tokenHash, csrfToken, UnixMillis(s.createdAt), UnixMillis(s.expiresAt)));
  return s;
}

// An expired session gives ErrNotFound even while its row still exists, so correctness does not
// hang on how often the cleanup runs. The expiry moment itself is already too late: a session
// expiring at 1500 is found at 1499 but not at 1500.
Result<Session> Store::SessionByHash(const Context& ctx, std::span<const uint8_t> tokenHash) {
  return row<Session>(
      *pool_, ctx, "query session",
      "SELECT csrf_token, created_at, expires_at FROM session WHERE token_hash = ? AND expires_at > ?",
      [](const Stmt& s) -> Result<Session> {
        return Session{s.Text(0), s.TimeAt(1), s.TimeAt(2)};
      },
      tokenHash, UnixMillis(now()));
}

// Deleting a session that is already gone is Ok, so ending a session twice does no harm.
Status Store::DeleteSession(const Context& ctx, std::span<const uint8_t> tokenHash) {
  return exec(*pool_, ctx, "delete session", "DELETE FROM session WHERE token_hash = ?", tokenHash);
}

// Uses <= where SessionByHash uses >, so it deletes exactly the rows which that lookup no longer
// returns. Gives the number deleted.
Result<int64_t> Store::DeleteExpiredSessions(const Context& ctx) {
  return execChanges(*pool_, ctx, "delete expired sessions", "DELETE FROM session WHERE expires_at <= ?",
                     UnixMillis(now()));
}

// ---- Backup sources and schedule ----

Result<std::vector<Source>> Store::ListSources(const Context& ctx) {
  // Skips rows whose active flag is not 1; ReplaceSources writes 1 for each source.
  return list<Source>(*pool_, ctx, {"query sources", "iterate sources"},
                      "SELECT path, excludes FROM backup_source WHERE active = 1 ORDER BY path",
                      [](const Stmt& s) -> Result<Source> {
                        // Excludes that cannot be decoded fail the whole list, so a backup is not
                        // given a source with its excludes silently dropped.
                        TAVIK_ASSIGN_WRAP(auto ex, decodeStrings(s.Text(1)), "decode excludes");
                        return Source{s.Text(0), std::move(ex)};
                      });
}

// The list is replaced as a whole. Clearing and inserting share one transaction, so readers see
// the old list or the new one, and a failed insert returns before the commit. An empty vector
// leaves no sources.
Status Store::ReplaceSources(const Context& ctx, const std::vector<Source>& sources) {
  TAVIK_ASSIGN_WRAP(Lease c, pool_->Acquire(ctx), "begin");
  TAVIK_ASSIGN_WRAP(Tx tx, Tx::Begin(*c), "begin");
  TAVIK_TRY(execOn(*c, "clear sources", "DELETE FROM backup_source"));
  for (const auto& src : sources) {
    TAVIK_TRY(execOn(*c, "insert source",
                     "INSERT INTO backup_source (path, excludes, active) VALUES (?, ?, 1)", src.path,
                     encodeStrings(src.excludes)));
  }
  TAVIK_TRY_WRAP(tx.Commit(), "commit");
  return Ok();
}

// The schedule is a single row with the fixed ID 1, so there is nothing to select by.
Result<Schedule> Store::GetSchedule(const Context& ctx) {
  auto s = row<Schedule>(*pool_, ctx, "query schedule",
                         "SELECT spec, bandwidth_limit_kbps FROM schedule WHERE id = 1",
                         [](const Stmt& s) -> Result<Schedule> {
                           return Schedule{s.Text(0), s.Int(1)};
                         });
  // The migrations always create the row: without it the database is damaged.
  if (!s && s.error() == ErrNotFound) return Fail(Wrap(ErrNotFound, "query schedule"));
  return s;
}

// The field `time` goes into the column spec, which GetSchedule reads back as the first member.
// This only updates: it relies on row 1 being there and does not create it.
Status Store::SetSchedule(const Context& ctx, const Schedule& s) {
  return exec(*pool_, ctx, "update schedule",
              "UPDATE schedule SET spec = ?, bandwidth_limit_kbps = ? WHERE id = 1", s.time, s.bandwidthKBps);
}

// ---- Runs ----

Result<int64_t> Store::StartRun(const Context& ctx, std::string_view kind, std::string_view buddyID) {
  // The lease is held by hand because LastInsertRowID belongs to the connection that did the
  // insert. `exec` would return the connection to the pool before the ID could be read.
  TAVIK_ASSIGN_WRAP(Lease c, pool_->Acquire(ctx), "insert run");
  // A run without a buddy is stored with null, not with empty text; ListRuns turns the null back
  // into an empty ID.
  std::optional<std::string_view> buddy;
  if (!buddyID.empty()) buddy = buddyID;
  TAVIK_TRY(execOn(*c, "insert run",
                   "INSERT INTO run (kind, buddy_id, started_at, status) VALUES (?, ?, ?, 'running')", kind,
                   buddy, UnixMillis(now())));
  return c->LastInsertRowID();
}

// `id` is the value that StartRun returned. Without an error the column becomes null, which
// ListRuns shows as empty text. The status is stored as given and is not derived from `err`.
Status Store::FinishRun(const Context& ctx, int64_t id, std::string_view status, int64_t bytesNew,
                        int64_t bytesTotal, const std::optional<Error>& err) {
  std::optional<std::string_view> text;
  if (err) text = std::string_view(err->Message());
  return exec(
      *pool_, ctx, "finish run",
      "UPDATE run SET finished_at = ?, status = ?, bytes_new = ?, bytes_total = ?, error = ? WHERE id = ?",
      UnixMillis(now()), status, bytesNew, bytesTotal, text, id);
}

// Closes each run still marked 'running', with no way to tell a leftover from a live one, so it
// must be called before new runs start. As it also sets finished_at, an interrupted verify counts
// as a failed one in BuddyHealth.
Status Store::FailDanglingRuns(const Context& ctx) {
  return exec(
      *pool_, ctx, "fail dangling runs",
      "UPDATE run SET status = 'failed', finished_at = ?, error = 'agent stopped' WHERE status = 'running'",
      UnixMillis(now()));
}

Result<std::vector<Run>> Store::ListRuns(const Context& ctx, int64_t limit) {
  // A limit out of range falls back to the default and is not clamped: 200 is kept, but 201 gives
  // 20, as does 0.
  if (limit < 1 || limit > 200) limit = 20;
  // Row IDs grow with each start, so descending ID puts the latest started run first. A run in
  // progress has no finish time yet, hence the optional read of that column.
  return list<Run>(
      *pool_, ctx, {"query runs", "iterate runs"},
      "SELECT id, kind, coalesce(buddy_id, ''), started_at, finished_at, status, bytes_new, "
      "bytes_total, coalesce(error, '') FROM run ORDER BY id DESC LIMIT ?",
      [](const Stmt& s) -> Result<Run> {
        Run r;
        r.id = s.Int(0);
        r.kind = s.Text(1);
        r.buddyID = s.Text(2);
        r.startedAt = s.TimeAt(3);
        r.finishedAt = s.OptTime(4);
        r.status = s.Text(5);
        r.bytesNew = s.Int(6);
        r.bytesTotal = s.Int(7);
        r.error = s.Text(8);
        return r;
      },
      limit);
}

// ---- Events ----

Result<Event> Store::AppendEvent(const Context& ctx, Severity severity, std::string_view category,
                                 std::string_view message, const Params& params) {
  // The returned event is built from the same values as the row, so a caller can pass it on
  // without reading it back.
  Event e;
  e.time = truncMillis(now());
  e.severity = severity;
  e.category = std::string(category);
  e.message = std::string(message);
  e.params = params;
  // Held until the new row's ID is read, as in StartRun.
  TAVIK_ASSIGN_WRAP(Lease c, pool_->Acquire(ctx), "insert event");
  TAVIK_TRY(execOn(*c, "insert event",
                   "INSERT INTO event (ts, severity, category, message, params) VALUES (?, ?, ?, ?, ?)",
                   UnixMillis(e.time), SeverityText(severity), category, message, encodeParams(params)));
  e.id = c->LastInsertRowID();
  return e;
}

// Pages backwards through the log: `before` is an exclusive upper ID, and 0 or less starts at the
// newest event. With events 1 to 250 and a limit of 100, the first page is 250 to 151, and passing
// 151 next gives 150 to 51. Events appended meanwhile do not shift later pages.
Result<std::vector<Event>> Store::ListEvents(const Context& ctx, int64_t before, int64_t limit) {
  // 500 is still accepted; 501 falls back to 100.
  if (limit < 1 || limit > 500) limit = 100;
  auto scan = [](const Stmt& s) -> Result<Event> {
    Event e;
    e.id = s.Int(0);
    e.time = s.TimeAt(1);
    // A severity that does not parse fails the whole read instead of dropping the event from the
    // page.
    auto sev = ParseSeverity(s.Text(2));
    if (!sev) return Fail(Wrap(Errorf("unknown severity {}", s.Text(2)), "scan event"));
    e.severity = *sev;
    e.category = s.Text(3);
    e.message = s.Text(4);
    TAVIK_ASSIGN_WRAP(e.params, decodeParams(s.Text(5)), "decode event params");
    return e;
  };
  ListTexts texts{"query events", "iterate events"};
  if (before > 0) {
    return list<Event>(*pool_, ctx, texts,
                       "SELECT id, ts, severity, category, message, params FROM event WHERE id < ? "
                       "ORDER BY id DESC LIMIT ?",
                       scan, before, limit);
  }
  return list<Event>(*pool_, ctx, texts,
                     "SELECT id, ts, severity, category, message, params FROM event ORDER BY id DESC LIMIT ?",
                     scan, limit);
}

// ---- Settings ----

Result<std::string> Store::Setting(const Context& ctx, std::string_view key) {
  // A missing key gives the bare ErrNotFound, which SettingOr depends on to tell it from a
  // database error.
  return row<std::string>(
      *pool_, ctx, "query setting", "SELECT value FROM setting WHERE key = ?",
      [](const Stmt& s) -> Result<std::string> { return s.Text(0); }, key);
}

// Creates the key or overwrites its value, so callers need not know whether it was set before.
Status Store::SetSetting(const Context& ctx, std::string_view key, std::string_view value) {
  return exec(
      *pool_, ctx, "upsert setting",
      "INSERT INTO setting (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
      key, value);
}

// `def` stands in only for a missing key. A key stored with empty text returns that text, and a
// database error is passed on, so a failed read is not mistaken for an unset value.
Result<std::string> Store::SettingOr(const Context& ctx, std::string_view key, std::string_view def) {
  auto v = Setting(ctx, key);
  if (!v && v.error() == ErrNotFound) return std::string(def);
  return v;
}

}  // namespace tavik::store
