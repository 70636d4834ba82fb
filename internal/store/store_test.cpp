// Record operations of the agent database.
#include <sqlite3.h>

#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "store/json.h"
#include "store/store_test_util.h"

namespace tavik::store::testing {
namespace {

// ---- Schema rules: foreign keys, the partial unique index, cascades ----

TEST_F(StoreTest, ForeignKeysRejectRowsForUnknownBuddies) {
  // Each row names the buddy 'ghost', which was never added. SQLITE_CONSTRAINT is the primary code
  // that foreign key, unique and check failures share, so a new case must be valid in its other
  // columns or it proves nothing about the foreign key.
  struct Case {
    const char* name;
    std::string sql;
  } cases[] = {
      {"challenge", "INSERT INTO challenge VALUES ('ghost', 'b1', x'00', x'00', 1)"},
      {"hosting", "INSERT INTO hosting (buddy_id, storage_path, quota_bytes) VALUES ('ghost', '/x', 1)"},
      {"repository", "INSERT INTO repository VALUES ('ghost', 'r1', 1)"},
      {"run",
       "INSERT INTO run (kind, buddy_id, started_at, status) VALUES ('backup', 'ghost', 1, 'running')"},
  };
  // SQLite enforces foreign keys per connection, so these inserts can fail as expected only while
  // the connection from Raw() has enforcement switched on.
  auto c = Raw();
  for (const auto& tc : cases) {
    auto st = c->ExecScript(tc.sql);
    // ASSERT leaves the test when the insert succeeds, so error() is read only from a result that
    // holds one. The same order is kept throughout these tests.
    ASSERT_FALSE(st) << tc.name;
    EXPECT_EQ(SqliteCode(st.error()), SQLITE_CONSTRAINT) << tc.name << ": " << st.error().Message();
  }
  // The same through the record operations, wrapped with their texts.
  auto ch = db_->AddChallenge(ctx_, "ghost", {"b1", {1}, {2}});
  ASSERT_FALSE(ch);
  // The full text is compared here, which pins both the "add challenge: " prefix and the kind of
  // constraint. The numeric code alone could not tell a foreign key from a unique index.
  EXPECT_EQ(ch.error().Message(), "add challenge: FOREIGN KEY constraint failed");
  auto rep = db_->RecordRepository(ctx_, "ghost", "r1");
  ASSERT_FALSE(rep);
  EXPECT_EQ(SqliteCode(rep.error()), SQLITE_CONSTRAINT);
}

TEST_F(StoreTest, PublicKeyIsUniqueOnlyAmongLiveBuddies) {
  auto c = Raw();
  // Three rows share the key x'01' in turn. The index lets one live row hold it, and a pending row
  // counts as live, so 'b' is refused while 'a' is active.
  ASSERT_TRUE(c->ExecScript(
      "INSERT INTO buddy (id, display_name, public_key, status) VALUES ('a', 'A', x'01', 'active')"));
  auto dup = c->ExecScript(
      "INSERT INTO buddy (id, display_name, public_key, status) VALUES ('b', 'B', x'01', 'pending')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(SqliteCode(dup.error()), SQLITE_CONSTRAINT);
  // Changing the status takes 'a' out of the partial index. The next insert can use the ID 'b'
  // again because the refused one left no row behind.
  ASSERT_TRUE(c->ExecScript("UPDATE buddy SET status = 'removed' WHERE id = 'a'"));
  ASSERT_TRUE(c->ExecScript(
      "INSERT INTO buddy (id, display_name, public_key, status) VALUES ('b', 'B', x'01', 'active')"));
  // Two removed rows with one key are history, not a conflict.
  ASSERT_TRUE(c->ExecScript("UPDATE buddy SET status = 'removed' WHERE id = 'b'"));
  // Now 'a' and 'b' are both removed with key x'01', and 'c' may still take it as the one active
  // holder.
  ASSERT_TRUE(c->ExecScript(
      "INSERT INTO buddy (id, display_name, public_key, status) VALUES ('c', 'C', x'01', 'active')"));
}

TEST_F(StoreTest, RemovingAShareRemovesItsMembersAndInvites) {
  // No buddy rows exist for b1 and b2, so a member ID need not belong to a stored buddy.
  ASSERT_TRUE(
      db_->AddShare(ctx_, {.id = "s1", .name = "Fotos", .path = "/data/fotos", .members = {"b1", "b2"}}));
  ASSERT_TRUE(db_->AddShare(ctx_, {.id = "s2", .name = "Musik", .path = "/data/musik", .members = {"b1"}}));
  ASSERT_TRUE(db_->AddShareInvite(ctx_, {.shareID = "s1", .commitment = "c1", .email = "a@example.org"}));
  ASSERT_TRUE(db_->AddShareInvite(ctx_, {.shareID = "s2", .commitment = "c2", .email = "b@example.org"}));

  ASSERT_TRUE(db_->RemoveShare(ctx_, "s1"));
  EXPECT_EQ(Count("SELECT count(*) FROM share_member WHERE share_id = 's1'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM share_invite WHERE share_id = 's1'"), 0);
  // Unfiltered counts show that the cascade stops at s1: three members minus two leaves one, and
  // two invites minus one leaves one, both belonging to s2.
  EXPECT_EQ(Count("SELECT count(*) FROM share_member"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM share_invite"), 1);
  // Removing a share twice reports ErrNotFound, whereas deleting a missing share invite, session
  // or pair request succeeds.
  auto again = db_->RemoveShare(ctx_, "s1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error() == ErrNotFound);
}

TEST_F(StoreTest, TableChecksRejectUnknownValues) {
  // A run without a buddy is allowed, as the "restore" runs further down show, so the refusal here
  // comes from the kind "compact".
  auto run = db_->StartRun(ctx_, "compact", "");
  ASSERT_FALSE(run);
  EXPECT_EQ(SqliteCode(run.error()), SQLITE_CONSTRAINT);
  ASSERT_TRUE(db_->AddBuddy(ctx_, MakeBuddy("b1", 1)));
  auto q = db_->SetHostQuota(ctx_, "b1", -1);
  ASSERT_FALSE(q);
  EXPECT_EQ(SqliteCode(q.error()), SQLITE_CONSTRAINT);
  // The refused update leaves the quota that MakeBuddy supplied.
  EXPECT_EQ(db_->BuddyByID(ctx_, "b1")->hostQuota, 1000);
}

// ---- Buddies ----

TEST_F(StoreTest, AddBuddyStoresBuddyAndHostingAndIgnoresCallerFields) {
  // AddBuddy decides some fields itself. The paused status becomes active, hostUsed 99 and
  // remoteQuota 5 become 0, and pairedAt is taken from the store's clock. Name, key, address and
  // the hosting terms come from the caller.
  Buddy b = MakeBuddy("b1", 1, "Anna");
  b.status = "paused";
  b.hostUsed = 99;
  b.remoteQuota = 5;
  b.pairedAt = FromUnixMillis(1);
  ASSERT_TRUE(db_->AddBuddy(ctx_, b));

  auto got = db_->BuddyByID(ctx_, "b1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->displayName, "Anna");
  EXPECT_EQ(got->publicKey, Key(1));
  EXPECT_EQ(got->address, "10.0.0.1:7421");
  EXPECT_EQ(got->status, "active");
  // Times are stored in whole milliseconds. Passing the expected time through UnixMillis drops any
  // finer part, so both sides are rounded alike.
  EXPECT_EQ(got->pairedAt, FromUnixMillis(UnixMillis(StartTime())));
  // lastSeen stays unset until TouchBuddy writes it; pairing does not count as contact.
  EXPECT_FALSE(got->lastSeen);
  EXPECT_EQ(got->hostQuota, 1000);
  EXPECT_EQ(got->hostUsed, 0);
  EXPECT_EQ(got->hostPath, "/srv/b1");
  EXPECT_EQ(got->graceDays, 7);
  EXPECT_EQ(got->remoteQuota, 0);
  auto byKey = db_->BuddyByPublicKey(ctx_, Key(1));
  ASSERT_TRUE(byKey);
  EXPECT_EQ(byKey->id, "b1");
}

TEST_F(StoreTest, AddBuddyRefusesALiveIDOrKeyAndChangesNothing) {
  ASSERT_TRUE(db_->AddBuddy(ctx_, MakeBuddy("b1", 1, "Anna")));
  // The first candidate repeats the ID with a fresh key, the second repeats the key with a fresh
  // ID, so each rule is tested without help from the other.
  for (const Buddy& b : {MakeBuddy("b1", 2, "Other"), MakeBuddy("b2", 1, "Other")}) {
    auto st = db_->AddBuddy(ctx_, b);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error() == ErrDuplicate) << st.error().Message();  // bare, not wrapped
  }
  // One row in each table shows that a refused add leaves neither a buddy nor a hosting row
  // behind.
  EXPECT_EQ(Count("SELECT count(*) FROM buddy"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM hosting"), 1);
  EXPECT_EQ(db_->BuddyByID(ctx_, "b1")->displayName, "Anna");
}

TEST_F(StoreTest, RemovedBuddyRevivesKeepingHistory) {
  ASSERT_TRUE(db_->AddBuddy(ctx_, MakeBuddy("b1", 1, "Anna")));
  // These values are set before the removal because they must survive it: 400 bytes hosted, the
  // remote quota and usage, and the last contact.
  ASSERT_TRUE(db_->SetHostUsage(ctx_, "b1", 400));
  ASSERT_TRUE(db_->SetRemoteQuota(ctx_, "b1", 5000, 1200));
  clock_->Advance(1h);
  ASSERT_TRUE(db_->TouchBuddy(ctx_, "b1"));
  // The clock has moved one hour since pairing, so this time cannot be confused with pairedAt. It
  // is kept for the comparison after the revival.
  const Time seen = FromUnixMillis(UnixMillis(clock_->Now()));
  ASSERT_TRUE(db_->RemoveBuddy(ctx_, "b1"));

  // A removed buddy disappears from lookups by ID and by key and from the list, although its row
  // stays and is used again below.
  EXPECT_TRUE(db_->BuddyByID(ctx_, "b1").error() == ErrNotFound);
  EXPECT_TRUE(db_->BuddyByPublicKey(ctx_, Key(1)).error() == ErrNotFound);
  EXPECT_TRUE(db_->ListBuddies(ctx_)->empty());
  auto twice = db_->RemoveBuddy(ctx_, "b1");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error() == ErrNotFound);

  // With a second hour the revival happens two hours after the start, which separates the new
  // pairedAt from the kept lastSeen at one hour.
  clock_->Advance(1h);
  // Adding the same ID again revives the removed row instead of reporting ErrDuplicate. Even the
  // key may differ from the earlier one.
  Buddy again = MakeBuddy("b1", 2, "Anna neu");
  again.hostQuota = 3000;
  again.hostPath = "/srv/new";
  again.graceDays = 14;
  ASSERT_TRUE(db_->AddBuddy(ctx_, again));
  auto got = db_->BuddyByID(ctx_, "b1");
  ASSERT_TRUE(got);
  // The caller's name, key, quota, path and grace days replace the old ones, and pairedAt is
  // stamped anew. The last contact, remote figures and hosted usage carry over, so data already
  // held for the buddy is still counted.
  EXPECT_EQ(got->status, "active");
  EXPECT_EQ(got->displayName, "Anna neu");
  EXPECT_EQ(got->publicKey, Key(2));
  EXPECT_EQ(got->pairedAt, FromUnixMillis(UnixMillis(clock_->Now())));
  EXPECT_EQ(got->lastSeen, seen);
  EXPECT_EQ(got->remoteQuota, 5000);
  EXPECT_EQ(got->remoteUsed, 1200);
  EXPECT_EQ(got->hostQuota, 3000);
  EXPECT_EQ(got->hostPath, "/srv/new");
  EXPECT_EQ(got->graceDays, 14);
  EXPECT_EQ(got->hostUsed, 400);
}

TEST_F(StoreTest, BuddyReadsByStatusAndDefaultsWithoutHosting) {
  // Raw SQL is needed because AddBuddy stores the status active and adds a hosting row. These
  // three buddies have other statuses and no hosting row.
  RawExec(
      "INSERT INTO buddy (id, display_name, public_key, status) VALUES "
      "('p', 'pending one', x'01', 'pending'), ('z', 'Zed', x'02', 'paused'), ('r', 'removed', x'03', "
      "'removed')");
  auto p = db_->BuddyByID(ctx_, "p");
  ASSERT_TRUE(p);
  // Without a hosting row the read still succeeds and fills in defaults. The 30 grace days differ
  // from the 7 that MakeBuddy uses, so the value cannot come from there.
  EXPECT_EQ(p->hostQuota, 0);
  EXPECT_EQ(p->hostUsed, 0);
  EXPECT_EQ(p->hostPath, "");
  EXPECT_EQ(p->graceDays, 30);
  EXPECT_EQ(p->address, "");
  EXPECT_TRUE(db_->BuddyByPublicKey(ctx_, Bytes{1}).error() == ErrNotFound);  // pending: not authorised
  EXPECT_EQ(db_->BuddyByPublicKey(ctx_, Bytes{2})->id, "z");                  // paused: still a buddy
  EXPECT_TRUE(db_->BuddyByID(ctx_, "r").error() == ErrNotFound);

  ASSERT_TRUE(db_->AddBuddy(ctx_, MakeBuddy("a", 4, "anna")));
  ASSERT_TRUE(db_->AddBuddy(ctx_, MakeBuddy("b", 5, "Bert")));
  // The list holds the active, paused and pending buddies and leaves out the removed one: four
  // names from five rows.
  auto all = db_->ListBuddies(ctx_);
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& b : *all) names.push_back(b.displayName);
  // Byte order: upper case before lower case.
  EXPECT_EQ(names, (std::vector<std::string>{"Bert", "Zed", "anna", "pending one"}));
}

TEST_F(StoreTest, UpdatesOfUnknownBuddiesAreNoErrorExceptHostQuota) {
  // These four updates match no row and still report success, so a caller cannot learn from them
  // whether the buddy exists. SetHostQuota reports ErrNotFound instead.
  EXPECT_TRUE(db_->UpdateBuddyAddress(ctx_, "ghost", "1.2.3.4:1"));
  EXPECT_TRUE(db_->TouchBuddy(ctx_, "ghost"));
  EXPECT_TRUE(db_->SetRemoteQuota(ctx_, "ghost", 1, 1));
  EXPECT_TRUE(db_->SetHostUsage(ctx_, "ghost", 1));
  auto q = db_->SetHostQuota(ctx_, "ghost", 1);
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error() == ErrNotFound);
  // An update that matches nothing must not create a row either.
  EXPECT_EQ(Count("SELECT count(*) FROM buddy"), 0);

  // Address and last-seen are written whatever the status.
  RawExec("INSERT INTO buddy (id, display_name, public_key, status) VALUES ('r', 'R', x'01', 'removed')");
  ASSERT_TRUE(db_->UpdateBuddyAddress(ctx_, "r", "5.6.7.8:9"));
  ASSERT_TRUE(db_->TouchBuddy(ctx_, "r"));
  // BuddyByID hides removed buddies, so the written values are checked in the table itself.
  EXPECT_EQ(Count("SELECT count(*) FROM buddy WHERE address = '5.6.7.8:9' AND last_seen_at IS NOT NULL"), 1);
}

TEST_F(StoreTest, DeviceAndRepositoryKeepTheirFirstValues) {
  auto first = db_->EnsureDevice(ctx_, {"dev1", Key(1), "laptop"});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->displayName, "laptop");
  // The second call returns the stored record, not its own arguments. A device that exists keeps
  // its first key and name, and the caller has to use the returned values.
  auto second = db_->EnsureDevice(ctx_, {"dev1", Key(2), "renamed"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->displayName, "laptop");
  EXPECT_EQ(second->publicKey, Key(1));

  ASSERT_TRUE(db_->AddBuddy(ctx_, MakeBuddy("b1", 1)));
  ASSERT_TRUE(db_->RecordRepository(ctx_, "b1", "repo-1"));
  clock_->Advance(1h);
  // One hour later a new repository ID is recorded for the same buddy. The row takes the new ID
  // but keeps its first creation time, which is why the query looks for 'repo-2' together with the
  // start time.
  ASSERT_TRUE(db_->RecordRepository(ctx_, "b1", "repo-2"));
  EXPECT_EQ(Count("SELECT count(*) FROM repository WHERE repository_id = 'repo-2' AND created_at = " +
                  std::to_string(UnixMillis(StartTime()))),
            1);
}

TEST_F(StoreTest, ChallengesAreReplacedRemovedAndLimited) {
  ASSERT_TRUE(db_->AddBuddy(ctx_, MakeBuddy("b1", 1)));
  EXPECT_TRUE(db_->RandomChallenges(ctx_, "b1", 10)->empty());
  // Blob i gets the hash byte i + 100, so blob3 can be recognised by 103 at the end.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(
        db_->AddChallenge(ctx_, "b1", {"blob" + std::to_string(i), {uint8_t(i)}, {uint8_t(i + 100)}}));
  }
  ASSERT_TRUE(db_->AddChallenge(ctx_, "b1", {"blob0", {7, 7}, {8, 8}}));  // replaces
  // Replacing blob0 keeps the number at five and removing blob4 makes it four. Removing an ID that
  // does not exist is no error.
  ASSERT_TRUE(db_->RemoveChallenge(ctx_, "b1", "blob4"));
  ASSERT_TRUE(db_->RemoveChallenge(ctx_, "b1", "missing"));

  // Four challenges are stored. A count above that returns the four there are, a negative count
  // means no limit, and 0 returns nothing. ListRuns and ListEvents treat 0 and negative limits
  // differently: they fall back to a default.
  struct Case {
    int64_t count;
    size_t want;
  } cases[] = {{2, 2}, {4, 4}, {100, 4}, {-1, 4}, {0, 0}};
  for (const auto& tc : cases) {
    auto got = db_->RandomChallenges(ctx_, "b1", tc.count);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), tc.want) << "count " << tc.count;
  }
  auto all = db_->RandomChallenges(ctx_, "b1", -1);
  std::map<std::string, Challenge> byID;
  // The order of the result is random, so the challenges are keyed by blob ID before single ones
  // are checked.
  for (auto& c : *all) byID[c.blobID] = c;
  EXPECT_EQ(byID["blob0"].nonce, (Bytes{7, 7}));
  EXPECT_EQ(byID["blob0"].hash, (Bytes{8, 8}));
  EXPECT_EQ(byID["blob3"].hash, (Bytes{103}));
  EXPECT_EQ(byID.count("blob4"), 0u);
}

TEST_F(StoreTest, RandomChallengesPickUniformly) {
  ASSERT_TRUE(db_->AddBuddy(ctx_, MakeBuddy("b1", 1)));
  constexpr int kBlobs = 10, kTrials = 3000, kPick = 3;
  for (int i = 0; i < kBlobs; ++i) ASSERT_TRUE(db_->AddChallenge(ctx_, "b1", {std::to_string(i), {1}, {2}}));
  std::map<std::string, int> picked, first;
  for (int t = 0; t < kTrials; ++t) {
    auto got = db_->RandomChallenges(ctx_, "b1", kPick);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), size_t{kPick});
    // The first place is counted apart from membership. A fair choice of three that came back
    // sorted by ID would pass the first check, yet put the lowest blob first in 30% of the trials,
    // about 900 times instead of 300.
    ++first[got->front().blobID];
    for (const auto& c : *got) ++picked[c.blobID];
  }
  // Each blob is picked in 30% of the trials (expected 900, sd about 25) and
  // comes first in 10% (expected 300, sd about 16). The bounds are 6 sd wide:
  // a fair pick fails them about once in a hundred million runs, a pick that
  // favours some rows (say, the first ones) fails them always.
  ASSERT_EQ(picked.size(), size_t{kBlobs});
  // A blob that was never picked has no entry in the map and would be skipped by this loop, so the
  // size is checked beforehand.
  for (const auto& [id, n] : picked) EXPECT_NEAR(n, 900, 150) << "blob " << id;
  for (const auto& [id, n] : first) EXPECT_NEAR(n, 300, 100) << "blob " << id << " first";
}

