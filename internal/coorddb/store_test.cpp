// One suite for both storage backends: SQLite in a temporary file and a real
// PostgreSQL server started from Debian's package (skipped with the reason
// when it can't start here).
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/testutil.h"
#include "coorddb/coorddb.h"
#include "coorddb/pgtest.h"

namespace tavik::coorddb {
namespace {

using namespace std::chrono_literals;

// One PostgreSQL server for the whole test program.
struct Pg {
  // Null when the server could not start; the PostgreSQL tests then skip and print the reason kept
  // beside it.
  std::unique_ptr<testing::PostgresServer> server;
  std::string reason;
  // Raised before use, so the databases are named t1, t2 and so on. Each PostgreSQL test gets an
  // empty database of its own on the shared server.
  int next = 0;
};
// The static is built on the first call, which comes from SetUp of a PostgreSQL test, so a run
// limited to sqlite starts no server. A failed start is remembered too and not tried again.
Pg& SharedPg() {
  static Pg pg = [] {
    Pg p;
    auto s = testing::PostgresServer::Start();
    if (s) {
      p.server = std::move(*s);
    } else {
      p.reason = s.error().Message();
    }
    return p;
  }();
  return pg;
}

// The test parameter is the driver name passed to Store::Open. Test bodies know nothing of the
// backend, so both have to give the same results and the same error values.
class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    Options opts{.driver = GetParam()};
    if (GetParam() == "sqlite") {
      // The file lies in the fixture's own temporary directory, and gtest builds a new fixture for
      // each test, so no data carries over.
      opts.source = (tmp_.path() / "coordinator.db").string();
    } else {
      Pg& pg = SharedPg();
      // Skipping in SetUp also keeps gtest from running the test body, which would otherwise use a
      // null db_.
      if (!pg.server) GTEST_SKIP() << "PostgreSQL not available: " << pg.reason;
      auto info = pg.server->CreateDatabase("t" + std::to_string(++pg.next));
      ASSERT_TRUE(info.has_value()) << info.error().Message();
      opts.source = *info;
    }
    // Kept so that a test can open the same database a second time.
    opts_ = opts;
    auto s = Store::Open(ctx_, opts);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    db_ = std::move(*s);
  }

  // The id is the first 16 characters of the key, so keys within one test must differ there; the
  // tests use one letter repeated 64 times. Returns the record as the store gives it back, or an
  // empty one after reporting the failure.
  Device NewDevice(const std::string& key, const std::string& name = "pc") {
    Device d{.key = key, .id = key.substr(0, 16), .name = name, .platform = "linux", .version = "v0.9.0"};
    auto saved = db_->SaveHello(ctx_, d, t0_);
    EXPECT_TRUE(saved.has_value()) << saved.error().Message();
    return saved.value_or(Device{});
  }
  // The account starts unconfirmed. Its hash is just text here, because no test in this suite
  // checks a password.
  Account NewAccount(const std::string& id, const std::string& email) {
    Account a{.id = id, .email = email, .passwordHash = "h", .createdAt = t0_};
    EXPECT_TRUE(db_->CreateAccount(ctx_, a).has_value());
    return a;
  }

  // Declared before db_: members are destroyed in reverse order, so the store goes away before the
  // directory that holds its file.
  testutil::TempDir tmp_;
  Options opts_;
  Context ctx_ = Context::Background();
  std::unique_ptr<Store> db_;
  // A fixed point in time. Tests pass offsets from it as the current time, so expiry can be
  // checked without waiting.
  Time t0_ = FromUnixMillis(1'700'000'000'000);
};

