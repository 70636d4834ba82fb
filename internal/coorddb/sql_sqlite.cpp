// The SQLite driver: one writer connection guarded by a mutex (writes in this
// process queue here instead of spinning on SQLite's busy handler) and up to
// eight reader connections, all in write-ahead-log mode.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <semaphore>
#include <thread>
#include <unordered_map>

#include "coorddb/sql.h"

namespace tavik::coorddb::sql {

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr size_t kReaders = 8;

// A connection with its compiled statements. It is opened without SQLite's own mutex, so only one
// thread may use it at a time: the writer thread, the checkpoint thread or the borrowing reader.
class SqliteConn final : public Conn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  ~SqliteConn() override {
    // Statements go first: sqlite3_close_v2 would keep the database open until the last of them is
    // finalized.
    for (auto& [_, s] : cache_) sqlite3_finalize(s);
    sqlite3_close_v2(db_);
  }

  Result<int64_t> Exec(std::string_view sql, std::span<const Value> args) override {
    TAVIK_ASSIGN(sqlite3_stmt * s, prepare(sql, args));
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return Fail(error(rc));
    return int64_t(sqlite3_changes(db_));
  }

  Result<Rows> Query(std::string_view sql, std::span<const Value> args) override {
    TAVIK_ASSIGN(sqlite3_stmt * s, prepare(sql, args));
    Rows rows;
    int rc;
    int n = sqlite3_column_count(s);
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      std::vector<Value> cols;
      cols.reserve(n);
      for (int i = 0; i < n; ++i) {
        switch (sqlite3_column_type(s, i)) {
          case SQLITE_NULL:
            cols.emplace_back(Null{});
            break;
          case SQLITE_INTEGER:
            cols.emplace_back(int64_t(sqlite3_column_int64(s, i)));
            break;
          default: {
            // Floats and blobs are read as text too. The text call comes first because it may
            // convert the value, and sqlite3_column_bytes then gives the converted length.
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
            cols.emplace_back(std::string(t ? t : "", size_t(sqlite3_column_bytes(s, i))));
          }
        }
      }
      rows.emplace_back(std::move(cols));
    }
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return Fail(error(rc));
    return rows;
  }

  Status Script(std::string_view sql) override {
    std::string text(sql);
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
      std::string m = msg ? msg : sqlite3_errstr(rc);
      sqlite3_free(msg);
      return Fail(Errorf("sqlite: {}", m));
    }
    return Ok();
  }

 private:
  // Finds or compiles the statement and binds args. The statement stays owned by cache_, and Exec
  // and Query reset it after stepping, since SQLite refuses to bind one that is still running.
  Result<sqlite3_stmt*> prepare(std::string_view sql, std::span<const Value> args) {
    std::string key(sql);
    sqlite3_stmt* s = nullptr;
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      s = it->second;
      // Bindings survive a reset; uncleared, a call with fewer args would reuse old values.
      sqlite3_clear_bindings(s);
    } else {
      int rc = sqlite3_prepare_v3(db_, key.data(), int(key.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
      if (rc != SQLITE_OK) return Fail(error(rc));
      cache_.emplace(std::move(key), s);
    }
    for (size_t i = 0; i < args.size(); ++i) {
      int idx = int(i + 1), rc = SQLITE_OK;
      if (auto* n = std::get_if<int64_t>(&args[i])) {
        rc = sqlite3_bind_int64(s, idx, *n);
      } else if (auto* t = std::get_if<std::string>(&args[i])) {
        rc = sqlite3_bind_text(s, idx, t->data(), int(t->size()), SQLITE_TRANSIENT);
      } else {
        rc = sqlite3_bind_null(s, idx);
      }
      if (rc != SQLITE_OK) return Fail(error(rc));
    }
    return s;
  }

  Error error(int rc) const {
    int ext = sqlite3_extended_errcode(db_);
    std::string text = fmt::format("sqlite: {}", sqlite3_errmsg(db_));
    if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY)
      return Error::Wrapped(std::move(text), ErrUniqueViolation);
    // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT, 517, becomes 5, SQLITE_BUSY.
    if ((rc & 0xff) == SQLITE_BUSY) return Error::Wrapped(std::move(text), ErrRetry);
    return Error(std::move(text));
  }

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