TEST_F(StoreTest, BuddyHealthSummarisesRuns) {
  ASSERT_TRUE(db_->AddBuddy(ctx_, MakeBuddy("b1", 1, "Anna")));
  ASSERT_TRUE(db_->AddBuddy(ctx_, MakeBuddy("b2", 2, "Bert")));
  ASSERT_TRUE(db_->AddBuddy(ctx_, MakeBuddy("b3", 3, "Carl")));
  ASSERT_TRUE(db_->SetRemoteQuota(ctx_, "b1", 100, 40));
  ASSERT_TRUE(db_->RemoveBuddy(ctx_, "b3"));

  // Each call starts a run for b1, lets a minute pass and finishes it, so successive runs finish
  // at different times. A failed ASSERT in here leaves only the lambda, and the test goes on.
  auto finish = [&](std::string_view kind, std::string_view status) {
    auto id = db_->StartRun(ctx_, kind, "b1");
    ASSERT_TRUE(id);
    clock_->Advance(1min);
    ASSERT_TRUE(db_->FinishRun(ctx_, *id, status, 0, 0, std::nullopt));
  };
  finish("backup", "success");
  // The clock has not moved since the run finished, so this is its finish time in stored
  // precision.
  const Time backupOK = FromUnixMillis(UnixMillis(clock_->Now()));
  finish("verify", "success");
  const Time verifyOK = FromUnixMillis(UnixMillis(clock_->Now()));
  // The later failures must leave the two success times alone, while the failed verify, now the
  // latest finished one, sets lastVerifyFailed.
  finish("backup", "failed");
  finish("verify", "failed");
  ASSERT_TRUE(db_->StartRun(ctx_, "verify", "b1"));  // still running: never counts

  auto h = db_->BuddyHealth(ctx_);
  ASSERT_TRUE(h);
  // The removed b3 has no entry, which leaves b1 and b2.
  ASSERT_EQ(h->size(), 2u);
  const auto& anna = (*h)[0];
  EXPECT_EQ(anna.buddyID, "b1");
  EXPECT_EQ(anna.lastBackupOK, backupOK);
  EXPECT_EQ(anna.lastVerifyOK, verifyOK);
  EXPECT_TRUE(anna.lastVerifyFailed);
  // The quota figures are those from SetRemoteQuota, the space b1 grants to us, not the 1000 bytes
  // hosted for b1.
  EXPECT_EQ(anna.quotaBytes, 100);
  EXPECT_EQ(anna.usedBytes, 40);
  // A buddy without runs is still listed, with both times unset and the failure flag false.
  const auto& bert = (*h)[1];
  EXPECT_EQ(bert.buddyID, "b2");
  EXPECT_FALSE(bert.lastBackupOK);
  EXPECT_FALSE(bert.lastVerifyOK);
  EXPECT_FALSE(bert.lastVerifyFailed);

  finish("verify", "success");  // a later success clears the flag
  EXPECT_FALSE((*db_->BuddyHealth(ctx_))[0].lastVerifyFailed);
}