TEST_P(StoreTest, SchemaIsAppliedOnceAndDataSurvivesReopening) {
  EXPECT_EQ(*db_->SchemaVersion(ctx_), 1);
  NewAccount("a1", "a@example.org");
  // Closed before the second Open, so what is read next must have come from the database. The
  // closed object stays alive for the last check.
  db_->Close();
  auto again = Store::Open(ctx_, opts_);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ((*again)->AccountByEmail(ctx_, "a@example.org")->id, "a1");
  EXPECT_EQ(*(*again)->SchemaVersion(ctx_), 1);
  EXPECT_FALSE(db_->AccountByID(ctx_, "a1").has_value());  // closed store fails, never crashes
}

// What must be unique is the pair of key and nonce: k1 with n1 is refused the second time, while
// k2 may still use n1.
TEST_P(StoreTest, NoncesAreAcceptedOncePerKeyUntilPurged) {
  EXPECT_TRUE(db_->RememberNonce(ctx_, {"k1", "n1", t0_ + 5min}).has_value());
  auto again = db_->RememberNonce(ctx_, {"k1", "n1", t0_ + 5min});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ErrNonceUsed);
  EXPECT_TRUE(db_->RememberNonce(ctx_, {"k2", "n1", t0_ + 5min}).has_value());
  // The nonce expired at t0 + 5min and the purge runs as of t0 + 6min, so it is forgotten and the
  // same pair is accepted again.
  ASSERT_TRUE(db_->PurgeExpired(ctx_, t0_ + 6min, 24h).has_value());
  EXPECT_TRUE(db_->RememberNonce(ctx_, {"k1", "n1", t0_ + 11min}).has_value());

  // Recorded together with a write: a used nonce leaves the write undone.
  Device d{.key = std::string(64, 'd'), .id = "dddddddddddddddd", .name = "first"};
  Nonce n{d.key, "hello-1", t0_ + 5min};
  ASSERT_TRUE(db_->SaveHello(ctx_, d, t0_, &n).has_value());
  d.name = "second";
  // The nonce and the device row share one transaction. Had the row been written on its own, the
  // name would now be "second".
  EXPECT_EQ(db_->SaveHello(ctx_, d, t0_, &n).error(), ErrNonceUsed);
  EXPECT_EQ(db_->DeviceByKey(ctx_, d.key)->name, "first");
  // SaveHello already spent this nonce, so another kind of write with the same key can't use it
  // either.
  EXPECT_EQ(db_->SaveStatus(ctx_, d.key, "{}", t0_, &n).error(), ErrNonceUsed);
  EXPECT_EQ(db_->SaveStatus(ctx_, std::string(64, 'e'), "{}", t0_).error(), ErrNotFound);
  // The device exists, but the refused SaveStatus above must have left no report behind.
  EXPECT_EQ(db_->StatusOf(ctx_, d.key).error(), ErrNotFound);
}

