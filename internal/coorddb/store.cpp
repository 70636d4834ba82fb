// Opening, the schema, the replay guard, accounts, tokens, the throttle and
// devices.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "coorddb/store_internal.h"

namespace tavik::coorddb {

// The sentinels are how callers tell outcomes apart. ErrNotFound and ErrConflict mostly stem from
// a statement that matched no row, and ErrDuplicate and ErrNonceUsed from a unique violation.
// Failures() compares against ErrNotFound itself, so a lookup must hand that value back as it is.
const Error ErrNotFound = Error::Sentinel("not found");
const Error ErrDuplicate = Error::Sentinel("duplicate");
const Error ErrConflict = Error::Sentinel("record changed its state");
const Error ErrNonceUsed = Error::Sentinel("nonce already used");

using sql::OptText;
using sql::V;

namespace {

// Schema versions, each a script that both SQLite and PostgreSQL run as it is.
const char* const kMigrations[] = {
    R"sql(
CREATE TABLE accounts (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  confirmed_at BIGINT,
  created_at BIGINT NOT NULL
);
CREATE TABLE tokens (
  hash TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  expires_at BIGINT NOT NULL
);
CREATE INDEX tokens_account ON tokens(account_id);
CREATE TABLE nonces (
  device_key TEXT NOT NULL,
  nonce TEXT NOT NULL,
  expires_at BIGINT NOT NULL,
  PRIMARY KEY (device_key, nonce)
);
CREATE INDEX nonces_expiry ON nonces(expires_at);
CREATE TABLE throttle (
  scope TEXT PRIMARY KEY,
  failures BIGINT NOT NULL,
  window_start BIGINT NOT NULL
);
CREATE TABLE devices (
  device_key TEXT PRIMARY KEY,
  device_id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  platform TEXT NOT NULL,
  version TEXT NOT NULL,
  peer_id TEXT NOT NULL,
  addresses TEXT NOT NULL,
  account_id TEXT REFERENCES accounts(id),
  created_at BIGINT NOT NULL,
  last_hello_at BIGINT
);
CREATE INDEX devices_account ON devices(account_id);
CREATE TABLE login_requests (
  id TEXT PRIMARY KEY,
  token_hash TEXT NOT NULL UNIQUE,
  code TEXT NOT NULL,
  device_key TEXT NOT NULL REFERENCES devices(device_key),
  needs_code BIGINT NOT NULL,
  status TEXT NOT NULL,
  account_id TEXT REFERENCES accounts(id),
  code_failures BIGINT NOT NULL,
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL
);
CREATE INDEX login_requests_device ON login_requests(device_key);
CREATE TABLE invites (
  id TEXT PRIMARY KEY,
  code TEXT UNIQUE,
  email TEXT,
  from_key TEXT NOT NULL REFERENCES devices(device_key),
  quota_bytes BIGINT NOT NULL,
  commitment TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL
);
CREATE INDEX invites_from ON invites(from_key);
CREATE INDEX invites_email ON invites(email);
CREATE TABLE pairings (
  id TEXT PRIMARY KEY,
  invite_id TEXT NOT NULL REFERENCES invites(id),
  inviter_key TEXT NOT NULL REFERENCES devices(device_key),
  invitee_key TEXT NOT NULL REFERENCES devices(device_key),
  inviter_quota BIGINT NOT NULL,
  invitee_quota BIGINT NOT NULL,
  commitment TEXT NOT NULL,
  inviter_nonce TEXT NOT NULL,
  invitee_nonce TEXT NOT NULL,
  inviter_confirmed BIGINT NOT NULL,
  invitee_confirmed BIGINT NOT NULL,
  status TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL
);
CREATE INDEX pairings_inviter ON pairings(inviter_key);
CREATE INDEX pairings_invitee ON pairings(invitee_key);
CREATE TABLE commands (
  id TEXT PRIMARY KEY,
  device_key TEXT NOT NULL REFERENCES devices(device_key),
  kind TEXT NOT NULL,
  payload TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  done_at BIGINT,
  ok BIGINT NOT NULL,
  error TEXT NOT NULL
);
CREATE INDEX commands_device ON commands(device_key, done_at);
CREATE TABLE status_reports (
  device_key TEXT PRIMARY KEY REFERENCES devices(device_key),
  report TEXT NOT NULL,
  received_at BIGINT NOT NULL
);
)sql",
};
// Follows from the number of scripts: with one script the version is 1. A schema change goes in as
// a new script at the end, because a database already at version 1 starts at kMigrations[1] and
// would never see an edit to kMigrations[0].
constexpr int64_t kSchemaVersion = int64_t(std::size(kMigrations));

// Brings the database from its stored version up to kSchemaVersion inside one Write. The advisory
// lock lasts until the transaction ends, so the version has to be read after the lock is taken and
// stored before the Write returns.
Status Migrate(sql::Db& db, const Context& ctx) {
  return db.Write(ctx, [&](sql::Conn& c) -> Status {
    // Two coordinators starting at once on one PostgreSQL database: the
    // first migrates, the second waits here and then finds nothing to do.
    if (db.Dialect() == "postgres") TAVIK_TRY(c.Script("SELECT pg_advisory_xact_lock(7420742)"));
    // Runs at every start, hence IF NOT EXISTS. The version table stays out of kMigrations because
    // it must exist before anyone can know which scripts to run.
    TAVIK_TRY(c.Script("CREATE TABLE IF NOT EXISTS coord_schema (version BIGINT NOT NULL)"));
    TAVIK_ASSIGN(auto rows, c.Query("SELECT version FROM coord_schema"));
    int64_t have = 0;
    if (rows.empty()) {
      // A new database gets its one row here. Without it the UPDATE at the end would match nothing
      // and the next start would run the first script again, failing on tables that exist.
      TAVIK_TRY(c.Exec("INSERT INTO coord_schema (version) VALUES (0)"));
    } else {
      have = rows[0].Int(0);
    }
    // An older program must not work on a schema it does not know, so it stops here before it
    // changes any table.
    if (have > kSchemaVersion)
      return Fail(Errorf("database schema {} is newer than this program ({})", have, kSchemaVersion));
    // The stored version doubles as the index of the next script. With have = 0 the loop runs
    // kMigrations[0] and an error names it "migration 1"; with have equal to kSchemaVersion it
    // does nothing.
    for (int64_t v = have; v < kSchemaVersion; ++v) {
      TAVIK_TRY_WRAP(c.Script(kMigrations[v]), fmt::format("migration {}", v + 1));
    }
    // Needs no WHERE, as the table holds a single row.
    TAVIK_TRY(c.Exec("UPDATE coord_schema SET version = ?", {V(kSchemaVersion)}));
    return Ok();
  });
}

// Keeps the list in one TEXT column as a JSON array; an empty list becomes [] and not NULL, which
// the NOT NULL column would refuse. AddressesOf reads it back.
std::string AddressesText(const std::vector<std::string>& a) { return nlohmann::json(a).dump(); }

// Never fails on bad text: with exceptions turned off, parse returns a discarded value, which is
// no array, so the result is empty. Elements that are not strings are dropped, so ["a", 1, "b"]
// gives a and b.
std::vector<std::string> AddressesOf(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (j.is_array())
    for (const auto& e : j)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Rounds toward zero, so 1500 microseconds count as 1 ms.
int64_t Millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Reads by position, so the indexes must follow the order of kAccountCols. Swapping two text
// columns would still compile and quietly mix up the fields.
Account ReadAccount(const sql::Row& r) {
  return Account{r.Text(0), r.Text(1), r.Text(2), r.OptTime(3), r.TimeAt(4)};
}
constexpr std::string_view kAccountCols = "id, email, password_hash, confirmed_at, created_at";

}  // namespace

// Translates the unique violation alone; other errors, ErrNonceUsed among them, pass through
// unchanged. That lets SaveHello and SaveStatus report a used nonce although their whole Write is
// mapped.
Error MapError(const Error& e) {
  if (e.Is(sql::ErrUniqueViolation)) return ErrDuplicate;
  return e;
}

// For updates whose WHERE clause carries the precondition. Zero rows means that it did not hold,
// and the caller chooses through `none` what that is called: ErrNotFound when only a key is
// tested, ErrConflict when a status is tested too. Both databases count matched rows, so writing a
// value that is already there still succeeds.
Status ExecChanged(sql::Db& db, const Context& ctx, std::string_view q,
                   std::initializer_list<sql::Value> args, const Error& none) {
  std::vector<sql::Value> a(args);
  return Mapped(db.Write(ctx, [&](sql::Conn& c) -> Status {
    TAVIK_ASSIGN(int64_t n, c.Exec(q, a));
    if (n == 0) return Fail(none);
    return Ok();
  }));
}

// The indexes follow kDeviceCols. The last one, the account's email, is no column of devices, so a
// query that feeds this function has to bring it in through kDeviceFrom.
Device ReadDevice(const sql::Row& r) {
  Device d;
  d.key = r.Text(0);
  d.id = r.Text(1);
  d.name = r.Text(2);
  d.platform = r.Text(3);
  d.version = r.Text(4);
  d.peerId = r.Text(5);
  d.addresses = AddressesOf(r.Text(6));
  d.accountId = r.Text(7);
  d.createdAt = r.TimeAt(8);
  d.lastHelloAt = r.OptTime(9);
  d.accountEmail = r.Text(10);
  return d;
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() { Close(); }

// Migrates before the Store is built, so a caller never holds a Store whose schema is behind. If
// opening or migrating fails, impl goes out of scope and takes the database handle with it.
Result<std::unique_ptr<Store>> Store::Open(const Context& ctx, const Options& opts) {
  auto impl = std::make_unique<Impl>();
  if (opts.driver == "sqlite") {
    TAVIK_ASSIGN(impl->db, sql::OpenSQLite(opts.source));
  } else if (opts.driver == "postgres") {
    TAVIK_ASSIGN(impl->db, sql::OpenPostgres(opts.source));
  } else {
    // The names are compared exactly, so "SQLite" or an empty driver ends up here too.
    return Fail(Errorf("unknown database driver {} (sqlite or postgres)", Quote(opts.driver)));
  }
  TAVIK_TRY_WRAP(Migrate(*impl->db, ctx), "migrate database");
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

std::string_view Store::Dialect() const { return impl_->db->Dialect(); }

// Leaves db in place, so an explicit Close followed by the destructor reaches the database's Close
// twice, and that call has to tolerate it.
void Store::Close() {
  if (impl_ && impl_->db) impl_->db->Close();
}

Result<int64_t> Store::SchemaVersion(const Context& ctx) {
  return ReadOne<int64_t>(*impl_->db, ctx, "SELECT version FROM coord_schema", {},
                          [](const sql::Row& r) { return r.Int(0); });
}

// --- replay guard

Status InsertNonce(sql::Conn& c, const Nonce& n) {
  // The primary key (device_key, nonce) does the checking: the insert itself fails for a pair seen
  // before, so no gap lies between looking and recording. The same nonce from another device is a
  // different pair and goes through.
  auto r = c.Exec("INSERT INTO nonces (device_key, nonce, expires_at) VALUES (?, ?, ?)",
                  {V(n.key), V(n.nonce), V(n.expires)});
  // Translated here and not by MapError, which would turn a replay into ErrDuplicate and make it
  // look like a clash of ids.
  if (!r) return Fail(r.error().Is(sql::ErrUniqueViolation) ? ErrNonceUsed : r.error());
  return Ok();
}

// For requests that store nothing else. SaveHello and SaveStatus call InsertNonce within their own
// Write instead, so that the nonce and the data are kept or dropped together.
Status Store::RememberNonce(const Context& ctx, const Nonce& n) {
  return impl_->db->Write(ctx, [&](sql::Conn& c) { return InsertNonce(c, n); });
}

// Housekeeping that the lookups do not depend on for tokens and login requests, since they test
// expires_at themselves. It matters for nonces: once a row is gone the same nonce is accepted
// again, so its expiry must outlast the time in which a request counts as fresh.
Status Store::PurgeExpired(const Context& ctx, Time now, Duration pairingMaxAge) {
  int64_t t = UnixMillis(now);
  return impl_->db->Write(ctx, [&](sql::Conn& c) -> Status {
    TAVIK_TRY(c.Exec("DELETE FROM nonces WHERE expires_at < ?", {V(t)}));
    TAVIK_TRY(c.Exec("DELETE FROM tokens WHERE expires_at < ?", {V(t)}));
    // Login requests stay a day (86,400,000 ms) past their expiry, so until then a lookup by id or
    // token still finds them.
    TAVIK_TRY(c.Exec("DELETE FROM login_requests WHERE expires_at < ?", {V(t - 24 * 3600 * 1000)}));
    // Pairings are marked and not deleted. Age counts from created_at, so revealing a nonce or
    // confirming does not extend the time, and active or declined pairings are left alone.
    TAVIK_TRY(c.Exec(
        "UPDATE pairings SET status = ?, updated_at = ? WHERE status IN (?, ?) AND created_at < ?",
        {V(kPairingExpired), V(t), V(kPairingPending), V(kPairingConfirming), V(t - Millis(pairingMaxAge))}));
    // Throttle windows are at most a day long.
    TAVIK_TRY(c.Exec("DELETE FROM throttle WHERE window_start < ?", {V(t - 24 * 3600 * 1000)}));
    return Ok();
  });
}

// --- accounts

Status Store::CreateAccount(const Context& ctx, const Account& a) {
  // ErrDuplicate can mean the email or the id, as both are unique; the error does not say which.
  return Mapped(impl_->db->Write(ctx, [&](sql::Conn& c) -> Status {
    return c.Do(
        "INSERT INTO accounts (id, email, password_hash, confirmed_at, created_at) VALUES (?, ?, ?, ?, ?)",
        {V(a.id), V(a.email), V(a.passwordHash), V(a.confirmedAt), V(a.createdAt)});
  }));
}

// Matches the stored text exactly, upper and lower case included, so callers must bring an address
// into the same form here as for CreateAccount.
Result<Account> Store::AccountByEmail(const Context& ctx, std::string_view email) {
  return ReadOne<Account>(*impl_->db, ctx,
                          fmt::format("SELECT {} FROM accounts WHERE email = ?", kAccountCols), {V(email)},
                          ReadAccount);
}

Result<Account> Store::AccountByID(const Context& ctx, std::string_view id) {
  return ReadOne<Account>(*impl_->db, ctx, fmt::format("SELECT {} FROM accounts WHERE id = ?", kAccountCols),
                          {V(id)}, ReadAccount);
}

// COALESCE keeps the first confirmation: an account confirmed at 1000 and again at 2000 stays at
// 1000. The second call still matches the row and returns Ok.
Status Store::ConfirmAccount(const Context& ctx, std::string_view id, Time at) {
  return ExecChanged(*impl_->db, ctx,
                     "UPDATE accounts SET confirmed_at = COALESCE(confirmed_at, ?) WHERE id = ?",
                     {V(at), V(id)}, ErrNotFound);
}

// Tokens handed out before stay valid; DeleteTokens is the call that ends them.
Status Store::SetPassword(const Context& ctx, std::string_view id, std::string_view hash) {
  return ExecChanged(*impl_->db, ctx, "UPDATE accounts SET password_hash = ? WHERE id = ?", {V(hash), V(id)},
                     ErrNotFound);
}

// --- tokens

Status Store::CreateToken(const Context& ctx, std::string_view hash, std::string_view kind,
                          std::string_view accountId, Time expires) {
  // Takes the hash ready-made. TokenAccount and TakeToken compare it as it stands, so callers must
  // hash the same way for all three.
  return Mapped(impl_->db->Write(ctx, [&](sql::Conn& c) -> Status {
    return c.Do("INSERT INTO tokens (hash, kind, account_id, expires_at) VALUES (?, ?, ?, ?)",
                {V(hash), V(kind), V(accountId), V(expires)});
  }));
}

// Leaves the token in place, so it can be used repeatedly. A wrong kind or a passed expiry gives
// the same ErrNotFound as an unknown hash, and a token is no longer valid at the very millisecond
// of expires_at.
Result<std::string> Store::TokenAccount(const Context& ctx, std::string_view hash, std::string_view kind,
                                        Time now) {
  return ReadOne<std::string>(*impl_->db, ctx,
                              "SELECT account_id FROM tokens WHERE hash = ? AND kind = ? AND expires_at > ?",
                              {V(hash), V(kind), V(now)}, [](const sql::Row& r) { return r.Text(0); });
}

// The one-time counterpart of TokenAccount.
Result<std::string> Store::TakeToken(const Context& ctx, std::string_view hash, std::string_view kind,
                                     Time now) {
  std::string account;
  TAVIK_TRY(impl_->db->Write(ctx, [&](sql::Conn& c) -> Status {
    // Lookup and removal are one statement, so of two callers with the same token just one gets
    // the row back. A SELECT followed by a DELETE could serve both.
    TAVIK_ASSIGN(auto rows, c.Query("DELETE FROM tokens WHERE hash = ? AND kind = ? AND expires_at > ? "
                                    "RETURNING account_id",
                                    {V(hash), V(kind), V(now)}));
    if (rows.empty()) return Fail(ErrNotFound);
    account = rows[0].Text(0);
    return Ok();
  }));
  return account;
}

// Touches a single kind and leaves the account's other tokens; having none to delete is no error.
Status Store::DeleteTokens(const Context& ctx, std::string_view accountId, std::string_view kind) {
  return impl_->db->Write(ctx, [&](sql::Conn& c) -> Status {
    return c.Do("DELETE FROM tokens WHERE account_id = ? AND kind = ?", {V(accountId), V(kind)});
  });
}

// --- throttle

Result<int64_t> Store::AddFailure(const Context& ctx, std::string_view key, Time now, Duration window) {
  // The window is fixed by its first failure, and later ones do not move it. With t = 100000 and a
  // window of 60000, start is 40000: a row begun at 30000 restarts with count 1 at 100000, while
  // one begun at 50000 goes from 2 to 3 and keeps 50000. Both CASE tests see the old row, and the
  // single statement keeps parallel failures from overwriting each other's count.
  int64_t t = UnixMillis(now), start = t - Millis(window);
  int64_t count = 0;
  TAVIK_TRY(impl_->db->Write(ctx, [&](sql::Conn& c) -> Status {
    // A window that has passed starts over with this failure.
    TAVIK_ASSIGN(
        auto rows,
        c.Query("INSERT INTO throttle (scope, failures, window_start) VALUES (?, 1, ?) "
                "ON CONFLICT (scope) DO UPDATE SET "
                "failures = CASE WHEN throttle.window_start < ? THEN 1 ELSE throttle.failures + 1 END, "
                "window_start = CASE WHEN throttle.window_start < ? THEN excluded.window_start "
                "ELSE throttle.window_start END "
                "RETURNING failures",
                {V(key), V(t), V(start), V(start)}));
    count = rows.empty() ? 0 : rows[0].Int(0);
    return Ok();
  }));
  return count;
}

// Uses >= where AddFailure restarts on <, so both agree that a window begun exactly at the limit
// still counts.
Result<int64_t> Store::Failures(const Context& ctx, std::string_view key, Time now, Duration window) {
  auto r = ReadOne<int64_t>(
      *impl_->db, ctx, "SELECT failures FROM throttle WHERE scope = ? AND window_start >= ?",
      {V(key), V(UnixMillis(now) - Millis(window))}, [](const sql::Row& r) { return r.Int(0); });
  // No row and a window that has passed both mean zero failures. Other errors must go on to the
  // caller, or a broken database would look like a clean record.
  if (!r && r.error() == ErrNotFound) return int64_t{0};
  return r;
}

Status Store::ClearFailures(const Context& ctx, std::string_view key) {
  return impl_->db->Write(
      ctx, [&](sql::Conn& c) -> Status { return c.Do("DELETE FROM throttle WHERE scope = ?", {V(key)}); });
}

// --- devices

Result<Device> Store::SaveHello(const Context& ctx, const Device& d, Time now, const Nonce* n) {
  std::optional<Device> out;
  std::string select = fmt::format("SELECT {}{}WHERE d.device_key = ?", kDeviceCols, kDeviceFrom);
  TAVIK_TRY(Mapped(impl_->db->Write(ctx, [&](sql::Conn& c) -> Status {
    // Comes first so that a replayed hello ends before it can overwrite the device's name or
    // addresses.
    if (n) TAVIK_TRY(InsertNonce(c, *n));
    // A known key keeps its device_id, created_at and account_id, which the update leaves out, so
    // a hello cannot undo a link. The conflict clause covers device_key only: a new key with a
    // device_id already taken breaks the other unique rule and comes back as ErrDuplicate.
    TAVIK_TRY(
        c.Exec("INSERT INTO devices (device_key, device_id, name, platform, version, peer_id, addresses, "
               "created_at, last_hello_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
               "ON CONFLICT (device_key) DO UPDATE SET name = excluded.name, platform = excluded.platform, "
               "version = excluded.version, peer_id = excluded.peer_id, addresses = excluded.addresses, "
               "last_hello_at = excluded.last_hello_at",
               {V(d.key), V(d.id), V(d.name), V(d.platform), V(d.version), V(d.peerId),
                V(AddressesText(d.addresses)), V(now), V(now)}));
    // Read back because the stored row knows more than `d`: the first created_at and the linked
    // account with its email.
    TAVIK_ASSIGN(auto rows, c.Query(select, {V(d.key)}));
    if (rows.empty()) return Fail(ErrNotFound);
    out = ReadDevice(rows[0]);
    return Ok();
  })));
  return std::move(*out);
}

Result<Device> Store::DeviceByKey(const Context& ctx, std::string_view key) {
  return ReadOne<Device>(*impl_->db, ctx,
                         fmt::format("SELECT {}{}WHERE d.device_key = ?", kDeviceCols, kDeviceFrom), {V(key)},
                         ReadDevice);
}

Result<Device> Store::DeviceByID(const Context& ctx, std::string_view deviceID) {
  return ReadOne<Device>(*impl_->db, ctx,
                         fmt::format("SELECT {}{}WHERE d.device_id = ?", kDeviceCols, kDeviceFrom),
                         {V(deviceID)}, ReadDevice);
}

// Linking again to the same account succeeds, but a device held by another account must go through
// UnlinkDevice first. With the test in the WHERE clause, two accounts claiming one device cannot
// both win.
Status Store::LinkDevice(const Context& ctx, std::string_view key, std::string_view accountId) {
  return impl_->db->Write(ctx, [&](sql::Conn& c) -> Status {
    TAVIK_ASSIGN(int64_t n, c.Exec("UPDATE devices SET account_id = ? WHERE device_key = ? AND "
                                   "(account_id IS NULL OR account_id = ?)",
                                   {V(accountId), V(key), V(accountId)}));
    if (n > 0) return Ok();
    // Zero rows has two causes, an unknown key or a foreign account, and this query tells them
    // apart.
    TAVIK_ASSIGN(auto rows, c.Query("SELECT 1 FROM devices WHERE device_key = ?", {V(key)}));
    return Fail(rows.empty() ? ErrNotFound : ErrConflict);
  });
}

// Succeeds for a device that has no account as well, since the row still matches. Pairings hang on
// the device key and are not affected.
Status Store::UnlinkDevice(const Context& ctx, std::string_view key) {
  return ExecChanged(*impl_->db, ctx, "UPDATE devices SET account_id = NULL WHERE device_key = ?", {V(key)},
                     ErrNotFound);
}

// The key breaks ties between devices created in the same millisecond, so the order stays the same
// from call to call.
Result<std::vector<Device>> Store::DevicesOfAccount(const Context& ctx, std::string_view accountId) {
  return ReadAll<Device>(*impl_->db, ctx,
                         fmt::format("SELECT {}{}WHERE d.account_id = ? ORDER BY d.created_at, d.device_key",
                                     kDeviceCols, kDeviceFrom),
                         {V(accountId)}, ReadDevice);
}

}  // namespace tavik::coorddb