// ---- Sessions ----

TEST_F(StoreTest, SessionRoundTripsToTheMillisecondAndExpiresAtNow) {
  const Bytes hash(32, 0x11);
  // The extra 500 microseconds give the lifetime a part that the database cannot hold.
  // CreateSession has to return times already cut to milliseconds, or they would differ from those
  // read back.
  auto s = db_->CreateSession(ctx_, hash, "csrf-1", 10min + 500us);
  ASSERT_TRUE(s);
  EXPECT_EQ(UnixNanos(s->createdAt) % 1000000, 0);
  EXPECT_EQ(UnixNanos(s->expiresAt) % 1000000, 0);
  auto got = db_->SessionByHash(ctx_, hash);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->csrfToken, "csrf-1");
  EXPECT_EQ(got->createdAt, s->createdAt);
  EXPECT_EQ(got->expiresAt, s->expiresAt);

  // This session lives an hour and so outlasts the jump to the first one's expiry after ten
  // minutes. It shows that the cleanup leaves valid sessions alone.
  ASSERT_TRUE(db_->CreateSession(ctx_, Bytes(32, 0x22), "csrf-2", 1h));
  clock_->Set(s->expiresAt);  // expires_at == now: gone
  auto expired = db_->SessionByHash(ctx_, hash);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error() == ErrNotFound);
  // The expired row is still stored although SessionByHash no longer returns it; the cleanup
  // deletes it and counts 1, then 0. A failed call would show as -1, which matches neither.
  EXPECT_EQ(db_->DeleteExpiredSessions(ctx_).value_or(-1), 1);
  EXPECT_EQ(db_->DeleteExpiredSessions(ctx_).value_or(-1), 0);
  EXPECT_TRUE(db_->SessionByHash(ctx_, Bytes(32, 0x22)));
  ASSERT_TRUE(db_->DeleteSession(ctx_, Bytes(32, 0x22)));
  // Deleting a session that is already gone succeeds, so a repeated logout needs no special
  // handling.
  ASSERT_TRUE(db_->DeleteSession(ctx_, Bytes(32, 0x22)));
  EXPECT_EQ(Count("SELECT count(*) FROM session"), 0);
}

