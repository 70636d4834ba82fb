/*
 * Exercises the repository library end to end on a temporary store: connecting and opening,
 * policies, interrupted and killed backups, maintenance, parallel manifest reads and damaged
 * blobs. Each fixture builds on Repo, which adds session helpers to the shared RepoFixture, and
 * its SetUp calls the base one first because the folders, storage and open repository come from
 * there. Most tests write source files, back them up in a session, disturb the store, and then
 * judge the outcome by verifying contents or comparing a restored folder with its source. Where a
 * result must not depend on in-memory state or local copies, the repository is reopened or a
 * second client with its own cache is connected.
 */
#include "repo/repo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "base/format.h"
#include "repo/snapshot_fixture_test.h"
#include "repo/testutil_status.h"
#include "repo/testutil_storage.h"

namespace tavik::repo {
namespace {

using namespace testutil;

class Repo : public RepoFixture {
 protected:
  // Wraps the run in a direct session, the only kind RunMaintenance accepts. The whole result is
  // assigned to `*out` on success; when the run fails, `*out` keeps its earlier value and the
  // error becomes the session's status.
  Status Maintain(Repository& r, MaintenanceMode mode, MaintenanceSafety safety, MaintenanceResult* out) {
    return r.DirectWriteSession(ctx_, {"maintenance"}, [&](RepositoryWriter& w) -> Status {
      TAVIK_ASSIGN(*out, w.RunMaintenance(ctx_, mode, safety));
      return Ok();
    });
  }
  // Starts from default MaintenanceParams and fills in the owner only, so a call replaces whatever
  // other parameters were stored before.
  Status SetOwner(std::string owner) {
    return repo_->WriteSession(ctx_, {"init"}, [&](RepositoryWriter& w) {
      MaintenanceParams p;
      p.owner = owner;
      return w.SetMaintenanceParams(ctx_, p);
    });
  }
};

class Connecting : public Repo {
 protected:
  fs::path other_;
  // The cache path is relative, so it ends up beside the configuration file, here as other/cache,
  // and not under the working directory.
  ConnectOptions co_{{"host1", "tavik", "Tavik"}, "cache"};
  void SetUp() override {
    Repo::SetUp();
    other_ = dir_ / "other" / "repository.config";
  }
};

TEST_F(Connecting, AWrongPassphraseFailsAndWritesNoConfiguration) {
  auto bad = Connect(ctx_, *storage_, other_, "wrong", co_);
  ASSERT_FALSE(bad);
  // Lowercased first, so the check depends on the wording and not on its capitalization.
  EXPECT_NE(AsciiLower(bad.error().Message()).find("invalid repository password"), std::string::npos);
  EXPECT_FALSE(fs::exists(other_));
}

TEST_F(Connecting, TheConfigurationIsPrivateAndHoldsNoPassphrase) {
  ASSERT_OK(Connect(ctx_, *storage_, other_, "secret", co_));
  ASSERT_OK_AND_ASSIGN(std::string text, ReadFile(other_));
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_NE(text.find("\"filesystem\""), std::string::npos);
  // Masking with perms::all drops the set-id and sticky bits; what remains must be exactly 0600,
  // with nothing for group or others.
  EXPECT_EQ(fs::status(other_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Connecting, OpenChecksThePassphraseAndGivesTheConnectedRepository) {
  ASSERT_OK(Connect(ctx_, *storage_, other_, "secret", co_));
  auto wrong = Open(ctx_, other_, "nope");
  ASSERT_FALSE(wrong);
  EXPECT_NE(AsciiLower(wrong.error().Message()).find("invalid repository password"), std::string::npos);
  ASSERT_OK_AND_ASSIGN(auto r, Open(ctx_, other_, "secret"));
  // An equal ID shows that the second configuration leads to the repository the fixture created,
  // not to a new one.
  EXPECT_EQ(r->UniqueID(), repo_->UniqueID());
  EXPECT_EQ(r->UniqueID().size(), 16u);
  EXPECT_EQ(r->Client().hostname, "host1");
  EXPECT_TRUE(fs::exists(dir_ / "other" / "cache"));  // relative to the config file
  ASSERT_OK(r->Close(ctx_));
}

TEST_F(Connecting, OpenWithoutAConfigurationIsNotConnected) {
  EXPECT_ERROR_IS(Open(ctx_, dir_ / "nothing.config", "secret"), ErrNotConnected);
}

TEST_F(Connecting, CreatingWhereARepositoryExistsFails) {
  EXPECT_FALSE(CreateRepository(ctx_, *storage_, "secret"));
}

TEST_F(Repo, PoliciesPersistAndMerge) {
  SourceInfo src = Src("/data");
  ASSERT_TRUE(repo_->WriteSession(ctx_, {"init"}, [&](RepositoryWriter& w) -> Status {
    Policy g;
    g.retention = {.keepLatest = 10,
                   .keepHourly = 0,
                   .keepDaily = 7,
                   .keepWeekly = 4,
                   .keepMonthly = 12,
                   .keepAnnual = 0};
    TAVIK_TRY(w.SetGlobalPolicy(ctx_, g));
    Policy s;
    s.ignoreRules = std::vector<std::string>{"*.tmp"};
    s.volumeShadowCopy = "when-available";
    return w.SetSourcePolicy(ctx_, src, s);
  }));
  // Policies are read back through a newly opened repository, so they must have reached the
  // storage when the session ended.
  Reopen();
  auto eff = repo_->EffectivePolicy(ctx_, src);
  ASSERT_TRUE(eff);
  EXPECT_EQ(eff->retention.keepMonthly, 12);
  // A 0 given explicitly must come through the merge as 0, not count as unset.
  EXPECT_EQ(eff->retention.keepAnnual, 0);
  EXPECT_EQ(*eff->ignoreRules, std::vector<std::string>{"*.tmp"});
  EXPECT_EQ(eff->keepSymlinks, true);  // the library's default
  auto otherSrc = repo_->EffectivePolicy(ctx_, Src("/elsewhere"));
  ASSERT_TRUE(otherSrc);
  // The source's own rule must not leak into another source, which gets an empty list and not a
  // missing one.
  EXPECT_TRUE(otherSrc->ignoreRules->empty());
}

// Two source folders backed up in one session, as the engine does: each
// with its own ignore rules, one with its own retention, the other with the
// global one.
class PerSource : public Repo {
 protected:
  void SetUp() override {
    Repo::SetUp();
    a_ = dir_ / "a";
    b_ = dir_ / "b";
    for (const auto& d : {a_, b_}) {
      WriteFile(d / "keep.txt", "kept");
      WriteFile(d / "x.tmp", "temporary");
      WriteFile(d / "y.log", "log");
    }
    ASSERT_OK(repo_->WriteSession(ctx_, {"init"}, [&](RepositoryWriter& w) -> Status {
      Policy g;
      // Everything but keepLatest is 0, so no hourly, daily or longer rule holds on to extra
      // snapshots and the retention test can expect exact counts.
      g.retention = {.keepLatest = 2,
                     .keepHourly = 0,
                     .keepDaily = 0,
                     .keepWeekly = 0,
                     .keepMonthly = 0,
                     .keepAnnual = 0};
      return w.SetGlobalPolicy(ctx_, g);
    }));
  }
  // One backup of both folders with their own policies, then retention.
  void BackupBoth() {
    ASSERT_OK(repo_->WriteSession(ctx_, {"backup"}, [&](RepositoryWriter& w) -> Status {
      // The first folder brings its own keepLatest of 4 and skips *.tmp; the second sets only
      // *.log and so falls back to the global keepLatest of 2.
      for (const auto& [dir, own] :
           {std::pair{
                a_, Policy{.retention = {.keepLatest = 4}, .ignoreRules = std::vector<std::string>{"*.tmp"}}},
            std::pair{b_, Policy{.ignoreRules = std::vector<std::string>{"*.log"}}}}) {
        SourceInfo src = Src(dir);
        // Stored before EffectivePolicy is asked, which must already see a policy written earlier
        // in the same, still open session.
        TAVIK_TRY(w.SetSourcePolicy(ctx_, src, own));
        TAVIK_ASSIGN(Policy p, repo_->EffectivePolicy(ctx_, src));
        TAVIK_ASSIGN(auto all, repo_->ListSnapshots(ctx_, src));
        TAVIK_ASSIGN(auto m, w.Upload(ctx_, dir, src, p, PreviousSnapshots(all)));
        TAVIK_TRY(w.SaveSnapshot(ctx_, m));
        // Runs after SaveSnapshot so that the new snapshot counts towards keepLatest; before it,
        // one more than the limit would remain.
        TAVIK_TRY(w.ApplyRetention(ctx_, src));
      }
      return Ok();
    }));
  }
  std::vector<std::string> names(const fs::path& dir) {
    auto snaps = repo_->ListSnapshots(ctx_, Src(dir));
    EXPECT_TRUE(snaps && !snaps->empty());
    std::vector<std::string> out;
    // EXPECT does not stop the function, so this return keeps back() from being called on an empty
    // list.
    if (!snaps || snaps->empty()) return out;
    // ListSnapshots gives the oldest first, so back() is the newest backup.
    auto entries = repo_->ListFolder(ctx_, snaps->back().root);
    EXPECT_TRUE(entries);
    for (const auto& e : *entries) out.push_back(e.name);
    return out;
  }
  fs::path a_, b_;
};

TEST_F(PerSource, EachFolderLeavesOutWhatItsOwnIgnoreRulesSay) {
  BackupBoth();
  EXPECT_EQ(names(a_), (std::vector<std::string>{"keep.txt", "y.log"}));
  EXPECT_EQ(names(b_), (std::vector<std::string>{"keep.txt", "x.tmp"}));
}

TEST_F(PerSource, RetentionKeepsWhatEachFoldersEffectivePolicySays) {
  // Six rounds exceed both limits: the first folder goes from 6 snapshots to 4, the second from 6
  // to 2.
  for (int i = 0; i < 6; i++) BackupBoth();
  EXPECT_EQ(repo_->ListSnapshots(ctx_, Src(a_))->size(), 4u);  // its own keepLatest
  EXPECT_EQ(repo_->ListSnapshots(ctx_, Src(b_))->size(), 2u);  // the global one
}

TEST_F(Repo, InterruptedUploadLeavesAUsableRepository) {
  fs::path src = dir_ / "data";
  WriteFile(src / "a.bin", RandomBytes(3 << 20, 1));
  WriteFile(src / "b.txt", "bee");
  // The session dies after the upload, before the snapshot is saved and
  // without flushing: nothing of it is indexed.
  Status st = repo_->WriteSession(ctx_, {"backup", false}, [&](RepositoryWriter& w) -> Status {
    TAVIK_ASSIGN(Policy p, repo_->EffectivePolicy(ctx_, Src(src)));
    TAVIK_TRY(w.Upload(ctx_, src, Src(src), p, {}));
    // Upload has succeeded by now; this error ends the session with flushOnFailure off, so
    // contents still held in memory are not flushed.
    return Fail("power cut");
  });
  ASSERT_FALSE(st);
  repo_.reset();  // no close, no flush
  Reopen();
  auto snaps = repo_->ListSnapshots(ctx_, Src(src));
  ASSERT_TRUE(snaps);
  EXPECT_TRUE(snaps->empty());
  // Reads the contents themselves too, so a pack left half written but indexed would show up here.
  auto v = repo_->Contents().Verify(ctx_, {.readContents = true});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Ok());
  // The same folder must back up in full on top of whatever the broken session left in the store.
  auto m = Backup(src);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_TRUE(RestoreTo(*m, dir_ / "out"));
  EXPECT_EQ(Describe(dir_ / "out"), Describe(src));
}

TEST_F(Repo, KilledBackupProcessLeavesAUsableRepository) {
  fs::path src = dir_ / "data";
  // Spreads 60 files over d0 to d5, ten in each. Every file has its own seed and length (200000 to
  // 200059 bytes), so none is deduplicated against another.
  for (int i = 0; i < 60; i++)
    WriteFile(src / ("d" + std::to_string(i % 6)) / ("f" + std::to_string(i)),
              RandomBytes(200000 + i, uint64_t(i)));
  ASSERT_TRUE(repo_->Close(ctx_));
  repo_.reset();  // the child opens its own; no threads of ours cross the fork
  // The child sends one byte through this pipe once it is halfway, which ties the kill to progress
  // and not to a guessed delay.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit on every path, so neither the test framework's code nor the
  // fixture's teardown runs a second time in it.
  if (pid == 0) {
    ::close(pipefd[0]);
    auto r = Open(ctx_, Config(), "secret");
    if (!r) ::_exit(2);
    // Atomic because onFileRead is called from the upload's worker threads.
    std::atomic<int> n{0};
    (void)(*r)->WriteSession(ctx_, {"backup"}, [&](RepositoryWriter& w) -> Status {
      UploadOptions o;
      o.parallelism = 2;
      // With two files at a time and 3 ms of sleep each, 30 files take at least 15 * 3 = 45 ms, so
      // a 20 ms interval comes due before the kill.
      o.checkpointInterval = std::chrono::milliseconds(20);
      o.onFileRead = [&](std::string_view) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        if (++n == 30) (void)!::write(pipefd[1], "x", 1);  // halfway: ready to be killed
      };
      TAVIK_ASSIGN(Policy p, (*r)->EffectivePolicy(ctx_, Src(src)));
      TAVIK_TRY(w.Upload(ctx_, src, Src(src), p, {}, o));
      return Ok();
    });
    ::_exit(3);  // not reached in time: the parent kills us first
  }
  ::close(pipefd[1]);
  char c;
  // Blocks until the child is halfway. The parent has closed its own write end, so a child that
  // exits early gives end of file (0) and a failed assertion instead of a hang.
  ASSERT_EQ(::read(pipefd[0], &c, 1), 1);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(pipefd[0]);
  // Proves that the child died from the signal; had it finished first and left with status 3, the
  // test would have shown nothing about a kill.
  ASSERT_TRUE(WIFSIGNALED(status));

  Reopen();
  auto v = repo_->Contents().Verify(ctx_, {.readContents = true});
  ASSERT_TRUE(v) << v.error().Message();
  for (const auto& p : v->problems) ADD_FAILURE() << p.Message();
  // Whatever checkpoints made it are readable, and the next backup completes.
  auto snaps = repo_->ListSnapshots(ctx_, Src(src));
  ASSERT_TRUE(snaps);
  for (const auto& s : *snaps) {
    // The child does not call SaveSnapshot, so whatever is listed can only be a checkpoint.
    EXPECT_TRUE(s.Incomplete());
    EXPECT_TRUE(RestoreTo(s, dir_ / ("partial-" + s.id)));
  }
  auto m = Backup(src);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_TRUE(RestoreTo(*m, dir_ / "out"));
  EXPECT_EQ(Describe(dir_ / "out"), Describe(src));
}

// Two sources backed up; the snapshot of the first one is deleted.
class Maintenance : public Repo {
 protected:
  void SetUp() override {
    Repo::SetUp();
    // Has to name the client that repo_ is connected as: for any other owner maintenance succeeds
    // but reports ran as false.
    ASSERT_OK(SetOwner("tavik@host1"));
    a_ = dir_ / "a";
    b_ = dir_ / "b";
    // Different seeds keep the two files from sharing contents, so deleting the first snapshot
    // leaves its 2 MiB unreferenced.
    WriteFile(a_ / "only-a.bin", RandomBytes(2 << 20, 21));
    WriteFile(b_ / "only-b.bin", RandomBytes(2 << 20, 22));
    ASSERT_OK_AND_ASSIGN(SnapshotManifest ma, Backup(a_));
    ASSERT_OK_AND_ASSIGN(mb_, Backup(b_));
    ASSERT_OK(repo_->WriteSession(ctx_, {"backup"},
                                  [&](RepositoryWriter& w) { return w.DeleteSnapshot(ctx_, ma.id); }));
  }
  fs::path a_, b_;
  SnapshotManifest mb_;
};

TEST_F(Maintenance, RunsOnlyInADirectSession) {
  Status inWrite = repo_->WriteSession(ctx_, {"backup"}, [&](RepositoryWriter& w) -> Status {
    TAVIK_TRY(w.RunMaintenance(ctx_, MaintenanceMode::kFull));
    return Ok();
  });
  EXPECT_FALSE(inWrite);
}

// With the full safety margin the new packs are too young to go.
TEST_F(Maintenance, TheFullSafetyMarginKeepsNewPacks) {
  MaintenanceResult res;
  ASSERT_OK(Maintain(*repo_, MaintenanceMode::kFull, MaintenanceSafety::Full(), &res));
  EXPECT_TRUE(res.ran);
  EXPECT_EQ(res.gc.bytesFreed, 0u);
}

TEST_F(Maintenance, FreesWhatNoSnapshotNeedsAndKeepsTheRest) {
  MaintenanceResult res;
  ASSERT_OK(Maintain(*repo_, MaintenanceMode::kFull, MaintenanceSafety::None(), &res));
  EXPECT_TRUE(res.full);
  // Random bytes do not compress, so the deleted snapshot's file alone accounts for 2 << 20 =
  // 2097152 bytes; listings and the like may add to that.
  EXPECT_GE(res.gc.bytesFreed, uint64_t(2 << 20));
  // What b's snapshot needs is still there, also after a fresh open.
  Reopen();
  ASSERT_OK_AND_ASSIGN(VerifyResult v, repo_->Contents().Verify(ctx_, {.readContents = true}));
  EXPECT_TRUE(v.Ok());
  ASSERT_OK(RestoreTo(mb_, dir_ / "out-b"));
  EXPECT_EQ(Describe(dir_ / "out-b"), Describe(b_));
}

TEST_F(Maintenance, AutomaticModeRunsNothingRightAfterAFullRun) {
  MaintenanceResult res;
  ASSERT_OK(Maintain(*repo_, MaintenanceMode::kFull, MaintenanceSafety::None(), &res));
  // Replaces the whole of `res`, so `ran` below speaks of the automatic run and not of the full
  // one before it.
  ASSERT_OK(Maintain(*repo_, MaintenanceMode::kAuto, MaintenanceSafety::Full(), &res));
  EXPECT_FALSE(res.ran);
}

TEST_F(Maintenance, AnotherClientThanTheOwnerRunsNothing) {
  ASSERT_OK(SetOwner("tavik@other"));
  MaintenanceResult res;
  // Not being the owner is no error: the call succeeds and only `ran` tells that nothing was done.
  ASSERT_OK(Maintain(*repo_, MaintenanceMode::kFull, MaintenanceSafety::None(), &res));
  EXPECT_FALSE(res.ran);
}

TEST_F(Repo, MaintenanceSparesTheContentsOfARunningSession) {
  ASSERT_TRUE(SetOwner("tavik@host1"));
  fs::path src = dir_ / "data";
  WriteFile(src / "f.bin", RandomBytes(2 << 20, 5));
  // A second client writes contents that no snapshot references yet, and
  // maintenance runs (without an age margin) before its snapshot is saved.
  auto other = Open(ctx_, Config(), "secret");
  ASSERT_TRUE(other);
  SnapshotManifest m;
  Status st = (*other)->WriteSession(ctx_, {"backup"}, [&](RepositoryWriter& w) -> Status {
    TAVIK_ASSIGN(Policy p, (*other)->EffectivePolicy(ctx_, Src(src)));
    TAVIK_ASSIGN(m, w.Upload(ctx_, src, Src(src), p, {}));
    // Puts the contents into the storage before maintenance looks; otherwise there would be
    // nothing there for it to delete by mistake.
    TAVIK_TRY((*other)->Contents().Flush(ctx_));
    MaintenanceResult res;
    // None() sets the pack age to zero but keeps the 24 hour session expiry, so only the running
    // session protects the new packs. It goes through repo_ because a direct session on `*other`
    // would wait for the session this callback belongs to.
    TAVIK_TRY(Maintain(*repo_, MaintenanceMode::kFull, MaintenanceSafety::None(), &res));
    EXPECT_TRUE(res.ran);
    EXPECT_EQ(res.gc.bytesFreed, 0u);
    TAVIK_TRY(w.SaveSnapshot(ctx_, m));
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE((*other)->Close(ctx_));
  Reopen();
  ASSERT_TRUE(RestoreTo(m, dir_ / "out"));
  EXPECT_EQ(Describe(dir_ / "out"), Describe(src));
}

// A new device (or one whose cache was lost) reaches its repository over a
// slow uplink: snapshot manifests are fetched several at once.
class NewDevice : public Repo {
 protected:
  static constexpr auto kLatency = std::chrono::milliseconds(50);
  static constexpr int kSnapshots = 10;
  void SetUp() override {
    Repo::SetUp();
    // Comes before Open, which gets only the configuration file and has to build the storage from
    // the kind recorded there.
    RegisterSlowStorageKind();
    WriteFile(dir_ / "same" / "f", "same");
    for (int i = 0; i < kSnapshots; i++) {
      WriteFile(dir_ / ("s" + std::to_string(i)) / "f", std::to_string(i));
      ASSERT_OK(Backup(dir_ / ("s" + std::to_string(i))));
      // The unchanged folder is backed up in every round, giving one source with 10 snapshots next
      // to 10 sources with one each, 11 sources in all.
      ASSERT_OK(Backup(dir_ / "same"));
    }
    slow_ = std::make_shared<SlowStorage>(storage_, kLatency);
    fs::path cfg = dir_ / "device2" / "repository.config";
    // A cache folder of its own starts out empty, so manifests have to come through the slow
    // storage.
    ASSERT_OK(Connect(ctx_, *slow_, cfg, "secret", {{"host2", "tavik", ""}, "cache"}));
    ASSERT_OK_AND_ASSIGN(device_, Open(ctx_, cfg, "secret"));
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, in which case no device was opened.
    if (device_) {
      EXPECT_OK(device_->Close(ctx_));
    }
    Repo::TearDown();
  }
  // The storage the new device's repository reads through.
  SlowStorage& storage() { return dynamic_cast<SlowStorage&>(device_->Contents().Storage()); }

  std::shared_ptr<SlowStorage> slow_;
  std::shared_ptr<Repository> device_;
};

TEST_F(NewDevice, ListsItsSourcesFetchingManifestsInParallel) {
  auto start = std::chrono::steady_clock::now();
  ASSERT_OK_AND_ASSIGN(auto sources, device_->ListSources(ctx_));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(sources.size(), size_t{kSnapshots + 1});
  EXPECT_GE(storage().MaxConcurrentReads('s'), 4);
  // The limit is 11 * 50 * 3 / 4 = 412 ms, against 550 ms for fetching one manifest per source in
  // turn.
  EXPECT_LT(took, (kSnapshots + 1) * kLatency * 3 / 4);  // one after another: at least 11 latencies
}

TEST_F(NewDevice, ListsASourcesSnapshotsFetchingManifestsInParallel) {
  auto start = std::chrono::steady_clock::now();
  ASSERT_OK_AND_ASSIGN(auto snaps, device_->ListSnapshots(ctx_, Src(dir_ / "same")));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(snaps.size(), size_t{kSnapshots});
  EXPECT_GE(storage().MaxConcurrentReads('s'), 4);
  // Here 10 * 50 * 3 / 4 = 375 ms, against 500 ms one after another.
  EXPECT_LT(took, kSnapshots * kLatency * 3 / 4);
}

// The blob files of one prefix in the filesystem storage.
std::vector<fs::path> BlobFiles(const fs::path& store, char prefix) {
  std::vector<fs::path> out;
  // Searches subfolders too and goes by the first letter of the file name; the order of the result
  // is unspecified.
  for (auto& e : fs::recursive_directory_iterator(store))
    if (e.is_regular_file() && e.path().filename().string()[0] == prefix) out.push_back(e.path());
  return out;
}

// Rewrites the file either cut to half its length or with a single bit flipped a third of the way
// in. The XOR changes the byte whatever its value, and the length stays the same.
void Damage(const fs::path& p, bool truncate) {
  std::string data = *ReadFile(p);
  if (truncate)
    data.resize(data.size() / 2);
  else
    data[data.size() / 3] ^= 0x10;
  WriteFile(p, data);
}

class Damaged : public Repo {
 protected:
  void SetUp() override {
    Repo::SetUp();
    fs::path src = dir_ / "data";
    WriteFile(src / "sub" / "f.txt", "hello");
    ASSERT_OK_AND_ASSIGN(m_, Backup(src));
  }
  // A client without the local copies (another cache) sees the damage.
  std::shared_ptr<Repository> fresh(const std::string& name) {
    // Each name gives a separate folder and therefore a separate cache, so a later client cannot
    // be served from an earlier one's copies.
    fs::path cfg = dir_ / name / "repository.config";
    EXPECT_TRUE(Connect(ctx_, *storage_, cfg, "secret", {{"host1", "tavik", ""}, "cache"}));
    auto r = Open(ctx_, cfg, "secret");
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : nullptr;
  }
  SnapshotManifest m_;
};

TEST_F(Damaged, ADamagedSnapshotManifestIsReportedAsCorrupt) {
  auto manifests = BlobFiles(dir_ / "store", 's');
  ASSERT_EQ(manifests.size(), 1u);
  // Kept so that the second round truncates the intact manifest and not the one already flipped.
  std::string goodManifest = *ReadFile(manifests[0]);
  for (bool truncate : {false, true}) {
    SCOPED_TRACE(truncate ? "truncated" : "flipped");
    Damage(manifests[0], truncate);
    auto r = fresh("fresh" + std::to_string(truncate));
    ASSERT_TRUE(r);
    auto loaded = r->LoadSnapshot(ctx_, m_.id);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().Is(ErrCorruptManifest)) << loaded.error().Message();
    // The message must name the snapshot, so that a user with many can tell which one is damaged.
    EXPECT_NE(loaded.error().Message().find(m_.id), std::string::npos);
    ASSERT_OK(r->Close(ctx_));
    WriteFile(manifests[0], goodManifest);
  }
}

TEST_F(Damaged, DamagedListingsFailBrowsingAndRestore) {
  auto listings = BlobFiles(dir_ / "store", 'q');
  ASSERT_FALSE(listings.empty());
  // Damages every 'q' blob, so it does not matter which of them holds the root's listing.
  for (const auto& q : listings) Damage(q, false);
  auto r = fresh("fresh-q");
  ASSERT_TRUE(r);
  // The manifest lies in an 's' blob and still loads; the failures below therefore come from
  // reading the listing.
  ASSERT_OK_AND_ASSIGN(SnapshotManifest loaded, r->LoadSnapshot(ctx_, m_.id));
  auto list = r->ListFolder(ctx_, loaded.root);
  ASSERT_FALSE(list);
  // Either error will do, as the flipped bit may be noticed in the content or in the pack around
  // it.
  EXPECT_TRUE(list.error().Is(ErrCorruptContent) || list.error().Is(ErrCorruptPack))
      << list.error().Message();
  // With default options ignoreErrors is off, so the unreadable listing must fail the restore and
  // not just be counted.
  EXPECT_FALSE(r->Restore(ctx_, loaded.root, dir_ / "out", {}, {}));
  ASSERT_OK(r->Close(ctx_));
}

}  // namespace
}  // namespace tavik::repo
