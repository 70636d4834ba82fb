#include "store/sqlite.h"

#include <sqlite3.h>

#include "base/format.h"
#include "store/store.h"

namespace tavik::store {

const Error ErrClosed = Error::Sentinel("sql: database is closed");

int SqliteCode(const Error& err) {
  const auto* d = err.As<detail::SqliteDetail>();
  return d ? d->code : 0;
}

}  // namespace tavik::store

namespace tavik::store::detail {

namespace {

Error sqliteError(std::string message, int extended) {
  auto d = std::make_shared<SqliteDetail>();
  d->code = extended & 0xff;
  d->extended = extended;
  return Error::WithDetail(std::move(message), std::move(d));
}

Error errorOf(sqlite3* db, int rc) {
  // The connection's message is the detailed one ("UNIQUE constraint failed:
  // buddy.public_key"); without a handle only the code's text is known.
  if (db != nullptr) return sqliteError(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
  return sqliteError(sqlite3_errstr(rc), rc);
}

}  // namespace

// ---- Stmt ----

Stmt::Stmt(sqlite3_stmt* s, Conn* conn, bool* inUse) : s_(s), conn_(conn), inUse_(inUse) {}

Stmt::Stmt(Stmt&& o) noexcept : s_(o.s_), conn_(o.conn_), inUse_(o.inUse_) { o.s_ = nullptr; }

Stmt::~Stmt() {
  if (s_ == nullptr) return;
  if (inUse_ == nullptr) {
    sqlite3_finalize(s_);
    return;
  }
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  *inUse_ = false;
}

// Bind failures (a wrong index, out of memory) surface as the error of the
// following Step: SQLite keeps the statement usable and the bind itself is
// checked by the tests of every statement.
Stmt& Stmt::Bind(int i, int64_t v) {
  sqlite3_bind_int64(s_, i, v);
  return *this;
}
Stmt& Stmt::Bind(int i, std::string_view v) {
  sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Stmt& Stmt::Bind(int i, std::span<const uint8_t> v) {
  // A zero-length blob must still be a blob, not NULL: give SQLite a valid pointer.
  static const uint8_t empty = 0;
  sqlite3_bind_blob64(s_, i, v.empty() ? &empty : v.data(), v.size(), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::Bind(int i, std::nullopt_t) {
  sqlite3_bind_null(s_, i);
  return *this;
}
Stmt& Stmt::Bind(int i, const std::optional<std::string_view>& v) {
  return v ? Bind(i, *v) : Bind(i, std::nullopt);
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(conn_->LastError(rc));
}

Status Stmt::Exec() {
  for (;;) {
    TAVIK_ASSIGN(bool row, Step());
    if (!row) return Ok();
  }
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
int64_t Stmt::Int(int col) const { return sqlite3_column_int64(s_, col); }
std::string Stmt::Text(int col) const {
  const auto* p = sqlite3_column_text(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}
Bytes Stmt::Blob(int col) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, col));
  int n = sqlite3_column_bytes(s_, col);
  return p ? Bytes(p, p + n) : Bytes();
}
std::optional<Time> Stmt::OptTime(int col) const {
  if (IsNull(col)) return std::nullopt;
  return FromUnixMillis(Int(col));
}
Time Stmt::TimeAt(int col) const { return FromUnixMillis(Int(col)); }

// ---- Conn ----

std::expected<std::unique_ptr<Conn>, Conn::OpenError> Conn::Open(const std::filesystem::path& path) {
  // Memory statistics take a process-wide mutex on every allocation, which
  // serialises otherwise independent connections; nothing here reads them.
  // Only possible before SQLite's first use; later it is a harmless no-op.
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = errorOf(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(OpenError{"open", err});
  }
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Conn> c(new Conn(db));
  // The busy timeout comes first: switching to WAL may itself wait for a lock.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  auto configure = [&]() -> Status {
    TAVIK_TRY(c->ExecScript("PRAGMA foreign_keys = ON"));
    TAVIK_ASSIGN(Stmt mode, c->Prepare("PRAGMA journal_mode = WAL"));
    TAVIK_ASSIGN(bool row, mode.Step());
    if (!row || AsciiLower(mode.Text(0)) != "wal") {
      return Fail(Errorf("journal mode {} instead of wal", row ? mode.Text(0) : "unknown"));
    }
    TAVIK_TRY(c->ExecScript("PRAGMA synchronous = NORMAL"));
    return Ok();
  };
  if (auto st = configure(); !st) return std::unexpected(OpenError{"configure", st.error()});
  return c;
}

Conn::~Conn() {
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
  sqlite3_close_v2(db_);
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end() && !it->second.inUse) {
    it->second.inUse = true;
    return Stmt(it->second.stmt, this, &it->second.inUse);
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              it == cache_.end() ? SQLITE_PREPARE_PERSISTENT : 0, &s, nullptr);
  if (rc != SQLITE_OK) {
    Error err = LastError(rc);
    sqlite3_finalize(s);
    return Fail(err);
  }
  if (it != cache_.end()) return Stmt(s, this, nullptr);  // the cached one is busy: a one-off copy
  // Entries of an unordered_map keep their address, so the flag pointer stays valid.
  auto [pos, _] = cache_.emplace(std::string(sql), Cached{s, true});
  return Stmt(s, this, &pos->second.inUse);
}

Status Conn::ExecScript(const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Ok();
  std::string text = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return Fail(sqliteError(std::move(text), sqlite3_extended_errcode(db_)));
}

int64_t Conn::Changes() const { return sqlite3_changes64(db_); }
int64_t Conn::LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }
Error Conn::LastError(int rc) const { return errorOf(db_, rc); }

// ---- Tx ----

Result<Tx> Tx::Begin(Conn& c, Mode m) {
  TAVIK_TRY(c.ExecScript(m == Mode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  return Tx(&c);
}

Tx::~Tx() {
  // A failed rollback leaves nothing committed; SQLite rolls back on close too.
  if (c_ != nullptr) c_->ExecScript("ROLLBACK").IgnoreError();
}

Status Tx::Commit() {
  Conn* c = c_;
  auto st = c->ExecScript("COMMIT");
  // A failed COMMIT (e.g. busy) leaves the transaction open: the destructor
  // rolls it back so that the connection goes back to the pool clean.
  if (st) c_ = nullptr;
  return st;
}

// ---- Lease and Pool ----

Lease::~Lease() {
  if (pool_ && conn_) pool_->giveBack(std::move(conn_));
}

std::expected<std::shared_ptr<Pool>, Conn::OpenError> Pool::Open(const std::filesystem::path& path,
                                                                 size_t maxOpen) {
  auto first = Conn::Open(path);
  if (!first) return std::unexpected(first.error());
  std::shared_ptr<Pool> p(new Pool(path, maxOpen));
  p->idle_.push_back(std::move(*first));
  p->open_ = 1;
  return p;
}

Pool::~Pool() { Close().IgnoreError(); }  // Close() reports it to who asks

Result<Lease> Pool::Acquire(const Context& ctx) {
  DoneRegistration wake;  // outlives the lock
  bool registered = false;
  std::unique_lock lock(w_->mu);
  for (;;) {
    if (closed_) return Fail(ErrClosed);
    if (ctx.Done()) return Fail(ctx.Cause());
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
    if (open_ < maxOpen_) {
      ++open_;
      lock.unlock();
      auto c = Conn::Open(path_);
      if (!c) {
        lock.lock();
        --open_;
        w_->cv.notify_one();
        return Fail(c.error().err);
      }
      return Lease(this, std::move(*c));
    }
    if (!registered) {
      // Registered without the lock held: OnDone runs the callback at once
      // on this thread when the context has already ended.
      lock.unlock();
      wake = ctx.OnDone([w = w_] {
        std::lock_guard l(w->mu);
        w->cv.notify_all();
      });
      registered = true;
      lock.lock();
      continue;
    }
    w_->cv.wait(lock);
  }
}

void Pool::giveBack(std::unique_ptr<Conn> c) {
  std::unique_lock lock(w_->mu);
  if (closed_) {
    --open_;
    lock.unlock();
    c.reset();
    return;
  }
  idle_.push_back(std::move(c));
  w_->cv.notify_one();
}

Status Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(w_->mu);
    if (closed_) return Ok();
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
    w_->cv.notify_all();
  }
  idle.clear();  // closes them
  return Ok();
}

}  // namespace tavik::store::detail