// ---- Sources and schedule ----

TEST_F(StoreTest, ReplaceSourcesIsAllOrNothing) {
  // The sources go in with /home/b first and are listed by path, so /home/a comes back first. Its
  // empty exclude list is stored as '[]'.
  ASSERT_TRUE(db_->ReplaceSources(ctx_, {{"/home/b", {"*.tmp", "cache/"}}, {"/home/a", {}}}));
  auto got = db_->ListSources(ctx_);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].path, "/home/a");
  EXPECT_TRUE((*got)[0].excludes.empty());
  EXPECT_EQ((*got)[1].excludes, (std::vector<std::string>{"*.tmp", "cache/"}));
  EXPECT_EQ(Count("SELECT count(*) FROM backup_source WHERE excludes = '[]'"), 1);

  // The second "/x" breaks the unique path after the replacement has begun. The two earlier
  // sources must still be there, so clearing the old rows and inserting the new ones share one
  // transaction.
  auto dup = db_->ReplaceSources(ctx_, {{"/x", {}}, {"/x", {}}});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Message().starts_with("insert source: UNIQUE constraint failed"))
      << dup.error().Message();
  EXPECT_EQ(db_->ListSources(ctx_)->size(), 2u);

  // An empty list is a valid replacement and clears the sources.
  ASSERT_TRUE(db_->ReplaceSources(ctx_, {}));
  EXPECT_TRUE(db_->ListSources(ctx_)->empty());
}

