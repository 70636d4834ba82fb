// Backup runs between whole agents on loopback: run records, events,
// verification, restore, and the failures a user meets.
#include <gtest/gtest.h>

#include "core/testutil.h"

namespace tavik::core {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"a.txt", "erste Datei\n"},
    {"sub/b.bin", std::string(300'000, 'b') + "end"},
    {"sub/deeper/c.txt", "dritte"},
};

// Anna backs up her folder to Bert (and whoever else she adds).
struct Backup {
  Device a{"Anna"}, b{"Bert"};
  testutil::TempDir folder;
  Backup(int64_t quotaForAnna = int64_t{1} << 30) {
    WriteTree(folder.path(), kFiles);
    EXPECT_TRUE(a.agent->SetPassphrase(bg, "Pferd Batterie Heftklammer"));
    EXPECT_TRUE(a.db->ReplaceSources(bg, {{.path = folder.path().string()}}));
    EXPECT_TRUE(a.agent->AddBuddy(bg, a.BuddyRequest(b)));
    EXPECT_TRUE(b.agent->AddBuddy(bg, b.BuddyRequest(a, quotaForAnna)));
    EXPECT_TRUE(a.agent->WaitIdle(10s));
  }
  // Runs one backup to its end.
  void Run() {
    ASSERT_TRUE(a.agent->BackupNow(bg));
    ASSERT_TRUE(a.agent->WaitIdle(120s));
  }
  // Restores the newest snapshot at `buddy` into a fresh folder; its files.
  std::vector<std::pair<std::string, std::string>> Restored(const Device& buddy) {
    auto t = a.agent->Target(bg, buddy.ID());
    EXPECT_TRUE(t);
    auto snaps = a.engine->Snapshots(bg, *t);
    EXPECT_TRUE(snaps && !snaps->empty());
    if (!snaps || snaps->empty()) return {};
    testutil::TempDir into;
    auto res = a.agent->Restore(bg, buddy.ID(), snaps->front().id, "", into.path().string(), false);
    EXPECT_TRUE(res) << res.error().Message();
    return ReadTree(into.path() / folder.path().filename());
  }
};

std::vector<std::string> kinds(const std::vector<store::Run>& runs) {
  std::vector<std::string> out;
  for (const auto& r : runs) out.push_back(r.kind + ":" + r.status);
  return out;
}

TEST(BackupRun, BacksUpVerifiesAndRestoresByteForByte) {
  Backup s;
  Device &a = s.a, &b = s.b;
  s.Run();

  EXPECT_EQ(kinds(a.Runs()), (std::vector<std::string>{"backup:success", "verify:success"}));
  const auto runs = a.Runs();
  EXPECT_EQ(runs[0].buddyID, b.ID());
  EXPECT_GT(runs[0].bytesNew, 0);
  EXPECT_EQ(runs[0].bytesTotal, 300'000 + 3 + 12 + 6);
  EXPECT_EQ(runs[0].error, "");
  ASSERT_EQ(a.Events("backup_started").size(), 1u);
  EXPECT_EQ(a.Events("backup_started")[0].params, (store::Params{{"buddy", "Bert"}}));
  ASSERT_EQ(a.Events("backup_finished").size(), 1u);
  EXPECT_EQ(a.Events("backup_finished")[0].params.at("totalBytes"), std::to_string(runs[0].bytesTotal));
  EXPECT_EQ(a.Events("backup_finished")[0].params.at("newBytes"), std::to_string(runs[0].bytesNew));
  ASSERT_EQ(a.Events("verify_ok").size(), 1u);
  EXPECT_EQ(a.Events("verify_ok")[0].params.at("files"), "3");
  EXPECT_NE(a.Events("verify_ok")[0].params.at("challenges"), "0");
  EXPECT_FALSE(a.agent->Progress());
  EXPECT_FALSE(a.agent->Busy());
  // The ping after the run brought the usage at Bert.
  EXPECT_GT(a.BuddyOf(b).remoteUsed, 0);
  EXPECT_EQ(a.BuddyOf(b).remoteUsed, *b.hostStore->Usage(bg, a.ID()));

  EXPECT_EQ(s.Restored(b), kFiles);
  EXPECT_EQ(kinds(a.Runs()).back(), "restore:success");
  ASSERT_EQ(a.Events("restore_finished").size(), 1u);
  EXPECT_EQ(a.Events("restore_finished")[0].params.at("files"), "3");

  // Health: green once the kit is confirmed (Bert was seen by the pings).
  ASSERT_TRUE(a.agent->ConfirmRecoveryKit(bg));
  auto h = a.agent->CurrentHealth(bg);
  ASSERT_TRUE(h);
  EXPECT_EQ(LevelText(h->level), "green");
  EXPECT_EQ(h->verifiedBy, "Bert");
  EXPECT_TRUE(h->reasons.empty());
}

TEST(BackupRun, OneAtATime) {
  Backup s;
  Device& a = s.a;
  // Slow enough to be caught in the middle: 512 KiB of fresh data at 256 KiB/s.
  WriteTree(s.folder.path(), {{"big.bin", Noise(512 << 10, 2)}});
  ASSERT_TRUE(a.db->SetSchedule(bg, {.time = "02:00", .bandwidthKBps = 256}));
  ASSERT_TRUE(a.agent->BackupNow(bg));
  auto second = a.agent->BackupNow(bg);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrBusy));
  ASSERT_TRUE(Eventually([&] {
    auto p = a.agent->Progress();
    return p && p->phase == "backup" && p->buddy == "Bert" && p->progress.sources == 1;
  }));
  testutil::TempDir into;
  auto restore = a.agent->Restore(bg, s.b.ID(), "any", "", into.path().string(), false);
  ASSERT_FALSE(restore);
  EXPECT_TRUE(restore.error().Is(ErrBusy));
  ASSERT_TRUE(a.agent->WaitIdle(120s));
  ASSERT_TRUE(a.db->SetSchedule(bg, {.time = "02:00", .bandwidthKBps = 0}));
  EXPECT_EQ(kinds(a.Runs()), (std::vector<std::string>{"backup:success", "verify:success"}));
  EXPECT_TRUE(a.agent->BackupNow(bg));  // free again
  ASSERT_TRUE(a.agent->WaitIdle(120s));
}

