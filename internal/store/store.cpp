/*
 * Opens the agent database, manages the store's lifetime and clock, and converts string lists and
 * string maps to JSON text and back. Open builds the connection pool, wraps it in a Store and runs
 * the migrations on a leased connection, so callers get a Store only once its schema is up to
 * date. Closing, by call or by destructor, goes through the pool.
 */
#include "store/store.h"

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "store/migrate.h"
#include "store/store_internal.h"

namespace tavik::store {

const Error ErrNotFound = Error::Sentinel("not found");
const Error ErrDuplicate = Error::Sentinel("duplicate");
const Error ErrTooManyPairRequests = Error::Sentinel("too many pending pairing requests");

std::string_view SeverityText(Severity s) {
  switch (s) {
    case Severity::kInfo:
      return "info";
    case Severity::kWarning:
      return "warning";
    case Severity::kError:
      return "error";
  }
  // Reached only by a value outside the enum, such as one made by a cast.
  return "info";
}

// Matches exactly, including case: "Info" yields nullopt.
std::optional<Severity> ParseSeverity(std::string_view s) {
  if (s == "info") return Severity::kInfo;
  if (s == "warning") return Severity::kWarning;
  if (s == "error") return Severity::kError;
  return std::nullopt;
}

namespace detail {

std::string encodeStrings(const std::vector<std::string>& v) {
  if (v.empty()) return "[]";
  // Invalid UTF-8 is replaced rather than thrown on: a path from the file
  // system may carry anything.
  return nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One bad element rejects the whole list: ["a", 1] gives an error, not a list holding "a". JSON
// null counts as an empty list, while malformed or empty text makes the parser throw, which the
// catch turns into an Error.
Result<std::vector<std::string>> decodeStrings(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (j.is_null()) return std::vector<std::string>{};
    if (!j.is_array()) return Fail(Error("not a JSON array"));
    std::vector<std::string> out;
    out.reserve(j.size());
    for (const auto& e : j) {
      if (!e.is_string()) return Fail(Error("array element is not a string"));
      out.push_back(e.get<std::string>());
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

std::string encodeParams(const Params& p) {
  if (p.empty()) return "{}";
  return nlohmann::json(p).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Params> decodeParams(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (j.is_null()) return Params{};
    if (!j.is_object()) return Fail(Error("not a JSON object"));
    Params out;
    // Values are not converted: {"n": 5} fails with an error naming n, whereas {"n": "5"} is
    // accepted.
    for (const auto& [k, v] : j.items()) {
      if (!v.is_string()) return Fail(Errorf("value of {} is not a string", k));
      out.emplace(k, v.get<std::string>());
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

namespace {

Result<Migrator> migrator() {
  const auto& files = EmbeddedMigrations();
  if (files.empty()) return Fail(Wrap(Error("no migration files"), "migrations fs"));
  TAVIK_ASSIGN_WRAP(Migrator m, Migrator::New(files), "migration provider");
  return m;
}

}  // namespace
}  // namespace detail

using namespace detail;

// Setting the clock here means clock_ is never null when now() reads it.
Store::Store(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) { SetClock(SystemClock::Shared()); }

Store::~Store() { Close().IgnoreError(); }  // Close() reports it to who asks

Status Store::Close() { return pool_->Close(); }

void Store::SetClock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(clockMu_);
  // The pointer must be taken before the move below empties `clock`. The release store pairs with
  // the acquire load in now(), so a reader sees a fully built clock.
  clock_.store(clock.get(), std::memory_order_release);
  clocks_.push_back(std::move(clock));
}

Time Store::now() const { return clock_.load(std::memory_order_acquire)->Now(); }

Result<int64_t> Store::SchemaVersion(const Context& ctx) {
  TAVIK_ASSIGN(Migrator m, migrator());
  TAVIK_ASSIGN_WRAP(Lease c, pool_->Acquire(ctx), "db version");
  TAVIK_ASSIGN_WRAP(int64_t v, m.Version(ctx, *c), "db version");
  return v;
}

Result<std::shared_ptr<Store>> Open(const Context& ctx, const std::filesystem::path& path) {
  // A context that has already ended fails here, before a directory or file is created.
  TAVIK_TRY(ctx.Err());
  TAVIK_TRY_WRAP(MakeDirs(path.parent_path(), 0750), "create db dir");
  // The path is handed to SQLite as a plain file name, not as a URI, so no
  // character in it needs escaping.
  auto pool = Pool::Open(path);
  if (!pool) {
    const auto& e = pool.error();
    // A failure in the "configure" stage, such as a journal mode other than WAL, is reported as
    // "ping sqlite".
    return Fail(Wrap(e.err, std::string_view(e.stage) == "open" ? "open sqlite" : "ping sqlite"));
  }
  std::shared_ptr<Store> s(new Store(*pool));
  // The lambda's scope returns the lease to the pool before the Close below, which can then close
  // that connection at once.
  auto migrate = [&]() -> Status {
    TAVIK_ASSIGN(Migrator m, migrator());
    TAVIK_ASSIGN_WRAP(Lease c, s->pool_->Acquire(ctx), "apply migrations");
    TAVIK_TRY_WRAP(m.Up(ctx, *c), "apply migrations");
    return Ok();
  };
  if (auto st = migrate(); !st) {
    s->Close().IgnoreError();  // the migration failure is the one to report
    return Fail(st.error());
  }
  return s;
}

}  // namespace tavik::store