TEST_P(StoreTest, AccountsAndSingleUseTokens) {
  NewAccount("a1", "a@example.org");
  // The id is new, so the e-mail address alone makes this a duplicate.
  auto dup = db_->CreateAccount(ctx_, {.id = "a2", .email = "a@example.org", .passwordHash = "x"});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error(), ErrDuplicate);
  EXPECT_EQ(db_->AccountByEmail(ctx_, "nobody@example.org").error(), ErrNotFound);

  ASSERT_TRUE(db_->ConfirmAccount(ctx_, "a1", t0_ + 1s).has_value());
  // Confirming again succeeds but keeps the first time, t0 + 1s and not t0 + 9s.
  ASSERT_TRUE(db_->ConfirmAccount(ctx_, "a1", t0_ + 9s).has_value());
  EXPECT_EQ(db_->AccountByID(ctx_, "a1")->confirmedAt, t0_ + 1s);
  ASSERT_TRUE(db_->SetPassword(ctx_, "a1", "new").has_value());
  EXPECT_EQ(db_->AccountByID(ctx_, "a1")->passwordHash, "new");
  EXPECT_EQ(db_->SetPassword(ctx_, "zz", "x").error(), ErrNotFound);

  // A token is found only if hash, kind and expiry all fit; the two lookups below each get one of
  // them wrong.
  ASSERT_TRUE(db_->CreateToken(ctx_, "h1", kTokenReset, "a1", t0_ + 1h).has_value());
  EXPECT_EQ(db_->TokenAccount(ctx_, "h1", kTokenConfirm, t0_).error(), ErrNotFound);     // wrong kind
  EXPECT_EQ(db_->TokenAccount(ctx_, "h1", kTokenReset, t0_ + 2h).error(), ErrNotFound);  // expired
  // TokenAccount only looks, so TakeToken can still succeed after it. TakeToken uses the token up,
  // and a second take finds nothing.
  EXPECT_EQ(*db_->TokenAccount(ctx_, "h1", kTokenReset, t0_), "a1");
  EXPECT_EQ(*db_->TakeToken(ctx_, "h1", kTokenReset, t0_), "a1");
  EXPECT_EQ(db_->TakeToken(ctx_, "h1", kTokenReset, t0_).error(), ErrNotFound);
  ASSERT_TRUE(db_->CreateToken(ctx_, "h2", kTokenConfirm, "a1", t0_ + 1h).has_value());
  // Removes a token that was not used yet, by account and kind, without knowing its hash.
  ASSERT_TRUE(db_->DeleteTokens(ctx_, "a1", kTokenConfirm).has_value());
  EXPECT_EQ(db_->TokenAccount(ctx_, "h2", kTokenConfirm, t0_).error(), ErrNotFound);
}

TEST_P(StoreTest, ThrottleCountsWithinItsWindow) {
  // AddFailure returns the count including the new failure: 1, 2 and 3 at t0 + 1s, 2s and 3s.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(*db_->AddFailure(ctx_, "login:a", t0_ + i * 1s, 15min), i);
  EXPECT_EQ(*db_->Failures(ctx_, "login:a", t0_ + 10min, 15min), 3);
  // With a window of 15 minutes, even the last failure at t0 + 3s is too old at t0 + 16min. The
  // next failure therefore counts as 1, not 4.
  EXPECT_EQ(*db_->Failures(ctx_, "login:a", t0_ + 16min, 15min), 0);
  EXPECT_EQ(*db_->AddFailure(ctx_, "login:a", t0_ + 16min, 15min), 1);  // a new window
  EXPECT_EQ(*db_->Failures(ctx_, "login:b", t0_, 15min), 0);
  ASSERT_TRUE(db_->ClearFailures(ctx_, "login:a").has_value());
  // Same time as the failure just added, so the zero comes from ClearFailures and not from the
  // window running out.
  EXPECT_EQ(*db_->Failures(ctx_, "login:a", t0_ + 16min, 15min), 0);
}

TEST_P(StoreTest, DevicesHelloAndLinking) {
  Device d = NewDevice(std::string(64, 'a'));
  EXPECT_EQ(d.createdAt, t0_);
  EXPECT_EQ(d.accountId, "");
  // Same key as the stored device, so this hello updates it: the reported fields are replaced and
  // lastHelloAt moves on, while createdAt stays at the first hello.
  Device upd{.key = d.key,
             .id = d.id,
             .name = "laptop",
             .platform = "linux",
             .version = "v1",
             .peerId = "12D3",
             .addresses = {"/ip4/1.2.3.4/tcp/1", "/ip6/::1/tcp/2"}};
  auto saved = db_->SaveHello(ctx_, upd, t0_ + 1h);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->name, "laptop");
  EXPECT_EQ(saved->addresses, upd.addresses);
  EXPECT_EQ(saved->createdAt, t0_);
  EXPECT_EQ(saved->lastHelloAt, t0_ + 1h);
  EXPECT_EQ(db_->DeviceByID(ctx_, d.id)->key, d.key);

  NewAccount("a1", "a@example.org");
  NewAccount("a2", "b@example.org");
  // Linking to the account it already has is harmless to repeat. Moving to another account is a
  // conflict until UnlinkDevice has run, as the end of this test shows.
  ASSERT_TRUE(db_->LinkDevice(ctx_, d.key, "a1").has_value());
  ASSERT_TRUE(db_->LinkDevice(ctx_, d.key, "a1").has_value());  // again: fine
  EXPECT_EQ(db_->LinkDevice(ctx_, d.key, "a2").error(), ErrConflict);
  EXPECT_EQ(db_->LinkDevice(ctx_, std::string(64, 'f'), "a1").error(), ErrNotFound);
  // The hello names no account, yet the link must survive it. The e-mail address isn't part of the
  // device row; it comes from the join with accounts.
  auto linked = db_->SaveHello(ctx_, upd, t0_ + 2h);
  EXPECT_EQ(linked->accountId, "a1");
  EXPECT_EQ(linked->accountEmail, "a@example.org");
  EXPECT_EQ(db_->DevicesOfAccount(ctx_, "a1")->size(), 1u);
  ASSERT_TRUE(db_->UnlinkDevice(ctx_, d.key).has_value());
  EXPECT_TRUE(db_->LinkDevice(ctx_, d.key, "a2").has_value());
}