TEST_F(StoreTest, ListSourcesSkipsInactiveAndReportsBadExcludes) {
  RawExec("INSERT INTO backup_source (path, active) VALUES ('/off', 0), ('/on', 1)");
  auto got = db_->ListSources(ctx_);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].path, "/on");
  // The new text is valid JSON but an object instead of a list. One such row fails the whole call,
  // so a source is not silently left out of the result.
  RawExec("UPDATE backup_source SET excludes = '{\"a\":1}' WHERE path = '/on'");
  auto bad = db_->ListSources(ctx_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("decode excludes: ")) << bad.error().Message();
}

TEST_F(StoreTest, ScheduleReadsAndWritesTheSingleRow) {
  // Nothing has been written yet, so a new database already holds the schedule row with its
  // defaults. SetSchedule changes that row and adds no second one.
  auto s = db_->GetSchedule(ctx_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->time, "02:00");
  EXPECT_EQ(s->bandwidthKBps, 0);
  ASSERT_TRUE(db_->SetSchedule(ctx_, {"23:15", 512}));
  EXPECT_EQ(db_->GetSchedule(ctx_)->time, "23:15");
  EXPECT_EQ(db_->GetSchedule(ctx_)->bandwidthKBps, 512);
  EXPECT_EQ(Count("SELECT count(*) FROM schedule"), 1);
}

// ---- Runs ----

TEST_F(StoreTest, RunsStartFinishAndFailWhenDangling) {
  ASSERT_TRUE(db_->AddBuddy(ctx_, MakeBuddy("b1", 1)));
  auto ok = db_->StartRun(ctx_, "backup", "b1");
  auto bad = db_->StartRun(ctx_, "verify", "b1");
  // An empty buddy ID stands for a run without a buddy and reads back as an empty string.
  auto dangling = db_->StartRun(ctx_, "restore", "");
  ASSERT_TRUE(ok && bad && dangling);
  clock_->Advance(2s);
  ASSERT_TRUE(db_->FinishRun(ctx_, *ok, "success", 10, 100, std::nullopt));
  // The error is stored as text with its context in front: Wrap turns "timeout" into "verify:
  // timeout".
  ASSERT_TRUE(db_->FinishRun(ctx_, *bad, "failed", 0, 0, Wrap(Error("timeout"), "verify")));
  ASSERT_TRUE(db_->FinishRun(ctx_, 999, "success", 0, 0, std::nullopt));  // unknown: no error
  // Only the restore run is still running here. It becomes failed with a finish time and the text
  // "agent stopped", while the two finished runs keep their results.
  ASSERT_TRUE(db_->FailDanglingRuns(ctx_));

  auto runs = db_->ListRuns(ctx_, 10);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 3u);
  // The runs come newest first. The three share one start time, so that time alone cannot put them
  // in this order.
  const store::Run& r3 = (*runs)[0];
  EXPECT_EQ(r3.id, *dangling);
  EXPECT_EQ(r3.buddyID, "");
  EXPECT_EQ(r3.status, "failed");
  EXPECT_EQ(r3.error, "agent stopped");
  EXPECT_TRUE(r3.finishedAt);
  const store::Run& r2 = (*runs)[1];
  EXPECT_EQ(r2.error, "verify: timeout");
  const store::Run& r1 = (*runs)[2];
  EXPECT_EQ(r1.kind, "backup");
  EXPECT_EQ(r1.buddyID, "b1");
  EXPECT_EQ(r1.startedAt, FromUnixMillis(UnixMillis(StartTime())));
  EXPECT_EQ(r1.finishedAt, FromUnixMillis(UnixMillis(StartTime() + 2s)));
  EXPECT_EQ(r1.bytesNew, 10);
  EXPECT_EQ(r1.bytesTotal, 100);
  EXPECT_EQ(r1.error, "");
  // A run without an error holds NULL in the table, though it reads back as an empty string. The
  // two failed runs have text, which leaves one.
  EXPECT_EQ(Count("SELECT count(*) FROM run WHERE error IS NULL"), 1);
}