TEST(BackupRun, SkippedWithoutPassphraseSourcesOrBuddy) {
  Device a("Anna"), b("Bert");
  testutil::TempDir folder;
  auto runOnce = [&] {
    ASSERT_TRUE(a.agent->BackupNow(bg));
    ASSERT_TRUE(a.agent->WaitIdle(30s));
  };
  runOnce();
  EXPECT_EQ(a.Events("backup_skipped_no_passphrase").size(), 1u);
  ASSERT_TRUE(a.agent->SetPassphrase(bg, "Pferd Batterie Heftklammer"));
  runOnce();
  EXPECT_EQ(a.Events("backup_skipped_no_sources").size(), 1u);
  ASSERT_TRUE(a.db->ReplaceSources(bg, {{.path = folder.path().string()}}));
  runOnce();
  EXPECT_EQ(a.Events("backup_skipped_no_buddy").size(), 1u);
  // A removed buddy is no active one.
  ASSERT_TRUE(a.agent->AddBuddy(bg, a.BuddyRequest(b)));
  ASSERT_TRUE(a.agent->RemoveBuddy(bg, b.ID()));
  runOnce();
  EXPECT_EQ(a.Events("backup_skipped_no_buddy").size(), 2u);
  EXPECT_TRUE(a.Runs().empty());
  EXPECT_TRUE(a.Events("backup_started").empty());
}

TEST(BackupRun, AnUnreachableBuddyDoesNotStopTheNext) {
  Backup s;
  Device& a = s.a;
  Device gone("Aaron");  // first in name order, and not there
  ASSERT_TRUE(a.agent->AddBuddy(
      bg, {.name = "Aaron", .code = gone.Code(), .address = "127.0.0.1:1", .quotaBytes = 1 << 30}));
  s.Run();
  EXPECT_EQ(kinds(a.Runs()), (std::vector<std::string>{"backup:failed", "backup:success", "verify:success"}));
  EXPECT_EQ(a.Runs()[0].buddyID, gone.ID());
  ASSERT_EQ(a.Events("backup_failed").size(), 1u);
  const auto p = a.Events("backup_failed")[0].params;
  EXPECT_EQ(p.at("buddy"), "Aaron");
  EXPECT_EQ(p.at("reason"), "unreachable");
  EXPECT_EQ(p.at("error"), a.Runs()[0].error);
  EXPECT_EQ(a.Events("verify_ok").size(), 1u);
  EXPECT_TRUE(a.Logged("backup failed"));
}