TEST_P(StoreTest, LoginRequestsResolveOnce) {
  Device d = NewDevice(std::string(64, 'a'));
  NewAccount("a1", "a@example.org");
  LoginRequest r{.id = "L1",
                 .tokenHash = "th",
                 .code = "ABCD-EFGH",
                 .deviceKey = d.key,
                 .needsCode = true,
                 .status = std::string(kLoginPending),
                 .createdAt = t0_,
                 .expiresAt = t0_ + 15min};
  ASSERT_TRUE(db_->CreateLoginRequest(ctx_, r).has_value());
  // Compares whole records, so a field that is lost or read from the wrong column can show up
  // here.
  EXPECT_EQ(*db_->LoginRequestByID(ctx_, "L1"), r);
  EXPECT_EQ(*db_->LoginRequestByToken(ctx_, "th"), r);
  EXPECT_EQ(*db_->OpenLoginRequests(ctx_, d.key, t0_), 1);
  // The request expires at t0 + 15min. It is still pending a minute later but no longer counts as
  // open.
  EXPECT_EQ(*db_->OpenLoginRequests(ctx_, d.key, t0_ + 16min), 0);
  EXPECT_EQ(*db_->AddLoginCodeFailure(ctx_, "L1"), 1);
  EXPECT_EQ(*db_->AddLoginCodeFailure(ctx_, "L1"), 2);

  // Tried while the request is still pending, so the conflict can only come from the expiry. It
  // must also leave the request untouched, or the approval on the next line would fail.
  EXPECT_EQ(db_->ResolveLoginRequest(ctx_, "L1", kLoginApproved, "a1", t0_ + 16min).error(), ErrConflict);
  ASSERT_TRUE(db_->ResolveLoginRequest(ctx_, "L1", kLoginApproved, "a1", t0_ + 1min).has_value());
  // The first decision stands: a later denial neither changes the status nor clears the account.
  EXPECT_EQ(db_->ResolveLoginRequest(ctx_, "L1", kLoginDenied, "", t0_ + 2min).error(), ErrConflict);
  auto after = db_->LoginRequestByID(ctx_, "L1");
  EXPECT_EQ(after->status, kLoginApproved);
  EXPECT_EQ(after->accountId, "a1");
  // The purge removes expired requests even when they were approved.
  ASSERT_TRUE(db_->PurgeExpired(ctx_, t0_ + 25h, 24h).has_value());
  EXPECT_EQ(db_->LoginRequestByID(ctx_, "L1").error(), ErrNotFound);
}