Result<std::unique_ptr<SqliteConn>> OpenConn(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Fail(Errorf("open sqlite {}: {}", path, msg));
  }
  auto c = std::make_unique<SqliteConn>(db);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // The journal mode is stored in the file; the other two settings belong to the connection, so
  // each new one needs them.
  TAVIK_TRY_WRAP(c->Script("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"),
                 fmt::format("open sqlite {}", path));
  return c;
}

// Writes go through queue_ to one thread, reads borrow from a pool, and a second thread copies the
// log back into the database file. Each mutex guards its own group: queueMu_ the queue and
// stopWriter_, writeMu_ the writer, readMu_ the pool with open_ and closed_, cpMu_
// stopCheckpoints_.
class SqliteDb final : public Db {
 public:
  SqliteDb(std::string path, std::unique_ptr<SqliteConn> writer, std::unique_ptr<SqliteConn> checkpointer)
      : path_(std::move(path)), writer_(std::move(writer)) {
    // Checkpoints (which sync the log and the database file) run here, not
    // in the committing writer: a slow disk then never holds up the writes.
    checkpoints_ = std::thread([this, c = std::move(checkpointer)] { checkpointLoop(*c); });
    writerThread_ = std::thread([this] { writerLoop(); });
  }
  ~SqliteDb() override { Close(); }

  std::string_view Dialect() const override { return "sqlite"; }

  Status Read(const Context& ctx, const Work& fn) override {
    TAVIK_TRY(ctx.Err());
    TAVIK_ASSIGN(auto conn, acquire());
    Status st = fn(*conn);
    release(std::move(conn));
    return st;
  }

  // Group commit: writes are queued for one writer thread, which runs
  // everything queued in one transaction, each write inside a savepoint of
  // its own (so a failing one leaves the others), and commits once. Each
  // caller returns when its write is committed or refused. The writer never
  // hands over, so a busy machine's scheduling delays don't pile up.
  Status Write(const Context& ctx, const Work& fn) override {
    TAVIK_TRY(ctx.Err());
    for (int attempt = 0;; ++attempt) {
      // p lives on this stack and the queue holds only its address, so after the push this call
      // must wait for done, even if ctx ends meanwhile.
      Pending p{&fn};
      {
        std::lock_guard l(queueMu_);
        // Checked under the lock that guards the push, so no write can enter after the writer
        // thread has drained the queue and left.
        if (stopWriter_) return Fail("sqlite: database is closed");
        queue_.push_back(&p);
      }
      queueCv_.notify_one();
      p.done.acquire();
      // Another process (an admin command) held the write lock past the busy
      // timeout: try again a few times.
      if (p.result || !p.result.error().Is(ErrRetry) || attempt >= 3) return p.result;
    }
  }

  // The order matters: the writer thread finishes the queue, the checkpoint thread then makes its
  // last run over those writes, and only then do the connections close. A second call finds
  // nothing to join.
  void Close() override {
    {
      std::lock_guard q(queueMu_);
      stopWriter_ = true;
    }
    queueCv_.notify_all();
    if (writerThread_.joinable()) writerThread_.join();
    {
      std::lock_guard c(cpMu_);
      stopCheckpoints_ = true;
    }
    cpCv_.notify_all();
    if (checkpoints_.joinable()) checkpoints_.join();
    std::lock_guard l(writeMu_);
    std::lock_guard r(readMu_);
    writer_.reset();
    readers_.clear();
    closed_ = true;
  }

 private:
  struct Pending {
    const Work* fn;
    Status result;
    std::binary_semaphore done{0};
  };

