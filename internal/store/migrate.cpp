/*
 * Parses embedded SQL files into a sorted list of migrations and brings a database up to a wanted
 * version. A new Migrator checks the files before any database is touched; UpTo then makes sure
 * the version table exists and runs the pending up scripts in order. Each script commits together
 * with its version record, so a failure or cancellation keeps the finished ones and a later run
 * goes on from there.
 */
#include "store/migrate.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "base/format.h"
#include "store/sqlite.h"

namespace tavik::store::detail {

namespace {

// Splits a file into its sections. The markers stand on lines of their own.
Result<Migration> parseFile(const EmbeddedFile& f) {
  Migration m;
  m.source = f.name;
  std::string_view name = f.name;
  auto us = name.find('_');
  if (!name.ends_with(".sql") || us == 0 || us == std::string_view::npos) {
    return Fail(Errorf("{}: not a migration file name", Quote(name)));
  }
  // Parsing must end exactly at the underscore: "0000x_a.sql" stops at the x and is refused.
  // Leading zeros are fine, so "00001" gives 1. Version 0 is taken by the first row of the version
  // table.
  auto [p, ec] = std::from_chars(name.data(), name.data() + us, m.version);
  if (ec != std::errc() || p != name.data() + us || m.version <= 0) {
    return Fail(Errorf("{}: bad version number", Quote(name)));
  }
  enum { kNone, kUp, kDown } section = kNone;
  bool sawUp = false;
  std::string_view text = f.text;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Trimming serves only the marker comparison; the SQL is stored with its line as written.
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == ' ')) trimmed.remove_suffix(1);
    if (trimmed == "-- +up") {
      if (sawUp) return Fail(Errorf("{}: two up sections", Quote(name)));
      section = kUp;
      sawUp = true;
      continue;
    }
    if (trimmed == "-- +down") {
      // Also refuses a second down section, since section is then kDown.
      if (section != kUp) return Fail(Errorf("{}: down section before up section", Quote(name)));
      section = kDown;
      continue;
    }
    // Text before the first marker belongs to no section and is dropped.
    std::string& out = section == kUp ? m.up : m.down;
    if (section != kNone) {
      out.append(line);
      out.push_back('\n');
    }
  }
  if (!sawUp) return Fail(Errorf("{}: no up section", Quote(name)));
  return m;
}

Result<bool> versionTableExists(Conn& c) {
  TAVIK_ASSIGN(Stmt q, c.Prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?"));
  q.Bind(1, kVersionTable);
  TAVIK_TRY(q.Step());
  return q.Int(0) > 0;
}

Status ensureVersionTable(Conn& c) {
  // The check and the creation share one transaction, so two processes opening a new file cannot
  // both create the table.
  TAVIK_ASSIGN(Tx tx, Tx::Begin(c));
  TAVIK_ASSIGN(bool exists, versionTableExists(c));
  if (exists) return tx.Commit();
  TAVIK_TRY(c.ExecScript(
      fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY AUTOINCREMENT, version_id INTEGER NOT NULL, "
                  "is_applied INTEGER NOT NULL, tstamp TIMESTAMP DEFAULT (datetime('now')));"
                  "INSERT INTO {} (version_id, is_applied) VALUES (0, 1);",
                  kVersionTable, kVersionTable)));
  return tx.Commit();
}

// True when the latest record of `version` says applied.
Result<bool> applied(Conn& c, int64_t version) {
  // The newest record decides, and a version without a record counts as not applied.
  TAVIK_ASSIGN(
      Stmt q, c.Prepare(fmt::format("SELECT is_applied FROM {} WHERE version_id = ? ORDER BY id DESC LIMIT 1",
                                    kVersionTable)));
  q.Bind(1, version);
  TAVIK_ASSIGN(bool row, q.Step());
  return row && q.Int(0) != 0;
}

}  // namespace

Result<Migrator> Migrator::New(const std::vector<EmbeddedFile>& files) {
  Migrator r;
  std::set<int64_t> seen;
  for (const auto& f : files) {
    TAVIK_ASSIGN(Migration m, parseFile(f));
    if (!seen.insert(m.version).second) return Fail(Errorf("duplicate version {} ({})", m.version, m.source));
    r.migrations_.push_back(std::move(m));
  }
  // UpTo stops at the first version above its limit, which is right only in ascending order.
  std::sort(r.migrations_.begin(), r.migrations_.end(),
            [](const Migration& a, const Migration& b) { return a.version < b.version; });
  return r;
}

Status Migrator::UpTo(const Context& ctx, Conn& c, int64_t version) const {
  TAVIK_TRY_WRAP(ensureVersionTable(c), "create version table");
  for (const auto& m : migrations_) {
    if (m.version > version) break;
    TAVIK_TRY(ctx.Err());
    // Checked again inside the write transaction, so that two processes
    // opening the same file at once apply each migration only once.
    auto run = [&]() -> Status {
      TAVIK_ASSIGN(Tx tx, Tx::Begin(c));
      TAVIK_ASSIGN(bool done, applied(c, m.version));
      // Leaves without a commit, as nothing was written.
      if (done) return Ok();
      TAVIK_TRY(c.ExecScript(m.up));
      TAVIK_ASSIGN(Stmt ins, c.Prepare(fmt::format("INSERT INTO {} (version_id, is_applied) VALUES (?, 1)",
                                                   kVersionTable)));
      ins.Bind(1, m.version);
      TAVIK_TRY(ins.Exec());
      return tx.Commit();
    };
    if (auto st = run(); !st) return Fail(Wrap(st.error(), fmt::format("migration {}", m.source)));
  }
  return Ok();
}

Result<int64_t> Migrator::Version(const Context& ctx, Conn& c) const {
  TAVIK_TRY(ctx.Err());
  TAVIK_ASSIGN(bool exists, versionTableExists(c));
  if (!exists) return int64_t{0};
  // Takes the highest version whose newest record says applied. With records 1 applied, 2 applied,
  // 2 not applied, the result is 1.
  TAVIK_ASSIGN(Stmt q, c.Prepare(fmt::format(
                           "SELECT coalesce(max(v.version_id), 0) FROM {0} v WHERE v.is_applied = 1 "
                           "AND v.id = (SELECT max(w.id) FROM {0} w WHERE w.version_id = v.version_id)",
                           kVersionTable)));
  TAVIK_TRY(q.Step());
  return q.Int(0);
}

Status MigrateFileTo(const Context& ctx, const std::filesystem::path& path, int64_t version) {
  auto c = Conn::Open(path);
  if (!c) return Fail(c.error().err);
  TAVIK_ASSIGN(Migrator m, Migrator::New(EmbeddedMigrations()));
  return m.UpTo(ctx, **c, version);
}

}  // namespace tavik::store::detail