TEST_P(StoreTest, InvitePairingLifecycle) {
  std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  NewDevice(a, "inviter");
  NewDevice(b, "invitee");
  NewDevice(c, "other");
  // This invite is found by its code. The one called mail below has no code and is found by its
  // e-mail address.
  Invite inv{.id = "I1",
             .code = "CODE1",
             .fromKey = a,
             .quotaBytes = 100,
             .commitment = "cm",
             .status = std::string(kInviteOpen),
             .createdAt = t0_,
             .expiresAt = t0_ + 7 * 24h};
  ASSERT_TRUE(db_->CreateInvite(ctx_, inv).has_value());
  Invite same = inv;
  // A new id is not enough, as the copy still repeats the first invite's code.
  same.id = "I2";
  EXPECT_EQ(db_->CreateInvite(ctx_, same).error(), ErrDuplicate);
  Invite mail{.id = "I3",
              .email = "b@example.org",
              .fromKey = a,
              .quotaBytes = 5,
              .commitment = "cm3",
              .status = std::string(kInviteOpen),
              .createdAt = t0_ + 1s,
              .expiresAt = t0_ + 1h};
  ASSERT_TRUE(db_->CreateInvite(ctx_, mail).has_value());
  EXPECT_EQ(*db_->InviteByCode(ctx_, "CODE1"), inv);
  EXPECT_EQ(db_->OpenInvitesFrom(ctx_, a, t0_)->size(), 2u);
  EXPECT_EQ(db_->OpenInvitesFrom(ctx_, a, t0_ + 2h)->size(), 1u);  // the mail invite expired
  EXPECT_EQ(db_->OpenInvitesTo(ctx_, "b@example.org", t0_)->size(), 1u);

  // The inviter's nonce is left empty. Until RevealPairing fills it in, ConfirmPairing answers
  // with a conflict.
  Pairing p{.id = "P1",
            .inviteId = "I1",
            .inviterKey = a,
            .inviteeKey = b,
            .inviterQuota = 100,
            .inviteeQuota = 200,
            .commitment = "cm",
            .inviteeNonce = "nb",
            .status = std::string(kPairingPending),
            .createdAt = t0_,
            .updatedAt = t0_};
  ASSERT_TRUE(db_->AcceptInvite(ctx_, "I1", p, t0_).has_value());
  // With its own id, P2 can't fail as a duplicate row; it is refused because I1 is no longer open.
  // Accepting and inserting the pairing belong together, so no P2 may remain.
  Pairing p2 = p;
  p2.id = "P2";
  EXPECT_EQ(db_->AcceptInvite(ctx_, "I1", p2, t0_).error(), ErrConflict);
  EXPECT_EQ(db_->PairingByID(ctx_, "P2").error(), ErrNotFound);  // nothing half-done
  EXPECT_EQ(db_->InviteByID(ctx_, "I1")->status, kInviteAccepted);
  // Asked with the invitee first, although the pairing was stored the other way round. A pairing
  // that is merely pending already counts.
  EXPECT_TRUE(*db_->PairingBetween(ctx_, b, a));
  EXPECT_FALSE(*db_->PairingBetween(ctx_, a, c));

  EXPECT_EQ(db_->ConfirmPairing(ctx_, "P1", a, t0_).error(), ErrConflict);  // words not known yet
  ASSERT_TRUE(db_->RevealPairing(ctx_, "P1", "na", t0_ + 1s).has_value());
  // The nonce can be set once. The value "na" must still be there after both sides have confirmed.
  EXPECT_EQ(db_->RevealPairing(ctx_, "P1", "other", t0_ + 2s).error(), ErrConflict);
  EXPECT_EQ(db_->ConfirmPairing(ctx_, "P1", c, t0_).error(), ErrNotFound);  // not a party
  // One confirmation moves the pairing to confirming, the second to active. The invitee goes first
  // here, so the inviter need not lead.
  auto one = db_->ConfirmPairing(ctx_, "P1", b, t0_ + 3s);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->status, kPairingConfirming);
  EXPECT_TRUE(one->inviteeConfirmed);
  auto both = db_->ConfirmPairing(ctx_, "P1", a, t0_ + 4s);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->status, kPairingActive);
  EXPECT_EQ(both->inviterNonce, "na");
  // Returns the device on the other side: asked for a, it gives b.
  auto peers = db_->ActivePeers(ctx_, a);
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].key, b);
  EXPECT_EQ(db_->ActivePeers(ctx_, c)->size(), 0u);
  EXPECT_EQ(db_->PairingsOf(ctx_, b)->size(), 1u);

  // An active pairing can still be declined, which ends it for ActivePeers. Declining it once more
  // is a conflict.
  ASSERT_TRUE(db_->DeclinePairing(ctx_, "P1", t0_ + 5s).has_value());
  EXPECT_EQ(db_->DeclinePairing(ctx_, "P1", t0_ + 6s).error(), ErrConflict);
  EXPECT_EQ(db_->ActivePeers(ctx_, a)->size(), 0u);

  // I3 was never accepted, so it can still be declined. The lookup below asks as of t0, before its
  // expiry, so the empty list comes from the new status.
  ASSERT_TRUE(db_->DeclineInvite(ctx_, "I3").has_value());
  EXPECT_EQ(db_->DeclineInvite(ctx_, "I3").error(), ErrConflict);
  EXPECT_EQ(db_->OpenInvitesTo(ctx_, "b@example.org", t0_)->size(), 0u);
}