  void writerLoop() {
    std::unique_lock l(queueMu_);
    for (;;) {
      queueCv_.wait(l, [&] { return stopWriter_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, nothing left
      std::vector<Pending*> batch;
      // With 300 writes queued this batch takes 256; the next gets the other 44 and whatever
      // arrives meanwhile.
      while (!queue_.empty() && batch.size() < kMaxBatch) {
        batch.push_back(queue_.front());
        queue_.pop_front();
      }
      l.unlock();
      runBatch(batch);
      // Once released, a Pending may be gone, as its caller returns; nothing may touch it
      // afterwards.
      for (Pending* p : batch) p->done.release();
      l.lock();
    }
  }
  static constexpr size_t kMaxBatch = 256;

  void runBatch(const std::vector<Pending*>& batch) {
    std::lock_guard w(writeMu_);
    auto failAll = [&](const Error& e) {
      for (Pending* p : batch) p->result = Fail(e);
    };
    if (!writer_) return failAll(Error("sqlite: database is closed"));
    // IMMEDIATE takes the write lock at once, so waiting for another process happens before any
    // write has run.
    if (auto st = writer_->Script("BEGIN IMMEDIATE"); !st) return failAll(st.error());
    bool any = false;
    for (Pending* p : batch) {
      if (auto st = writer_->Script("SAVEPOINT w"); !st) {
        p->result = st;
        continue;
      }
      p->result = (*p->fn)(*writer_);
      // ROLLBACK TO undoes the changes but keeps the savepoint, so RELEASE follows in both cases.
      // If the second of three writes fails, the first and third can still be committed.
      if (!p->result) writer_->Script("ROLLBACK TO w").IgnoreError();
      writer_->Script("RELEASE w").IgnoreError();
      any = any || p->result.has_value();
    }
    if (auto c = writer_->Script("COMMIT"); !c) {
      writer_->Script("ROLLBACK").IgnoreError();
      // Writes that had succeeded are lost with the transaction and get the commit's error; the
      // others keep their own.
      for (Pending* p : batch)
        if (p->result) p->result = c;
      return;
    }
    if (any) written_.store(true, std::memory_order_relaxed);
  }

  void checkpointLoop(SqliteConn& c) {
    std::unique_lock l(cpMu_);
    while (!cpCv_.wait_for(l, std::chrono::milliseconds(500), [&] { return stopCheckpoints_; })) {
      // Cleared before the checkpoint, so a commit during it sets the flag again for the next
      // round.
      if (!written_.exchange(false, std::memory_order_relaxed)) continue;
      l.unlock();
      // PASSIVE copies what it can without waiting for readers or the writer; the rest is left to
      // a later run.
      c.Script("PRAGMA wal_checkpoint(PASSIVE)").IgnoreError();
      l.lock();
    }
    l.unlock();
    c.Script("PRAGMA wal_checkpoint(PASSIVE)").IgnoreError();
  }

  Result<std::unique_ptr<SqliteConn>> acquire() {
    std::unique_lock l(readMu_);
    for (;;) {
      if (closed_) return Fail("sqlite: database is closed");
      if (!readers_.empty()) {
        auto c = std::move(readers_.back());
        readers_.pop_back();
        return c;
      }
      if (open_ < kReaders) {
        ++open_;
        l.unlock();
        auto c = OpenConn(path_);
        if (!c) {
          l.lock();
          --open_;
          cv_.notify_one();
        }
        return c;
      }
      cv_.wait(l);
    }
  }

  void release(std::unique_ptr<SqliteConn> c) {
    std::lock_guard l(readMu_);
    // After Close the connection isn't kept and closes on return.
    if (!closed_) readers_.push_back(std::move(c));
    cv_.notify_one();
  }

  const std::string path_;
  std::mutex writeMu_;
  std::unique_ptr<SqliteConn> writer_;
  std::mutex readMu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<SqliteConn>> readers_;
  size_t open_ = 0;
  bool closed_ = false;
  std::atomic<bool> written_{false};
  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::deque<Pending*> queue_;
  bool stopWriter_ = false;
  std::thread writerThread_;
  std::mutex cpMu_;
  std::condition_variable cpCv_;
  bool stopCheckpoints_ = false;
  std::thread checkpoints_;
};

}  // namespace

Result<std::unique_ptr<Db>> OpenSQLite(const std::string& path) {
  // This works only before the library is initialised; a later call returns SQLITE_MISUSE and
  // changes nothing, which is ignored here.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  TAVIK_ASSIGN(auto writer, OpenConn(path));
  // The writer's commits would otherwise checkpoint by themselves once the log grows, which
  // checkpointLoop does instead.
  TAVIK_TRY_WRAP(writer->Script("PRAGMA wal_autocheckpoint=0"), "open sqlite");
  TAVIK_ASSIGN(auto checkpointer, OpenConn(path));
  return std::unique_ptr<Db>(new SqliteDb(path, std::move(writer), std::move(checkpointer)));
}

}  // namespace tavik::coorddb::sql