// A second backup that does not fit at Bert ends with the reason, and the
// first backup is still there, whole.
void secondBackupRefused(Backup& s, std::string_view reason) {
  Device &a = s.a, &b = s.b;
  ASSERT_EQ(kinds(a.Runs()), (std::vector<std::string>{"backup:success", "verify:success"}));
  s.Run();
  ASSERT_EQ(kinds(a.Runs()).back(), "backup:failed");
  ASSERT_EQ(a.Events("backup_failed").size(), 1u);
  EXPECT_EQ(a.Events("backup_failed")[0].params.at("reason"), reason)
      << a.Events("backup_failed")[0].params.at("error");
  EXPECT_EQ(a.Events("verify_ok").size(), 1u);  // no verification after a failed backup

  // Every snapshot of the folder restores whole (the first run's, and one
  // the refused run may have finished before it was stopped).
  auto t = a.agent->Target(bg, b.ID());
  ASSERT_TRUE(t);
  auto snaps = a.engine->Snapshots(bg, *t);
  ASSERT_TRUE(snaps);
  int restored = 0;
  for (const auto& snap : *snaps) {
    if (snap.source != s.folder.path().string()) continue;
    testutil::TempDir into;
    ASSERT_TRUE(a.agent->Restore(bg, b.ID(), snap.id, "", into.path().string(), false));
    EXPECT_EQ(ReadTree(into.path() / s.folder.path().filename()), kFiles);
    ++restored;
  }
  EXPECT_GE(restored, 1);
}

TEST(BackupRun, ExceededQuotaEndsTheRunAndKeepsWhatIsStored) {
  Backup s(2 << 20);  // Bert grants Anna 2 MiB
  s.Run();
  testutil::TempDir extra;
  WriteTree(extra.path(), {{"noise.bin", Noise(8 << 20, 1)}});
  ASSERT_TRUE(
      s.a.db->ReplaceSources(bg, {{.path = s.folder.path().string()}, {.path = extra.path().string()}}));
  secondBackupRefused(s, "quota");
}

TEST(BackupRun, FullHostDiskEndsTheRunAndKeepsWhatIsStored) {
  Backup s;
  s.Run();
  s.b.hostStore->SetDiskMeter([](const fs::path&) -> Result<host::DiskSpace> {
    return host::DiskSpace{.free = int64_t{1} << 30, .total = int64_t{100} << 30};  // nothing usable
  });
  WriteTree(s.folder.path(), {{"new.txt", "neu"}});
  secondBackupRefused(s, "host_disk_full");
  ASSERT_EQ(s.b.Events("host_disk_full").size(), 1u);  // Bert warns his user once
  EXPECT_EQ(s.b.Events("host_disk_full")[0].params.at("buddy"), "Anna");
}

TEST(BackupRun, MissingBlobFailsVerificationNotTheBackup) {
  Backup s;
  Device &a = s.a, &b = s.b;
  // A challenge for a blob Bert never got (as if he had lost it).
  ASSERT_TRUE(
      a.db->AddChallenge(bg, b.ID(), {.blobID = "pdeadbeef", .nonce = Bytes(32, 1), .hash = Bytes(32, 2)}));
  s.Run();
  EXPECT_EQ(kinds(a.Runs()), (std::vector<std::string>{"backup:success", "verify:failed"}));
  ASSERT_EQ(a.Events("verify_failed").size(), 1u);
  const auto p = a.Events("verify_failed")[0].params;
  EXPECT_EQ(p.at("error"), "buddy failed an integrity challenge: blob pdeadbeef is missing");
  EXPECT_FALSE(p.contains("reason"));
  EXPECT_EQ(a.Runs()[1].error, p.at("error"));
  auto h = a.agent->CurrentHealth(bg);
  ASSERT_TRUE(h);
  EXPECT_NE(std::find(h->reasons.begin(), h->reasons.end(), "verification_failed"), h->reasons.end());
}

TEST(WithReason, Table) {
  struct Case {
    Error err;
    std::string reason;  // "" = none
  } cases[] = {
      {Wrap(engine::ErrBuddyQuotaFull, "upload"), "quota"},
      {Wrap(engine::ErrBuddyDiskFull, "upload"), "host_disk_full"},
      {engine::ErrPassphraseMismatch, "passphrase"},
      {Error("upload: buddy not reachable: dial tcp: connection refused"), "unreachable"},
      {Error("/data: open folder: no such file"), "folder"},
      {Wrap(engine::ErrIntegrity, "verify"), ""},
      // Identity beats text: a full quota whose text also says "not reachable".
      {Error::Wrapped("not reachable: storage at buddy is full", engine::ErrBuddyQuotaFull), "quota"},
  };
  for (const auto& c : cases) {
    auto got = withReason({{"buddy", "Bert"}}, c.err);
    EXPECT_EQ(got.at("buddy"), "Bert");
    EXPECT_EQ(got.at("error"), c.err.Message());
    EXPECT_EQ(got.contains("reason") ? got.at("reason") : "", c.reason) << c.err.Message();
  }
}

}  // namespace
}  // namespace tavik::core
