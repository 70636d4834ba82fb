// Opening, connection settings, migrations, and a closed or broken database.
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "base/file.h"
#include "store/migrate.h"
#include "store/store_test_util.h"

namespace tavik::store::testing {
namespace {

// Lists table names in sorted order, without SQLite's own tables such as sqlite_sequence, which
// the AUTOINCREMENT of the version table brings in. A failed Prepare or Step ends the list and
// reports nothing itself.
std::vector<std::string> userTables(detail::Conn& c) {
  std::vector<std::string> out;
  auto s = c.Prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  while (s && s->Step().value_or(false)) out.push_back(s->Text(0));
  return out;
}

// Gives the first column of the first row; a query without a row fails the test. It uses EXPECT
// because the ASSERT macros work only in functions that return void.
int64_t scalar(detail::Conn& c, const std::string& sql) {
  auto s = c.Prepare(sql);
  EXPECT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->Step().value_or(false)) << sql;
  return s->Int(0);
}

std::string text(detail::Conn& c, const std::string& sql) {
  auto s = c.Prepare(sql);
  EXPECT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->Step().value_or(false)) << sql;
  return s->Text(0);
}

// Neither of the two parent directories exists, so Open has to create them as well as the file,
// and then run all nine migrations.
TEST(StoreOpen, NewFileEndsAtVersion9WithOnlyTheScheduleRow) {
  TempDir dir;
  const auto path = dir.path() / "missing" / "data" / "agent.db";
  auto db = Open(Context::Background(), path);
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_EQ((*db)->SchemaVersion(Context::Background()).value_or(-1), 9);

  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "missing").c_str(), &st), 0);
  // 0777 & ~0750 is 027: write for the group and everything for others. None of these bits may be
  // set, while a stricter umask may still clear more. A mode of 0755 would leave 05 and fail.
  EXPECT_EQ(st.st_mode & 0777 & ~0750, 0u) << std::oct << (st.st_mode & 0777);
  // Checked while db is open, because SQLite normally deletes the WAL file when the last
  // connection closes.
  EXPECT_TRUE(std::filesystem::exists(path.string() + "-wal"));

  auto c = detail::Conn::Open(path);
  ASSERT_TRUE(c);
  auto tables = userTables(**c);
  // The order matters, as userTables sorts by name. A migration that adds or drops a table needs a
  // change here and in the version numbers these tests expect.
  EXPECT_EQ(tables, (std::vector<std::string>{"backup_source", "buddy", "challenge", "device", "event",
                                              "hosting", "invite_nonce", "pair_request", "repository", "run",
                                              "schedule", "session", "setting", "share", "share_invite",
                                              "share_member", detail::kVersionTable}));
  for (const auto& t : tables) {
    // These two tables hold rows from the start: the default schedule and the version records.
    if (t == "schedule" || t == detail::kVersionTable) continue;
    EXPECT_EQ(scalar(**c, "SELECT count(*) FROM " + t), 0) << t;
  }
  EXPECT_EQ(
      scalar(**c,
             "SELECT count(*) FROM schedule WHERE id = 1 AND spec = '02:00' AND bandwidth_limit_kbps = 0 "
             "AND only_on_ac_power = 0"),
      1);
  // Together with the check above, this proves that the default row is the only one.
  EXPECT_EQ(scalar(**c, "SELECT count(*) FROM schedule"), 1);
}