TEST_P(StoreTest, OldPairingsThatNeverCompletedExpire) {
  std::string a(64, 'a'), b(64, 'b');
  NewDevice(a);
  NewDevice(b);
  ASSERT_TRUE(db_->CreateInvite(ctx_, {.id = "I1",
                                       .code = "C",
                                       .fromKey = a,
                                       .quotaBytes = 1,
                                       .commitment = "cm",
                                       .status = std::string(kInviteOpen),
                                       .createdAt = t0_,
                                       .expiresAt = t0_ + 1h})
                  .has_value());
  ASSERT_TRUE(db_->AcceptInvite(ctx_, "I1",
                                {.id = "P1",
                                 .inviteId = "I1",
                                 .inviterKey = a,
                                 .inviteeKey = b,
                                 .status = std::string(kPairingPending),
                                 .createdAt = t0_,
                                 .updatedAt = t0_},
                                t0_)
                  .has_value());
  // Seven days are allowed without progress. At day 6 the pairing last updated at t0 is within
  // that time; at day 8 it is past it.
  ASSERT_TRUE(db_->PurgeExpired(ctx_, t0_ + 6 * 24h, 7 * 24h).has_value());
  EXPECT_EQ(db_->PairingByID(ctx_, "P1")->status, kPairingPending);
  ASSERT_TRUE(db_->PurgeExpired(ctx_, t0_ + 8 * 24h, 7 * 24h).has_value());
  // The row stays and only its status changes. PairingBetween no longer counts it.
  EXPECT_EQ(db_->PairingByID(ctx_, "P1")->status, kPairingExpired);
  EXPECT_FALSE(*db_->PairingBetween(ctx_, a, b));
}

TEST_P(StoreTest, CommandsAreAcknowledgedOnceByTheirDevice) {
  std::string a(64, 'a'), b(64, 'b');
  NewDevice(a);
  NewDevice(b);
  ASSERT_TRUE(db_->QueueCommand(ctx_, {.id = "C1",
                                       .deviceKey = a,
                                       .kind = "set_quota",
                                       .payload = R"({"buddyId":"x","quotaBytes":5})",
                                       .createdAt = t0_})
                  .has_value());
  ASSERT_TRUE(db_->QueueCommand(
                     ctx_, {.id = "C2", .deviceKey = a, .kind = "k", .payload = "{}", .createdAt = t0_ + 1s})
                  .has_value());
  auto pending = db_->PendingCommands(ctx_, a);
  ASSERT_EQ(pending->size(), 2u);
  // Oldest first: C1 was created one second before C2.
  EXPECT_EQ((*pending)[0].id, "C1");
  // To b, a command of device a looks as if it didn't exist, and the attempt must leave it pending
  // for a.
  EXPECT_EQ(db_->CompleteCommand(ctx_, b, "C1", true, "", t0_).error(), ErrNotFound);
  // A failed outcome also completes the command. The later attempt to report success finds nothing
  // pending and must not overwrite the result.
  ASSERT_TRUE(db_->CompleteCommand(ctx_, a, "C1", false, "not_found", t0_ + 2s).has_value());
  EXPECT_EQ(db_->CompleteCommand(ctx_, a, "C1", true, "", t0_ + 3s).error(), ErrNotFound);
  auto done = db_->CommandByID(ctx_, "C1");
  EXPECT_EQ(done->doneAt, t0_ + 2s);
  EXPECT_EQ(done->error, "not_found");
  EXPECT_FALSE(done->ok);
  EXPECT_EQ(db_->PendingCommands(ctx_, a)->size(), 1u);
}

