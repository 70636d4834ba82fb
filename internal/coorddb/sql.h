// The small SQL driver interface the coordinator's store is written against,
// with a SQLite and a PostgreSQL (libpq) implementation. Statements use "?"
// placeholders (the PostgreSQL driver numbers them); values are 64-bit
// integers, texts or NULL. Internal to coorddb.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tavik::coorddb::sql {

struct Null {};
using Value = std::variant<Null, int64_t, std::string>;

inline Value V(int64_t v) { return v; }
inline Value V(int v) { return int64_t{v}; }
inline Value V(bool v) { return int64_t{v ? 1 : 0}; }
inline Value V(std::string_view v) { return std::string(v); }
inline Value V(const std::string& v) { return v; }
inline Value V(const char* v) { return std::string(v); }
inline Value V(Time t) { return UnixMillis(t); }
inline Value V(const std::optional<Time>& t) { return t ? Value(UnixMillis(*t)) : Value(Null{}); }
// An empty text is stored as NULL (optional references).
inline Value OptText(std::string_view v) { return v.empty() ? Value(Null{}) : Value(std::string(v)); }

class Row {
 public:
  explicit Row(std::vector<Value> cols) : cols_(std::move(cols)) {}
  bool IsNull(size_t i) const { return std::holds_alternative<Null>(cols_.at(i)); }
  int64_t Int(size_t i) const;
  bool Bool(size_t i) const { return Int(i) != 0; }
  std::string Text(size_t i) const;  // "" for NULL
  Time TimeAt(size_t i) const { return FromUnixMillis(Int(i)); }
  std::optional<Time> OptTime(size_t i) const {
    return IsNull(i) ? std::nullopt : std::optional<Time>(TimeAt(i));
  }
  size_t Size() const { return cols_.size(); }

 private:
  std::vector<Value> cols_;
};
using Rows = std::vector<Row>;

// A unique or primary key was violated.
extern const Error ErrUniqueViolation;
// The database gave up a transaction because of a concurrent one; running it
// again may succeed (PostgreSQL serialization failures, deadlocks).
extern const Error ErrRetry;

class Conn {
 public:
  virtual ~Conn() = default;
  // Runs a statement; returns the number of rows it changed.
  virtual Result<int64_t> Exec(std::string_view sql, std::span<const Value> args = {}) = 0;
  virtual Result<Rows> Query(std::string_view sql, std::span<const Value> args = {}) = 0;
  // Runs several statements without parameters (schema scripts).
  virtual Status Script(std::string_view sql) = 0;

  Result<int64_t> Exec(std::string_view sql, std::initializer_list<Value> args) {
    return Exec(sql, std::span<const Value>(args.begin(), args.size()));
  }
  Result<Rows> Query(std::string_view sql, std::initializer_list<Value> args) {
    return Query(sql, std::span<const Value>(args.begin(), args.size()));
  }
  // Exec without the count.
  Status Do(std::string_view sql, std::initializer_list<Value> args) {
    auto n = Exec(sql, args);
    if (!n) return Fail(n.error());
    return Ok();
  }
};

using Work = std::function<Status(Conn&)>;

class Db {
 public:
  virtual ~Db() = default;
  virtual std::string_view Dialect() const = 0;  // "sqlite" or "postgres"
  // Runs `fn` with a connection for reading (no transaction: each statement
  // sees the latest committed data).
  virtual Status Read(const Context& ctx, const Work& fn) = 0;
  // Runs `fn` in one serialisable transaction: committed when fn succeeds,
  // rolled back when it fails; run again (a few times) when the database
  // reports ErrRetry.
  virtual Status Write(const Context& ctx, const Work& fn) = 0;
  virtual void Close() = 0;
};

// SQLite: one file, write-ahead log; one writer connection serialised in
// this process, a pool of readers.
Result<std::unique_ptr<Db>> OpenSQLite(const std::string& path);
// PostgreSQL through libpq: a pool of connections to `conninfo`
// ("host=... port=... dbname=... user=...", or a postgresql:// URI).
Result<std::unique_ptr<Db>> OpenPostgres(const std::string& conninfo);

}  // namespace tavik::coorddb::sql