// foreign_keys, busy_timeout and synchronous belong to a connection and not to the file, so they
// have to be set at each opening. The test reads them from a connection opened after the Store is
// gone, which shows that Conn::Open sets them itself.
TEST(StoreOpen, EveryConnectionHasTheAgentSettings) {
  TempDir dir;
  const auto path = dir.path() / "agent.db";
  ASSERT_TRUE(Open(Context::Background(), path));
  auto c = detail::Conn::Open(path);
  ASSERT_TRUE(c);
  EXPECT_EQ(scalar(**c, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(text(**c, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(**c, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(scalar(**c, "PRAGMA synchronous"), 1);  // NORMAL
  // Transactions take the write lock at once: a second writer cannot begin.
  auto tx = detail::Tx::Begin(**c);
  ASSERT_TRUE(tx);
  auto other = detail::Conn::Open(path);
  ASSERT_TRUE(other);
  // Without a wait the second Begin fails at once instead of after the 5000 ms set on opening.
  sqlite3_busy_timeout((*other)->raw(), 0);
  auto st = detail::Tx::Begin(**other);
  // The failure has to come from Begin itself. A plain deferred BEGIN would succeed here and meet
  // the lock only at its first write, after the caller had already read and checked.
  ASSERT_FALSE(st);
  EXPECT_EQ(SqliteCode(st.error()), SQLITE_BUSY);
}

TEST(StoreOpen, OpeningACurrentDatabaseChangesNothing) {
  TempDir dir;
  const auto path = dir.path() / "agent.db";
  {
    // The block ends the first Store before the counters are read, so its own writes cannot be
    // taken for changes made by the second opening.
    auto db = Open(Context::Background(), path);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->SetSetting(Context::Background(), "k", "v"));
  }
  auto c = detail::Conn::Open(path);
  ASSERT_TRUE(c);
  const std::string versions = "SELECT count(*) FROM " + std::string(detail::kVersionTable);
  // SQLite raises schema_version with each change of the schema, so an equal value later means
  // that no table or index was created or dropped.
  const int64_t cookie = scalar(**c, "PRAGMA schema_version");
  const int64_t rows = scalar(**c, versions);
  // Values of data_version can be compared only within one connection, so c stays open and is
  // asked again below.
  const int64_t dataVersion = scalar(**c, "PRAGMA data_version");
  EXPECT_EQ(rows, 10);  // version 0 and nine migrations

  auto again = Open(Context::Background(), path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->SchemaVersion(Context::Background()).value_or(-1), 9);
  EXPECT_EQ(scalar(**c, "PRAGMA schema_version"), cookie);
  EXPECT_EQ(scalar(**c, versions), rows);
  // data_version changes when another connection commits anything.
  EXPECT_EQ(scalar(**c, "PRAGMA data_version"), dataVersion);
  EXPECT_EQ((*again)->Setting(Context::Background(), "k").value_or(""), "v");
}

// Builds a database at version 4, fills it, and lets Open run migrations 5 to 9 over it. Sessions
// and the ui_credential table must be gone afterwards, while an ordinary setting must survive.
TEST(StoreOpen, MigrationFiveSignsEverybodyOut) {
  TempDir dir;
  const auto path = dir.path() / "agent.db";
  ASSERT_TRUE(detail::MigrateFileTo(Context::Background(), path, 4));
  {
    auto c = detail::Conn::Open(path);
    ASSERT_TRUE(c);
    // Written with plain SQL because opening a Store would first migrate the file to version 9,
    // where ui_credential no longer exists. The values go by column position, so they fit the
    // version 4 tables only.
    ASSERT_TRUE((*c)->ExecScript(
        "INSERT INTO session VALUES (x'01', 'a', 1, 9999999999999), (x'02', 'b', 1, 9999999999999);"
        "INSERT INTO ui_credential VALUES (1, 'hash', 1);"
        "INSERT INTO setting VALUES ('hosting_location', '/srv');"));
    // Confirms that MigrateFileTo stopped at 4; otherwise the checks below could pass without an
    // upgrade having taken place.
    auto m = detail::Migrator::New(detail::EmbeddedMigrations());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Version(Context::Background(), **c).value_or(-1), 4);
  }
  auto db = Open(Context::Background(), path);
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_EQ((*db)->SchemaVersion(Context::Background()).value_or(-1), 9);
  auto c = detail::Conn::Open(path);
  ASSERT_TRUE(c);
  EXPECT_EQ(scalar(**c, "SELECT count(*) FROM session"), 0);
  EXPECT_EQ(scalar(**c, "SELECT count(*) FROM sqlite_master WHERE name = 'ui_credential'"), 0);
  EXPECT_EQ((*db)->Setting(Context::Background(), "hosting_location").value_or(""), "/srv");
}

TEST(StoreOpen, DownSectionsUndoTheirUpSections) {
  // No code path runs them, but they must stay correct for manual recovery.
  TempDir dir;
  const auto path = dir.path() / "agent.db";
  // The scripts are run directly and not through Up, which would add the version table and, with
  // it, sqlite_sequence. The final check for an empty schema could then not hold.
  auto m = detail::Migrator::New(detail::EmbeddedMigrations());
  ASSERT_TRUE(m);
  auto c = detail::Conn::Open(path);
  ASSERT_TRUE(c);
  std::vector<std::vector<std::string>> schemaBefore;
  for (const auto& mig : m->Migrations()) {
    // Entry i is the table list before migration i goes up, hence what its down section must bring
    // back. Entry 0 is the empty list.
    schemaBefore.push_back(userTables(**c));
    ASSERT_TRUE((*c)->ExecScript(mig.up)) << mig.source;
  }
  // Walks from the last index to 0. The test of i comes before the decrement, so the unsigned
  // counter does not wrap inside the loop: with nine migrations the body sees 8 down to 0.
  for (size_t i = m->Migrations().size(); i-- > 0;) {
    const auto& mig = m->Migrations()[i];
    auto st = (*c)->ExecScript(mig.down);
    ASSERT_TRUE(st) << mig.source << ": " << st.error().Message();
    EXPECT_EQ(userTables(**c), schemaBefore[i]) << mig.source;
  }
  // sqlite_master also holds indexes, views and triggers, which userTables leaves out, so a
  // leftover of that kind shows up here.
  EXPECT_EQ(scalar(**c, "SELECT count(*) FROM sqlite_master"), 0);
}

TEST(Migrator, FailingMigrationRollsBackAndKeepsEarlierOnes) {
  TempDir dir;
  const auto path = dir.path() / "m.db";
  // The files are given out of order, so the test also relies on New sorting them. The second one
  // creates its table before it fails, which leaves something to roll back.
  auto m = detail::Migrator::New({
      {"00003_three.sql", "-- +up\nCREATE TABLE three (x);\n-- +down\nDROP TABLE three;\n"},
      {"00001_one.sql", "-- +up\nCREATE TABLE one (x);\n-- +down\nDROP TABLE one;\n"},
      {"00002_two.sql", "-- +up\nCREATE TABLE two (x);\nINSERT INTO nowhere VALUES (1);\n-- +down\n"},
  });
  ASSERT_TRUE(m) << m.error().Message();
  auto c = detail::Conn::Open(path);
  ASSERT_TRUE(c);
  auto st = m->Up(Context::Background(), **c);
  ASSERT_FALSE(st);
  // The message joins the file name added by UpTo and SQLite's own text.
  EXPECT_EQ(st.error().Message(), "migration 00002_two.sql: no such table: nowhere");
  // Version 1 was committed in its own transaction before the second migration began, and the
  // third was never started.
  EXPECT_EQ(m->Version(Context::Background(), **c).value_or(-1), 1);
  // Table two is missing because SQLite rolls back CREATE TABLE along with the rest of the
  // transaction.
  EXPECT_EQ(userTables(**c), (std::vector<std::string>{"one", detail::kVersionTable}));
  // A fixed migration set picks up where the failed run stopped.
  auto fixed = detail::Migrator::New({
      {"00001_one.sql", "-- +up\nCREATE TABLE one (x);\n"},
      {"00002_two.sql", "-- +up\nCREATE TABLE two (x);\n"},
      {"00003_three.sql", "-- +up\nCREATE TABLE three (x);\n"},
  });
  // Succeeds only if version 1 is skipped, since creating table one again would fail.
  ASSERT_TRUE(fixed->Up(Context::Background(), **c));
  EXPECT_EQ(fixed->Version(Context::Background(), **c).value_or(-1), 3);
  // Records for versions 0, 1, 2 and 3. A fifth row would mean that the failed attempt at version
  // 2 had left its record behind.
  EXPECT_EQ(scalar(**c, "SELECT count(*) FROM " + std::string(detail::kVersionTable)), 4);
}

TEST(Migrator, RejectsMalformedFiles) {
  struct Case {
    std::vector<detail::EmbeddedFile> files;
    // The whole message is compared, so a case also shows which check comes first: a wrong ending
    // is reported before the version is parsed. For duplicates, "00001" and "001" both give 1 and
    // the later file is named.
    const char* want;
  } cases[] = {
      {{{"init.sql", "-- +up\n"}}, "\"init.sql\": not a migration file name"},
      {{{"00001_a.txt", "-- +up\n"}}, "\"00001_a.txt\": not a migration file name"},
      {{{"0000x_a.sql", "-- +up\n"}}, "\"0000x_a.sql\": bad version number"},
      {{{"00000_a.sql", "-- +up\n"}}, "\"00000_a.sql\": bad version number"},
      {{{"00001_a.sql", "CREATE TABLE t (x);\n"}}, "\"00001_a.sql\": no up section"},
      {{{"00001_a.sql", "-- +down\n-- +up\n"}}, "\"00001_a.sql\": down section before up section"},
      {{{"00001_a.sql", "-- +up\n"}, {"001_b.sql", "-- +up\n"}}, "duplicate version 1 (001_b.sql)"},
  };
  for (const auto& tc : cases) {
    auto m = detail::Migrator::New(tc.files);
    ASSERT_FALSE(m) << tc.want;
    EXPECT_EQ(m.error().Message(), tc.want);
  }
}

TEST(StoreOpen, FailuresAreReportedAndLeaveNothingOpen) {
  TempDir dir;
  const auto garbage = dir.path() / "garbage.db";
  // 8192 bytes of x have no SQLite header. The "ping sqlite" prefix expected below shows that Open
  // notices this before it gets to the migrations.
  ASSERT_TRUE(WriteFileAtomic(garbage, std::string(8192, 'x')));
  auto notDB = Open(Context::Background(), garbage);
  ASSERT_FALSE(notDB);
  EXPECT_EQ(notDB.error().Message(), "ping sqlite: file is not a database");

  ASSERT_TRUE(WriteFileAtomic(dir.path() / "file", "x"));
  // A regular file stands where a directory is needed, so creating the parent directory fails.
  // Only the prefix is compared, as the rest of the text comes from elsewhere.
  auto underFile = Open(Context::Background(), dir.path() / "file" / "agent.db");
  ASSERT_FALSE(underFile);
  EXPECT_TRUE(underFile.error().Message().starts_with("create db dir: ")) << underFile.error().Message();

  // A schema that conflicts with a pending migration: that migration fails
  // and Open reports it.
  const auto broken = dir.path() / "broken.db";
  // Stops just before migration 6, so that the table made by hand below collides with the one this
  // migration creates.
  ASSERT_TRUE(detail::MigrateFileTo(Context::Background(), broken, 5));
  {
    auto c = detail::Conn::Open(broken);
    ASSERT_TRUE((*c)->ExecScript("CREATE TABLE invite_nonce (x)"));
  }
  auto mig = Open(Context::Background(), broken);
  ASSERT_FALSE(mig);
  EXPECT_EQ(mig.error().Message(),
            "apply migrations: migration 00006_invite_nonces.sql: table invite_nonce already exists");
  // Nothing holds the file: another connection can take the write lock at once.
  auto c = detail::Conn::Open(broken);
  // With no waiting time, a lock left behind by the failed Open makes Begin fail at once.
  sqlite3_busy_timeout((*c)->raw(), 0);
  EXPECT_TRUE(detail::Tx::Begin(**c));
}

// Every operation, for the closed-database test.
std::vector<std::pair<const char*, std::function<Status(Store&, const Context&)>>> allOperations() {
  // Drops the value of a Result and keeps its Status, so that all entries share one signature. The
  // lambdas copy st and h, because they are called after this function has returned. The IDs name
  // no existing records; both tests using the list expect the call to fail for another reason.
  // Nothing checks the list for completeness, so a new Store operation has to be added by hand.
  auto st = [](const auto& r) { return StatusOf(r); };
  const Bytes h(32, 1);
  return {
      {"SchemaVersion", [=](Store& s, const Context& c) { return st(s.SchemaVersion(c)); }},
      {"AddBuddy",
       [](Store& s, const Context& c) { return s.AddBuddy(c, Buddy{.id = "x", .publicKey = Key(1)}); }},
      {"ListBuddies", [=](Store& s, const Context& c) { return st(s.ListBuddies(c)); }},
      {"BuddyByID", [=](Store& s, const Context& c) { return st(s.BuddyByID(c, "x")); }},
      {"BuddyByPublicKey", [=](Store& s, const Context& c) { return st(s.BuddyByPublicKey(c, Key(1))); }},
      {"RemoveBuddy", [](Store& s, const Context& c) { return s.RemoveBuddy(c, "x"); }},
      {"UpdateBuddyAddress", [](Store& s, const Context& c) { return s.UpdateBuddyAddress(c, "x", "a"); }},
      {"TouchBuddy", [](Store& s, const Context& c) { return s.TouchBuddy(c, "x"); }},
      {"SetRemoteQuota", [](Store& s, const Context& c) { return s.SetRemoteQuota(c, "x", 1, 1); }},
      {"SetHostQuota", [](Store& s, const Context& c) { return s.SetHostQuota(c, "x", 1); }},
      {"SetHostUsage", [](Store& s, const Context& c) { return s.SetHostUsage(c, "x", 1); }},
      {"RecordRepository", [](Store& s, const Context& c) { return s.RecordRepository(c, "x", "r"); }},
      {"EnsureDevice",
       [=](Store& s, const Context& c) {
         return st(s.EnsureDevice(c, {"d", Key(1), "n"}));
       }},
      {"AddChallenge",
       [](Store& s, const Context& c) {
         return s.AddChallenge(c, "x", {"b", {1}, {2}});
       }},
      {"RemoveChallenge", [](Store& s, const Context& c) { return s.RemoveChallenge(c, "x", "b"); }},
      {"RandomChallenges", [=](Store& s, const Context& c) { return st(s.RandomChallenges(c, "x", 3)); }},
      {"BuddyHealth", [=](Store& s, const Context& c) { return st(s.BuddyHealth(c)); }},
      {"CreateSession", [=](Store& s, const Context& c) { return st(s.CreateSession(c, h, "t", 1h)); }},
      {"SessionByHash", [=](Store& s, const Context& c) { return st(s.SessionByHash(c, h)); }},
      {"DeleteSession", [=](Store& s, const Context& c) { return s.DeleteSession(c, h); }},
      {"DeleteExpiredSessions", [=](Store& s, const Context& c) { return st(s.DeleteExpiredSessions(c)); }},
      {"ListSources", [=](Store& s, const Context& c) { return st(s.ListSources(c)); }},
      {"ReplaceSources",
       [](Store& s, const Context& c) {
         return s.ReplaceSources(c, {{"/a", {}}});
       }},
      {"GetSchedule", [=](Store& s, const Context& c) { return st(s.GetSchedule(c)); }},
      {"SetSchedule",
       [](Store& s, const Context& c) {
         return s.SetSchedule(c, {"01:00", 0});
       }},
      {"StartRun", [=](Store& s, const Context& c) { return st(s.StartRun(c, "backup", "")); }},
      {"FinishRun",
       [](Store& s, const Context& c) { return s.FinishRun(c, 1, "success", 0, 0, std::nullopt); }},
      {"FailDanglingRuns", [](Store& s, const Context& c) { return s.FailDanglingRuns(c); }},
      {"ListRuns", [=](Store& s, const Context& c) { return st(s.ListRuns(c, 5)); }},
      {"AppendEvent",
       [=](Store& s, const Context& c) { return st(s.AppendEvent(c, Severity::kInfo, "a", "b")); }},
      {"ListEvents", [=](Store& s, const Context& c) { return st(s.ListEvents(c, 0, 5)); }},
      {"Setting", [=](Store& s, const Context& c) { return st(s.Setting(c, "k")); }},
      {"SetSetting", [](Store& s, const Context& c) { return s.SetSetting(c, "k", "v"); }},
      {"SettingOr", [=](Store& s, const Context& c) { return st(s.SettingOr(c, "k", "d")); }},
      {"UpsertPairRequest",
       [](Store& s, const Context& c) {
         return s.UpsertPairRequest(c, {"p", "n", Key(1), "a", {}});
       }},
      {"ListPairRequests", [=](Store& s, const Context& c) { return st(s.ListPairRequests(c)); }},
      {"PairRequestByID", [=](Store& s, const Context& c) { return st(s.PairRequestByID(c, "p")); }},
      {"DeletePairRequest", [](Store& s, const Context& c) { return s.DeletePairRequest(c, "p"); }},
      {"SaveInviteNonce", [](Store& s, const Context& c) { return s.SaveInviteNonce(c, "c", "n"); }},
      {"InviteNonce", [=](Store& s, const Context& c) { return st(s.InviteNonce(c, "c")); }},
      {"DeleteOldInviteNonces", [](Store& s, const Context& c) { return s.DeleteOldInviteNonces(c, 1h); }},
      {"AddShare",
       [](Store& s, const Context& c) { return s.AddShare(c, {.id = "s", .name = "n", .path = "/p"}); }},
      {"ListShares", [=](Store& s, const Context& c) { return st(s.ListShares(c)); }},
      {"ShareByID", [=](Store& s, const Context& c) { return st(s.ShareByID(c, "s")); }},
      {"RemoveShare", [](Store& s, const Context& c) { return s.RemoveShare(c, "s"); }},
      {"SetShareMembers", [](Store& s, const Context& c) { return s.SetShareMembers(c, "s", {"a"}); }},
      {"RemoveShareMember", [](Store& s, const Context& c) { return s.RemoveShareMember(c, "a"); }},
      {"SetShareSynced", [](Store& s, const Context& c) { return s.SetShareSynced(c, "s", ""); }},
      {"SetShareQuota", [](Store& s, const Context& c) { return s.SetShareQuota(c, "s", 1); }},
      {"SetShareExcludes", [](Store& s, const Context& c) { return s.SetShareExcludes(c, "s", {}); }},
      {"AddShareInvite",
       [](Store& s, const Context& c) {
         return s.AddShareInvite(c, {"s", "c", "e", {}});
       }},
      {"ShareInvites", [=](Store& s, const Context& c) { return st(s.ShareInvites(c, "")); }},
      {"ShareInvitesByCommitment",
       [=](Store& s, const Context& c) { return st(s.ShareInvitesByCommitment(c, "c")); }},
      {"DeleteShareInvite", [](Store& s, const Context& c) { return s.DeleteShareInvite(c, "s", "c"); }},
      {"DeleteOldShareInvites", [](Store& s, const Context& c) { return s.DeleteOldShareInvites(c, 1h); }},
  };
}

TEST(StoreClosed, EveryOperationFailsAfterClose) {
  TempDir dir;
  auto db = Open(Context::Background(), dir.path() / "agent.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Close());
  ASSERT_TRUE((*db)->Close());  // idempotent
  for (const auto& [name, op] : allOperations()) {
    auto st = op(**db, Context::Background());
    ASSERT_FALSE(st) << name;
    // Is looks for ErrClosed in the error, while the next check compares only the end of the
    // message, so an operation may put its own context in front.
    EXPECT_TRUE(st.error().Is(ErrClosed)) << name << ": " << st.error().Message();
    EXPECT_TRUE(st.error().Message().ends_with("sql: database is closed")) << name;
  }
}

TEST(StoreClosed, EveryOperationFailsWithACancelledContext) {
  TempDir dir;
  auto db = Open(Context::Background(), dir.path() / "agent.db");
  ASSERT_TRUE(db);
  // The Store stays open, so the cancelled context is the only reason for these calls to fail.
  // Reads are held to this as well as writes.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  for (const auto& [name, op] : allOperations()) {
    auto st = op(**db, ctx);
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().Is(ErrCanceled)) << name << ": " << st.error().Message();
  }
  // Nothing was written.
  auto c = detail::Conn::Open(dir.path() / "agent.db");
  ASSERT_TRUE(c);
  // AddBuddy, SetSetting, AppendEvent and AddShare from the list would leave rows in these four
  // tables. Counts are not negative, so a sum of 0 means that each table is empty.
  EXPECT_EQ(scalar(**c,
                   "SELECT (SELECT count(*) FROM buddy) + (SELECT count(*) FROM setting) + "
                   "(SELECT count(*) FROM event) + (SELECT count(*) FROM share)"),
            0);
}

}  // namespace
}  // namespace tavik::store::testing