TEST_P(StoreTest, StatusReportKeepsTheLatest) {
  std::string a(64, 'a');
  NewDevice(a);
  EXPECT_EQ(db_->StatusOf(ctx_, a).error(), ErrNotFound);
  ASSERT_TRUE(db_->SaveStatus(ctx_, a, R"({"health":"green"})", t0_).has_value());
  // A device has one report; the new one replaces both the text and the time of receipt.
  ASSERT_TRUE(db_->SaveStatus(ctx_, a, R"({"health":"red"})", t0_ + 1s).has_value());
  auto s = db_->StatusOf(ctx_, a);
  EXPECT_EQ(s->report, R"({"health":"red"})");
  EXPECT_EQ(s->receivedAt, t0_ + 1s);
}

TEST_P(StoreTest, ConcurrentWritersLoseNothing) {
  std::string a(64, 'a'), b(64, 'b');
  NewDevice(a);
  NewDevice(b);
  ASSERT_TRUE(db_->CreateInvite(ctx_, {.id = "I1",
                                       .code = "C",
                                       .fromKey = a,
                                       .quotaBytes = 1,
                                       .commitment = "cm",
                                       .status = std::string(kInviteOpen),
                                       .createdAt = t0_,
                                       .expiresAt = t0_ + 1h})
                  .has_value());
  // 12 threads with 20 rounds each make 240 failures to be counted under one key.
  constexpr int kThreads = 12, kEach = 20;
  std::atomic<int> accepted{0}, failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop goes on changing t. The rest is captured by
    // reference and outlives the threads, which are joined below.
    ts.emplace_back([&, t] {
      Pairing p{.id = "P" + std::to_string(t),
                .inviteId = "I1",
                .inviterKey = a,
                .inviteeKey = b,
                .status = std::string(kPairingPending),
                .createdAt = t0_,
                .updatedAt = t0_};
      // Each thread brings its own pairing id, so they compete for the invite alone. Eleven
      // refusals are expected here and not counted as failures.
      if (db_->AcceptInvite(ctx_, "I1", p, t0_)) ++accepted;
      for (int i = 0; i < kEach; ++i) {
        // All threads raise the same counter. If two of them read the same old value, the total at
        // the end would fall short of 240.
        if (auto r = db_->AddFailure(ctx_, "shared", t0_, 1h); !r) {
          ++failures;
          ADD_FAILURE() << r.error().Message();
        }
        // t * kEach + i differs for each round of each thread: 0 to 19 for the first, 220 to 239
        // for the last. No nonce repeats, so a refusal is a real failure.
        if (!db_->RememberNonce(ctx_, {a, "n" + std::to_string(t * kEach + i), t0_ + 5min})) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*db_->Failures(ctx_, "shared", t0_, 1h), kThreads * kEach);
  EXPECT_EQ(db_->PairingsOf(ctx_, a)->size(), 1u);
}

// Names the instances after the driver, sqlite and postgres, instead of numbering them.
INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tavik::coorddb
