// A thin RAII layer over the SQLite C API: connections with the agent's
// settings, cached prepared statements, immediate transactions and a small
// connection pool. Internal to the store module.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/codec.h"
#include "base/context.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tavik::store::detail {

// The SQLite result codes behind an error.
struct SqliteDetail final : ErrorDetail {
  int code = 0;      // primary result code
  int extended = 0;  // extended result code
};

inline constexpr int kBusyTimeoutMs = 5000;

class Conn;

// A prepared statement borrowed from a connection's cache; reset and its
// bindings cleared when it goes out of scope. Move-only.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1.
  Stmt& Bind(int i, int64_t v);
  Stmt& Bind(int i, int v) { return Bind(i, int64_t{v}); }
  Stmt& Bind(int i, std::string_view v);
  Stmt& Bind(int i, const char* v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, const std::string& v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, std::span<const uint8_t> v);
  Stmt& Bind(int i, const Bytes& v) { return Bind(i, std::span<const uint8_t>(v)); }
  Stmt& Bind(int i, std::nullopt_t);
  Stmt& Bind(int i, const std::optional<std::string_view>& v);
  // Binds every argument in order, starting at parameter 1.
  template <class... Args>
  Stmt& BindAll(const Args&... args) {
    int i = 1;
    (Bind(i++, args), ...);
    return *this;
  }

  // Steps once: true for a row, false when done.
  Result<bool> Step();
  // Runs a statement that yields no rows to its end.
  Status Exec();

  bool IsNull(int col) const;
  int64_t Int(int col) const;
  std::string Text(int col) const;
  Bytes Blob(int col) const;
  std::optional<Time> OptTime(int col) const;
  Time TimeAt(int col) const;

 private:
  friend class Conn;
  Stmt(sqlite3_stmt* s, Conn* conn, bool* inUse);
  sqlite3_stmt* s_;
  Conn* conn_;
  bool* inUse_;  // the cache entry's flag; nullptr: not cached, finalised on destruction
};

// One database connection. Not thread-safe: one user at a time (the pool sees
// to that).
class Conn {
 public:
  // Opens the file and applies the connection settings: busy timeout 5000 ms,
  // foreign keys on, write-ahead log, synchronous NORMAL.
  // `stage` tells which step failed: "open" or "configure".
  struct OpenError {
    const char* stage;
    Error err;
  };
  static std::expected<std::unique_ptr<Conn>, OpenError> Open(const std::filesystem::path& path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A statement from the cache (prepared on first use).
  Result<Stmt> Prepare(std::string_view sql);
  // Runs one or more statements without parameters or results.
  Status ExecScript(const std::string& sql);
  int64_t Changes() const;
  int64_t LastInsertRowID() const;
  sqlite3* raw() const { return db_; }

  // The error for a failed call on this connection.
  Error LastError(int rc) const;

 private:
  explicit Conn(sqlite3* db) : db_(db) {}

  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool inUse = false;
  };
  sqlite3* db_;
  std::unordered_map<std::string, Cached> cache_;
};

// An immediate transaction: takes the write lock at its start. Rolls back on
// destruction unless committed.
class Tx {
 public:
  enum class Mode { kImmediate, kDeferred };
  static Result<Tx> Begin(Conn& c, Mode m = Mode::kImmediate);
  Tx(Tx&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  Status Commit();

 private:
  explicit Tx(Conn* c) : c_(c) {}
  Conn* c_;
};

class Pool;

// A connection borrowed from the pool; goes back on destruction (or is closed
// when the pool was closed meanwhile).
class Lease {
 public:
  Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }

 private:
  friend class Pool;
  Lease(Pool* p, std::unique_ptr<Conn> c) : pool_(p), conn_(std::move(c)) {}
  // The pool outlives every lease: leases live within one operation of the
  // store that owns the pool.
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
};

// A bounded pool of connections to one file. Thread-safe.
class Pool {
 public:
  static constexpr size_t kMaxOpen = 16;
  // Opens the first connection at once, so that a bad path or a file that is
  // no database fails here.
  static std::expected<std::shared_ptr<Pool>, Conn::OpenError> Open(const std::filesystem::path& path,
                                                                    size_t maxOpen = kMaxOpen);
  ~Pool();

  // A connection for one operation; waits while all are in use. Fails with
  // ErrClosed after Close, or with the context's error.
  Result<Lease> Acquire(const Context& ctx);
  // Closes the idle connections now and the borrowed ones when they come back.
  // Idempotent.
  Status Close();

 private:
  friend class Lease;
  Pool(std::filesystem::path path, size_t maxOpen) : path_(std::move(path)), maxOpen_(maxOpen) {}
  void giveBack(std::unique_ptr<Conn> c);

  struct WaitState {
    std::mutex mu;
    std::condition_variable cv;
  };
  const std::filesystem::path path_;
  const size_t maxOpen_;
  // Shared with context callbacks that wake waiters.
  std::shared_ptr<WaitState> w_ = std::make_shared<WaitState>();
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by w_->mu
  size_t open_ = 0;                          // guarded by w_->mu
  bool closed_ = false;                      // guarded by w_->mu
};

}  // namespace tavik::store::detail