TEST_F(StoreTest, ListLimitsFallBackToDefaults) {
  // There are more rows than either list may return at once, 210 runs for a maximum of 200 and 510
  // events for a maximum of 500, so the limits show in the sizes.
  for (int i = 0; i < 210; ++i) ASSERT_TRUE(db_->StartRun(ctx_, "restore", ""));
  for (int i = 0; i < 510; ++i)
    ASSERT_TRUE(db_->AppendEvent(ctx_, Severity::kInfo, "agent", "agent_started"));
  // Runs accept 1 to 200 and otherwise use 20; events accept 1 to 500 and otherwise use 100. A
  // limit that is too high is not cut to the maximum: 201 gives 20 runs but 201 events, and 501
  // gives 100 events.
  struct Case {
    int64_t limit;
    size_t runs, events;
  } cases[] = {{0, 20, 100},   {-5, 20, 100},  {1, 1, 1},     {200, 200, 200},
               {201, 20, 201}, {500, 20, 500}, {501, 20, 100}};
  for (const auto& tc : cases) {
    EXPECT_EQ(db_->ListRuns(ctx_, tc.limit)->size(), tc.runs) << "limit " << tc.limit;
    EXPECT_EQ(db_->ListEvents(ctx_, 0, tc.limit)->size(), tc.events) << "limit " << tc.limit;
  }
}

// ---- Events ----

TEST_F(StoreTest, AppendEventStampsWholeMillisecondsAndStoresEmptyParams) {
  auto e = db_->AppendEvent(ctx_, Severity::kWarning, "backup", "backup_skipped_no_sources");
  ASSERT_TRUE(e);
  EXPECT_GT(e->id, 0);
  // The returned event carries the time as stored, in whole milliseconds, so it equals the one
  // listed later.
  EXPECT_EQ(e->time, FromUnixMillis(UnixMillis(StartTime())));
  EXPECT_TRUE(e->params.empty());
  EXPECT_EQ(Count("SELECT count(*) FROM event WHERE params = '{}'"), 1);

  auto p = db_->AppendEvent(ctx_, Severity::kInfo, "backup", "backup_finished",
                            {{"buddy", "Anna"}, {"newBytes", "12"}});
  ASSERT_TRUE(p);
  auto listed = db_->ListEvents(ctx_, 0, 10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // Events are listed newest first, so the second one appended has index 0.
  EXPECT_EQ((*listed)[0].id, p->id);
  EXPECT_EQ((*listed)[0].params, p->params);
  EXPECT_EQ((*listed)[0].time, p->time);
  EXPECT_EQ((*listed)[1].severity, Severity::kWarning);
  EXPECT_EQ((*listed)[1].message, "backup_skipped_no_sources");
}

TEST_F(StoreTest, ListEventsPagesBackwards) {
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(db_->AppendEvent(ctx_, Severity::kInfo, "agent", "e", {{"n", std::to_string(i)}}));
  }
  std::vector<std::string> seen;
  // Zero means start at the newest event. Afterwards the value is the ID of the last event seen,
  // and that event itself is not returned again.
  int64_t before = 0;
  // Seven events in pages of three give 3, 3 and 1, and the fourth page is empty and ends the
  // loop. The bound of ten stops the test if paging made no progress.
  for (int page = 0; page < 10; ++page) {
    auto got = db_->ListEvents(ctx_, before, 3);
    ASSERT_TRUE(got);
    if (got->empty()) break;
    for (const auto& e : *got) seen.push_back(e.params.at("n"));
    before = got->back().id;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"6", "5", "4", "3", "2", "1", "0"}));
  // The cursor still holds the ID of the oldest event, and nothing lies before it.
  EXPECT_TRUE(db_->ListEvents(ctx_, before, 3)->empty());
}

TEST(StoreJSON, RecordsEncodeAsTheAPISendsThem) {
  Event e;
  e.id = 42;
  // The 120 milliseconds are written as ".12", without the trailing zero, and a whole second
  // further down has no fraction at all.
  e.time = FromUnixMillis(1714557600120);
  e.severity = Severity::kError;
  e.category = "backup";
  e.message = "backup_failed";
  e.params = {{"reason", "quota"}, {"buddy", "Anna"}};
  // An ordered_json keeps fields in the order they were added, so the comparison pins the field
  // order too. The parameters come out sorted by key, with buddy before reason.
  EXPECT_EQ(nlohmann::ordered_json(e).dump(),
            R"({"id":42,"time":"2024-05-01T10:00:00.12Z","severity":"error","category":"backup",)"
            R"("message":"backup_failed","params":{"buddy":"Anna","reason":"quota"}})");
  e.params.clear();
  e.time = FromUnixMillis(1714557600000);
  // Empty parameters are sent as an object and not as null, so a client can read them without a
  // special case.
  EXPECT_EQ(nlohmann::json(e)["params"].dump(), "{}");
  EXPECT_EQ(nlohmann::json(e)["time"], "2024-05-01T10:00:00Z");

  store::Run r;
  r.id = 3;
  r.kind = "backup";
  r.buddyID = "b1";
  r.startedAt = FromUnixMillis(0);
  r.status = "running";
  // An unfinished run sends finishedAt as null, but an empty error is left out altogether. The
  // field appears once the error has text.
  EXPECT_EQ(nlohmann::ordered_json(r).dump(),
            R"({"id":3,"kind":"backup","buddyId":"b1","startedAt":"1970-01-01T00:00:00Z","finishedAt":null,)"
            R"("status":"running","bytesNew":0,"bytesTotal":0})");
  r.error = "boom";
  EXPECT_EQ(nlohmann::json(r)["error"], "boom");

  EXPECT_EQ(nlohmann::ordered_json(Source{"/a", {}}).dump(), R"({"path":"/a","excludes":[]})");
  EXPECT_EQ(nlohmann::ordered_json(Schedule{"02:00", 5}).dump(), R"({"time":"02:00","bandwidthKBps":5})");
}

// ---- Settings ----

TEST_F(StoreTest, SettingsDistinguishMissingFromEmpty) {
  auto missing = db_->Setting(ctx_, "hosting_location");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error() == ErrNotFound);
  // The fallback is used when the key is missing. The "?" would show up only if the call itself
  // failed, so it cannot be taken for a setting.
  EXPECT_EQ(db_->SettingOr(ctx_, "hosting_location", "/data").value_or("?"), "/data");
  ASSERT_TRUE(db_->SetSetting(ctx_, "account_email", ""));
  // A stored empty string counts as a value, so the fallback is not used.
  EXPECT_EQ(db_->SettingOr(ctx_, "account_email", "default").value_or("?"), "");
  ASSERT_TRUE(db_->SetSetting(ctx_, "account_email", "a@example.org"));
  EXPECT_EQ(db_->Setting(ctx_, "account_email").value_or("?"), "a@example.org");
}

