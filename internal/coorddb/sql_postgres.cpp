// The PostgreSQL driver on libpq: a pool of connections, each with its own
// cache of prepared statements; writes run as SERIALIZABLE transactions and
// are run again when the server reports a serialization failure or deadlock.
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "coorddb/sql.h"

namespace tavik::coorddb::sql {

namespace {

constexpr size_t kMaxConns = 16;
// How long a write is run again after serialization failures.
constexpr auto kRetryBudget = std::chrono::seconds(5);
// Type OIDs of the integer types (pg_type.h).
constexpr Oid kInt8 = 20, kInt2 = 21, kInt4 = 23;

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

// "?" placeholders become "$1", "$2", ...; quoted literals are left alone.
std::string Number(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  bool quoted = false;
  int n = 0;
  for (char c : sql) {
    // A doubled quote flips the flag twice, so it stays inside the literal. "a = ? AND b = '?' AND
    // c = ?" becomes "a = $1 AND b = '?' AND c = $2".
    if (c == '\'') quoted = !quoted;
    if (c == '?' && !quoted) {
      out += "$" + std::to_string(++n);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// One server session and the statements prepared in it. Prepared statements belong to the session,
// so the cache lives and dies with the connection. There is no lock: PgDb lends a connection to
// one caller at a time.
class PgConn final : public Conn {
 public:
  explicit PgConn(PGconn* c) : c_(c) {}
  ~PgConn() override { PQfinish(c_); }

  bool Healthy() const { return PQstatus(c_) == CONNECTION_OK; }
  bool InTransaction() const { return PQtransactionStatus(c_) != PQTRANS_IDLE; }

  Result<int64_t> Exec(std::string_view sql, std::span<const Value> args) override {
    TAVIK_ASSIGN(ResultPtr r, run(sql, args));
    const char* n = PQcmdTuples(r.get());
    return n && *n ? int64_t(std::strtoll(n, nullptr, 10)) : int64_t{0};
  }

  Result<Rows> Query(std::string_view sql, std::span<const Value> args) override {
    TAVIK_ASSIGN(ResultPtr r, run(sql, args));
    Rows rows;
    int nr = PQntuples(r.get()), nf = PQnfields(r.get());
    rows.reserve(nr);
    for (int i = 0; i < nr; ++i) {
      std::vector<Value> cols;
      cols.reserve(nf);
      for (int f = 0; f < nf; ++f) {
        if (PQgetisnull(r.get(), i, f)) {
          cols.emplace_back(Null{});
          continue;
        }
        const char* v = PQgetvalue(r.get(), i, f);
        Oid t = PQftype(r.get(), f);
        // Results come in text format. Integer columns are parsed here; other types stay text, so
        // a numeric sum of 42 arrives as "42", which Row::Int can still read.
        if (t == kInt8 || t == kInt4 || t == kInt2) {
          cols.emplace_back(int64_t(std::strtoll(v, nullptr, 10)));
        } else {
          cols.emplace_back(std::string(v, size_t(PQgetlength(r.get(), i, f))));
        }
      }
      rows.emplace_back(std::move(cols));
    }
    return rows;
  }

  Status Script(std::string_view sql) override {
    std::string text(sql);
    ResultPtr r(PQexec(c_, text.c_str()));
    return check(r.get());
  }

 private:
  Result<ResultPtr> run(std::string_view sql, std::span<const Value> args) {
    std::string key(sql);
    auto it = prepared_.find(key);
    if (it == prepared_.end()) {
      // Entries are never removed and a failed prepare adds none, so the size gives an unused
      // name: s0, s1 and so on.
      std::string name = "s" + std::to_string(prepared_.size());
      ResultPtr p(PQprepare(c_, name.c_str(), Number(sql).c_str(), 0, nullptr));
      TAVIK_TRY(check(p.get()));
      it = prepared_.emplace(std::move(key), std::move(name)).first;
    }
    // texts owns the decimal forms that params points to. It has its full size from the start, as
    // growing would move the strings and leave dangling pointers. A pointer left null sends NULL.
    std::vector<std::string> texts(args.size());
    std::vector<const char*> params(args.size(), nullptr);
    for (size_t i = 0; i < args.size(); ++i) {
      if (auto* n = std::get_if<int64_t>(&args[i])) {
        texts[i] = std::to_string(*n);
        params[i] = texts[i].c_str();
      } else if (auto* s = std::get_if<std::string>(&args[i])) {
        params[i] = s->c_str();
      }
    }
    ResultPtr r(PQexecPrepared(c_, it->second.c_str(), int(args.size()), params.data(), nullptr, nullptr, 0));
    TAVIK_TRY(check(r.get()));
    return r;
  }

  Status check(PGresult* r) {
    ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return Ok();
    std::string msg = r ? PQresultErrorMessage(r) : PQerrorMessage(c_);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    std::string text = "postgres: " + msg;
    const char* code = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    std::string_view sqlstate = code ? code : "";
    if (sqlstate == "23505") return Fail(Error::Wrapped(std::move(text), ErrUniqueViolation));
    if (sqlstate == "40001" || sqlstate == "40P01") return Fail(Error::Wrapped(std::move(text), ErrRetry));
    return Fail(Error(std::move(text)));
  }

  PGconn* c_;
  std::unordered_map<std::string, std::string> prepared_;
};

// The pool. A lent connection belongs to its borrower and is absent from idle_, but open_ counts
// it too, along with those being opened. mu_ guards idle_, open_ and closed_.
class PgDb final : public Db {
 public:
  explicit PgDb(std::string conninfo) : conninfo_(std::move(conninfo)) {}

  Status Init() {
    TAVIK_ASSIGN(auto c, connect());
    open_ = 1;
    release(std::move(c));
    return Ok();
  }

  std::string_view Dialect() const override { return "postgres"; }

  Status Read(const Context& ctx, const Work& fn) override {
    TAVIK_ASSIGN(auto c, acquire(ctx));
    Status st = fn(*c);
    release(std::move(c));
    return st;
  }

  // fn may run several times, so whatever it changes outside the database must bear repeating. The
  // connection is kept for all attempts. COMMIT itself can report a serialization failure, so its
  // status takes the same path as fn's.
  Status Write(const Context& ctx, const Work& fn) override {
    TAVIK_ASSIGN(auto c, acquire(ctx));
    thread_local std::minstd_rand rng(std::random_device{}());
    auto giveUp = std::chrono::steady_clock::now() + kRetryBudget;
    Status st;
    for (int attempt = 1;; ++attempt) {
      st = c->Script("BEGIN ISOLATION LEVEL SERIALIZABLE");
      if (st) {
        st = fn(*c);
        if (st) {
          st = c->Script("COMMIT");
        } else {
          c->Script("ROLLBACK").IgnoreError();
        }
      }
      // A connection must go back to the pool without an open transaction. On a broken one the
      // state isn't idle either; this ROLLBACK then fails and release drops the connection.
      if (c->InTransaction()) c->Script("ROLLBACK").IgnoreError();
      if (st || !st.error().Is(ErrRetry) || ctx.Done() || std::chrono::steady_clock::now() > giveUp) break;
      // Random exponential back-off, so writers of one hot row drift apart.
      long cap = std::min<long>(20'000, 50L << std::min(attempt, 9));
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % cap + 20));
    }
    release(std::move(c));
    return st;
  }

  void Close() override {
    std::lock_guard l(mu_);
    // Lent connections are closed later by release, which sees closed_.
    idle_.clear();
    closed_ = true;
    cv_.notify_all();
  }

 private:
  Result<std::unique_ptr<PgConn>> connect() {
    PGconn* raw = PQconnectdb(conninfo_.c_str());
    auto c = std::make_unique<PgConn>(raw);
    if (!raw || !c->Healthy()) {
      std::string msg = raw ? PQerrorMessage(raw) : "out of memory";
      while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
      return Fail(Errorf("connect to postgres: {}", msg));
    }
    TAVIK_TRY(c->Script("SET statement_timeout = '30s'; SET client_min_messages = warning"));
    return c;
  }

  Result<std::unique_ptr<PgConn>> acquire(const Context& ctx) {
    std::unique_lock l(mu_);
    for (;;) {
      TAVIK_TRY(ctx.Err());
      if (closed_) return Fail("postgres: database is closed");
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        // Tells only the last known state, without asking the server; a connection lost while idle
        // shows up at its next statement.
        if (c->Healthy()) return c;
        --open_;
        continue;
      }
      if (open_ < kMaxConns) {
        // The slot is taken before unlocking, so callers connecting at the same time can't pass
        // the limit; a failed connect gives it back and wakes a waiter.
        ++open_;
        l.unlock();
        auto c = connect();
        if (!c) {
          l.lock();
          --open_;
          cv_.notify_one();
        }
        return c;
      }
      // Nothing signals cv_ when ctx ends, so the wait is cut into 100 ms pieces and ctx is
      // checked after each.
      cv_.wait_for(l, std::chrono::milliseconds(100));
    }
  }

  void release(std::unique_ptr<PgConn> c) {
    std::lock_guard l(mu_);
    // A connection that isn't put back is closed on return; either way a waiter can go on.
    if (closed_ || !c->Healthy()) {
      --open_;
    } else {
      idle_.push_back(std::move(c));
    }
    cv_.notify_one();
  }

  const std::string conninfo_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<PgConn>> idle_;
  size_t open_ = 0;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<Db>> OpenPostgres(const std::string& conninfo) {
  auto db = std::make_unique<PgDb>(conninfo);
  TAVIK_TRY(db->Init());
  return std::unique_ptr<Db>(std::move(db));
}

}  // namespace tavik::coorddb::sql