// ---- Pair requests and invite nonces ----

TEST_F(StoreTest, PairRequestsAreLimitedToTwentyOthers) {
  // The receive time is left empty because the store stamps it. The number n makes ID, name and
  // key distinct for each device.
  auto req = [](int n) {
    return PairRequest{
        "dev" + std::to_string(n), "Gerät " + std::to_string(n), Key(n), "192.168.1.2:7421", {}};
  };
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(db_->UpsertPairRequest(ctx_, req(i)));
    // One second between requests gives each its own receive time, which makes the order of the
    // list below definite.
    clock_->Advance(1s);
  }
  // Twenty devices are waiting, so a further one is refused. The limit does not apply to a device
  // that is already waiting, as the renewal shows.
  auto refused = db_->UpsertPairRequest(ctx_, req(20));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error() == ErrTooManyPairRequests);

  // A waiting device renews: new name, address and time, the first key kept.
  PairRequest renew = req(5);
  renew.displayName = "neu";
  renew.address = "192.168.1.9:7421";
  renew.publicKey = Key(99);
  ASSERT_TRUE(db_->UpsertPairRequest(ctx_, renew));
  auto got = db_->PairRequestByID(ctx_, "dev5");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->displayName, "neu");
  EXPECT_EQ(got->address, "192.168.1.9:7421");
  // A renewal cannot swap the key: the request offered Key(99), and Key(5) from the first request
  // stays.
  EXPECT_EQ(got->publicKey, Key(5));
  EXPECT_EQ(got->receivedAt, FromUnixMillis(UnixMillis(clock_->Now())));
  auto listed = db_->ListPairRequests(ctx_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 20u);
  EXPECT_EQ(listed->front().id, "dev5");  // newest first
  EXPECT_EQ(listed->back().id, "dev0");

  ASSERT_TRUE(db_->DeletePairRequest(ctx_, "dev0"));
  ASSERT_TRUE(db_->DeletePairRequest(ctx_, "dev0"));
  EXPECT_TRUE(db_->PairRequestByID(ctx_, "dev0").error() == ErrNotFound);
  // Deleting dev0 freed a place, so the device refused above is now accepted.
  EXPECT_TRUE(db_->UpsertPairRequest(ctx_, req(20)));
}

TEST_F(StoreTest, OldInviteNoncesAndShareInvitesAreDeletedByAge) {
  ASSERT_TRUE(db_->AddShare(ctx_, {.id = "s1", .name = "a", .path = "/a"}));
  ASSERT_TRUE(db_->SaveInviteNonce(ctx_, "old", "n-old"));
  ASSERT_TRUE(db_->AddShareInvite(ctx_, {.shareID = "s1", .commitment = "old", .email = "o@example.org"}));
  clock_->Advance(2 * 24h);
  ASSERT_TRUE(db_->SaveInviteNonce(ctx_, "young", "n-young"));
  ASSERT_TRUE(db_->AddShareInvite(ctx_, {.shareID = "s1", .commitment = "young", .email = "y@example.org"}));
  // A second nonce under the same name fails with SQLite's constraint error and does not replace
  // the first.
  auto dupNonce = db_->SaveInviteNonce(ctx_, "young", "other");
  ASSERT_FALSE(dupNonce);
  EXPECT_EQ(SqliteCode(dupNonce.error()), SQLITE_CONSTRAINT);
  clock_->Advance(29 * 24h);  // "old" is 31 days old, "young" 29

  ASSERT_TRUE(db_->DeleteOldInviteNonces(ctx_, 30 * 24h));
  EXPECT_TRUE(db_->InviteNonce(ctx_, "old").error() == ErrNotFound);
  EXPECT_EQ(db_->InviteNonce(ctx_, "young").value_or(""), "n-young");
  ASSERT_TRUE(db_->DeleteOldShareInvites(ctx_, 30 * 24h));
  // An empty share ID lists the invites of all shares.
  auto left = db_->ShareInvites(ctx_, "");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().commitment, "young");
}

// ---- Shares ----

TEST_F(StoreTest, AddShareRefusesDuplicatesAndIgnoresCallerState) {
  // The caller's quota and owner are stored, but the last error, last sync and excludes are
  // dropped, so a new share starts without sync state. The members are given as b2, b1 and read
  // back sorted.
  Share s{.id = "s1",
          .name = "Fotos",
          .path = "/data/Fotos",
          .quotaBytes = 1 << 20,
          .lastError = "share_full",
          .owner = "owner1",
          .excludes = {"x"},
          .members = {"b2", "b1"}};
  s.lastSyncAt = FromUnixMillis(5);
  ASSERT_TRUE(db_->AddShare(ctx_, s));
  // The first share repeats only the ID and the second only the path, so each is shown to be
  // unique by itself.
  for (const Share& dup : {Share{.id = "s1", .name = "n", .path = "/other"},
                           Share{.id = "s2", .name = "n", .path = "/data/Fotos"}}) {
    auto st = db_->AddShare(ctx_, dup);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error() == ErrDuplicate);
  }
  // Another letter case is another path for this operation.
  ASSERT_TRUE(db_->AddShare(ctx_, {.id = "s3", .name = "fotos", .path = "/data/fotos"}));
  // A repeated member rolls the whole share back.
  auto rep = db_->AddShare(ctx_, {.id = "s4", .name = "x", .path = "/x", .members = {"a", "a"}});
  ASSERT_FALSE(rep);
  EXPECT_TRUE(rep.error().Message().starts_with("insert share member: ")) << rep.error().Message();
  // The failure came while inserting members, and the share itself must be gone too.
  EXPECT_TRUE(db_->ShareByID(ctx_, "s4").error() == ErrNotFound);

  auto got = db_->ShareByID(ctx_, "s1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "Fotos");
  EXPECT_EQ(got->quotaBytes, 1 << 20);
  EXPECT_EQ(got->createdAt, FromUnixMillis(UnixMillis(StartTime())));
  EXPECT_FALSE(got->lastSyncAt);
  EXPECT_EQ(got->lastError, "");
  EXPECT_EQ(got->owner, "owner1");
  EXPECT_TRUE(got->excludes.empty());
  EXPECT_EQ(got->members, (std::vector<std::string>{"b1", "b2"}));

  auto all = db_->ListShares(ctx_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, "s1");  // "Fotos" < "fotos"
  EXPECT_TRUE((*all)[1].members.empty());
}

TEST_F(StoreTest, ShareUpdates) {
  ASSERT_TRUE(db_->AddShare(ctx_, {.id = "s1", .name = "a", .path = "/a", .members = {"z"}}));
  ASSERT_TRUE(db_->AddShare(ctx_, {.id = "s2", .name = "b", .path = "/b", .members = {"a", "z"}}));

  // SetShareMembers replaces the whole set, so z is dropped, and the repeated b is stored once.
  // AddShare treats a repeated member as an error instead.
  ASSERT_TRUE(db_->SetShareMembers(ctx_, "s1", {"b", "a", "b"}));
  EXPECT_EQ(db_->ShareByID(ctx_, "s1")->members, (std::vector<std::string>{"a", "b"}));
  // An unknown share shows up as a constraint failure here, not as ErrNotFound as with the quota
  // and excludes below.
  auto unknown = db_->SetShareMembers(ctx_, "ghost", {"a"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(SqliteCode(unknown.error()), SQLITE_CONSTRAINT);
  // The member is taken out of both shares: s1 goes from a, b to b, and s2 from a, z to z.
  ASSERT_TRUE(db_->RemoveShareMember(ctx_, "a"));
  EXPECT_EQ(db_->ShareByID(ctx_, "s1")->members, (std::vector<std::string>{"b"}));
  EXPECT_EQ(db_->ShareByID(ctx_, "s2")->members, (std::vector<std::string>{"z"}));

  // A sync that ended with an error records the text and leaves the last sync time alone. An empty
  // text means success: it clears the error and stamps the time.
  ASSERT_TRUE(db_->SetShareSynced(ctx_, "s1", "share_member_unreachable"));
  auto s = db_->ShareByID(ctx_, "s1");
  EXPECT_EQ(s->lastError, "share_member_unreachable");
  EXPECT_FALSE(s->lastSyncAt);
  clock_->Advance(1h);
  ASSERT_TRUE(db_->SetShareSynced(ctx_, "s1", ""));
  s = db_->ShareByID(ctx_, "s1");
  EXPECT_EQ(s->lastError, "");
  EXPECT_EQ(s->lastSyncAt, FromUnixMillis(UnixMillis(clock_->Now())));
  clock_->Advance(1h);
  ASSERT_TRUE(db_->SetShareSynced(ctx_, "s1", "share_full"));
  // The copy in s was read before the clock moved on, so equal times show that the failed sync
  // kept the time of the last good one.
  EXPECT_EQ(db_->ShareByID(ctx_, "s1")->lastSyncAt, s->lastSyncAt);
  ASSERT_TRUE(db_->SetShareSynced(ctx_, "ghost", ""));

  ASSERT_TRUE(db_->SetShareQuota(ctx_, "s1", 77));
  EXPECT_EQ(db_->ShareByID(ctx_, "s1")->quotaBytes, 77);
  ASSERT_TRUE(db_->SetShareExcludes(ctx_, "s1", {"Videos", "tmp/cache"}));
  EXPECT_EQ(db_->ShareByID(ctx_, "s1")->excludes, (std::vector<std::string>{"Videos", "tmp/cache"}));
  ASSERT_TRUE(db_->SetShareExcludes(ctx_, "s1", {}));
  EXPECT_EQ(Count("SELECT count(*) FROM share WHERE id = 's1' AND excludes = '[]'"), 1);
  EXPECT_TRUE(db_->ShareByID(ctx_, "s1")->excludes.empty());
  for (auto st : {db_->SetShareQuota(ctx_, "ghost", 1), db_->SetShareExcludes(ctx_, "ghost", {})}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error() == ErrNotFound);
  }
}

TEST_F(StoreTest, ShareInvitesByShareAndCommitment) {
  ASSERT_TRUE(db_->AddShare(ctx_, {.id = "s1", .name = "a", .path = "/a"}));
  ASSERT_TRUE(db_->AddShare(ctx_, {.id = "s2", .name = "b", .path = "/b"}));
  // The commitment "c" is used in s2 and later in s1. It must be unique within a share, not across
  // shares, so one lookup can return several invites.
  ASSERT_TRUE(db_->AddShareInvite(ctx_, {.shareID = "s2", .commitment = "c", .email = "x@example.org"}));
  clock_->Advance(1s);
  ASSERT_TRUE(db_->AddShareInvite(ctx_, {.shareID = "s1", .commitment = "c", .email = "x@example.org"}));
  ASSERT_TRUE(db_->AddShareInvite(ctx_, {.shareID = "s1", .commitment = "d", .email = "y@example.org"}));
  // A different email does not make the invite a new one; share and commitment alone decide.
  auto dup = db_->AddShareInvite(ctx_, {.shareID = "s1", .commitment = "c", .email = "z@example.org"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(SqliteCode(dup.error()), SQLITE_CONSTRAINT);
  auto ghost = db_->AddShareInvite(ctx_, {.shareID = "ghost", .commitment = "c", .email = "z@example.org"});
  ASSERT_FALSE(ghost);
  EXPECT_EQ(SqliteCode(ghost.error()), SQLITE_CONSTRAINT);

  auto byC = db_->ShareInvitesByCommitment(ctx_, "c");
  ASSERT_TRUE(byC);
  ASSERT_EQ(byC->size(), 2u);
  EXPECT_EQ((*byC)[0].shareID, "s2");  // oldest first
  EXPECT_EQ((*byC)[1].shareID, "s1");
  EXPECT_EQ((*byC)[1].createdAt, FromUnixMillis(UnixMillis(StartTime() + 1s)));
  // Naming s1 gives its two invites, and the empty ID gives the three of both shares. The two
  // refused inserts added nothing.
  EXPECT_EQ(db_->ShareInvites(ctx_, "s1")->size(), 2u);
  EXPECT_EQ(db_->ShareInvites(ctx_, "")->size(), 3u);
  ASSERT_TRUE(db_->DeleteShareInvite(ctx_, "s1", "c"));
  ASSERT_TRUE(db_->DeleteShareInvite(ctx_, "s1", "c"));
  // Deleting takes share and commitment together, so the invite of s2 with the same commitment
  // remains.
  EXPECT_EQ(db_->ShareInvitesByCommitment(ctx_, "c")->size(), 1u);
}

}  // namespace
}  // namespace tavik::store::testing
