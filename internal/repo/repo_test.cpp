#include "repo/repo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "base/format.h"
#include "repo/snapshot_fixture_test.h"

namespace tavik::repo {
namespace {

using namespace testutil;

class Repo : public RepoFixture {
 protected:
  Status Maintain(Repository& r, MaintenanceMode mode, MaintenanceSafety safety, MaintenanceResult* out) {
    return r.DirectWriteSession(ctx_, {"maintenance"}, [&](RepositoryWriter& w) -> Status {
      TAVIK_ASSIGN(*out, w.RunMaintenance(ctx_, mode, safety));
      return Ok();
    });
  }
  Status SetOwner(std::string owner) {
    return repo_->WriteSession(ctx_, {"init"}, [&](RepositoryWriter& w) {
      MaintenanceParams p;
      p.owner = owner;
      return w.SetMaintenanceParams(ctx_, p);
    });
  }
};

TEST_F(Repo, ConnectChecksThePassphraseAndKeepsItOutOfTheConfig) {
  fs::path other = dir_ / "other" / "repository.config";
  ConnectOptions co{{"host1", "tavik", "Tavik"}, "cache"};
  auto bad = Connect(ctx_, *storage_, other, "wrong", co);
  ASSERT_FALSE(bad);
  EXPECT_NE(AsciiLower(bad.error().Message()).find("invalid repository password"), std::string::npos);
  EXPECT_FALSE(fs::exists(other));

  ASSERT_TRUE(Connect(ctx_, *storage_, other, "secret", co));
  auto text = ReadFile(other);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("secret"), std::string::npos);
  EXPECT_NE(text->find("\"filesystem\""), std::string::npos);
  EXPECT_EQ(fs::status(other).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto wrong = Open(ctx_, other, "nope");
  ASSERT_FALSE(wrong);
  EXPECT_NE(AsciiLower(wrong.error().Message()).find("invalid repository password"), std::string::npos);
  auto r = Open(ctx_, other, "secret");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->UniqueID(), repo_->UniqueID());
  EXPECT_EQ((*r)->UniqueID().size(), 16u);
  EXPECT_EQ((*r)->Client().hostname, "host1");
  EXPECT_TRUE(fs::exists(dir_ / "other" / "cache"));  // relative to the config file
  ASSERT_TRUE((*r)->Close(ctx_));

  auto missing = Open(ctx_, dir_ / "nothing.config", "secret");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotConnected));
  EXPECT_FALSE(CreateRepository(ctx_, *storage_, "secret"));  // one exists already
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
  Reopen();
  auto eff = repo_->EffectivePolicy(ctx_, src);
  ASSERT_TRUE(eff);
  EXPECT_EQ(eff->retention.keepMonthly, 12);
  EXPECT_EQ(eff->retention.keepAnnual, 0);
  EXPECT_EQ(*eff->ignoreRules, std::vector<std::string>{"*.tmp"});
  EXPECT_EQ(eff->keepSymlinks, true);  // the library's default
  auto otherSrc = repo_->EffectivePolicy(ctx_, Src("/elsewhere"));
  ASSERT_TRUE(otherSrc);
  EXPECT_TRUE(otherSrc->ignoreRules->empty());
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
    return Fail("power cut");
  });
  ASSERT_FALSE(st);
  repo_.reset();  // no close, no flush
  Reopen();
  auto snaps = repo_->ListSnapshots(ctx_, Src(src));
  ASSERT_TRUE(snaps);
  EXPECT_TRUE(snaps->empty());
  auto v = repo_->Contents().Verify(ctx_, {.readContents = true});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Ok());
  auto m = Backup(src);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_TRUE(RestoreTo(*m, dir_ / "out"));
  EXPECT_EQ(Describe(dir_ / "out"), Describe(src));
}

TEST_F(Repo, KilledBackupProcessLeavesAUsableRepository) {
  fs::path src = dir_ / "data";
  for (int i = 0; i < 60; i++)
    WriteFile(src / ("d" + std::to_string(i % 6)) / ("f" + std::to_string(i)),
              RandomBytes(200000 + i, uint64_t(i)));
  ASSERT_TRUE(repo_->Close(ctx_));
  repo_.reset();  // the child opens its own; no threads of ours cross the fork
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    auto r = Open(ctx_, Config(), "secret");
    if (!r) ::_exit(2);
    std::atomic<int> n{0};
    (void)(*r)->WriteSession(ctx_, {"backup"}, [&](RepositoryWriter& w) -> Status {
      UploadOptions o;
      o.parallelism = 2;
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
  ASSERT_EQ(::read(pipefd[0], &c, 1), 1);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(pipefd[0]);
  ASSERT_TRUE(WIFSIGNALED(status));

  Reopen();
  auto v = repo_->Contents().Verify(ctx_, {.readContents = true});
  ASSERT_TRUE(v) << v.error().Message();
  for (const auto& p : v->problems) ADD_FAILURE() << p.Message();
  // Whatever checkpoints made it are readable, and the next backup completes.
  auto snaps = repo_->ListSnapshots(ctx_, Src(src));
  ASSERT_TRUE(snaps);
  for (const auto& s : *snaps) {
    EXPECT_TRUE(s.Incomplete());
    EXPECT_TRUE(RestoreTo(s, dir_ / ("partial-" + s.id)));
  }
  auto m = Backup(src);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_TRUE(RestoreTo(*m, dir_ / "out"));
  EXPECT_EQ(Describe(dir_ / "out"), Describe(src));
}

TEST_F(Repo, MaintenanceDeletesOnlyUnreferencedOldPacks) {
  ASSERT_TRUE(SetOwner("tavik@host1"));
  fs::path a = dir_ / "a", b = dir_ / "b";
  WriteFile(a / "only-a.bin", RandomBytes(2 << 20, 21));
  WriteFile(b / "only-b.bin", RandomBytes(2 << 20, 22));
  auto ma = Backup(a);
  auto mb = Backup(b);
  ASSERT_TRUE(ma && mb);
  ASSERT_TRUE(repo_->WriteSession(ctx_, {"backup"},
                                  [&](RepositoryWriter& w) { return w.DeleteSnapshot(ctx_, ma->id); }));

  // Only a direct session may run it, and only the owner.
  Status inWrite = repo_->WriteSession(ctx_, {"backup"}, [&](RepositoryWriter& w) -> Status {
    TAVIK_TRY(w.RunMaintenance(ctx_, MaintenanceMode::kFull));
    return Ok();
  });
  EXPECT_FALSE(inWrite);

  MaintenanceResult res;
  // With the full safety margin the new packs are too young to go.
  ASSERT_TRUE(Maintain(*repo_, MaintenanceMode::kFull, MaintenanceSafety::Full(), &res));
  EXPECT_TRUE(res.ran);
  EXPECT_EQ(res.gc.bytesFreed, 0u);

  ASSERT_TRUE(Maintain(*repo_, MaintenanceMode::kFull, MaintenanceSafety::None(), &res));
  EXPECT_TRUE(res.full);
  EXPECT_GE(res.gc.bytesFreed, uint64_t(2 << 20));
  // What b's snapshot needs is still there, also after a fresh open.
  Reopen();
  auto v = repo_->Contents().Verify(ctx_, {.readContents = true});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Ok());
  ASSERT_TRUE(RestoreTo(*mb, dir_ / "out-b"));
  EXPECT_EQ(Describe(dir_ / "out-b"), Describe(b));

  // Automatic mode: nothing is due right after a full run.
  ASSERT_TRUE(Maintain(*repo_, MaintenanceMode::kAuto, MaintenanceSafety::Full(), &res));
  EXPECT_FALSE(res.ran);
  // Another client is not the owner.
  ASSERT_TRUE(SetOwner("tavik@other"));
  ASSERT_TRUE(Maintain(*repo_, MaintenanceMode::kFull, MaintenanceSafety::None(), &res));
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
    TAVIK_TRY((*other)->Contents().Flush(ctx_));
    MaintenanceResult res;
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

// The blob files of one prefix in the filesystem storage.
std::vector<fs::path> BlobFiles(const fs::path& store, char prefix) {
  std::vector<fs::path> out;
  for (auto& e : fs::recursive_directory_iterator(store))
    if (e.is_regular_file() && e.path().filename().string()[0] == prefix) out.push_back(e.path());
  return out;
}

void Damage(const fs::path& p, bool truncate) {
  std::string data = *ReadFile(p);
  if (truncate)
    data.resize(data.size() / 2);
  else
    data[data.size() / 3] ^= 0x10;
  WriteFile(p, data);
}

TEST_F(Repo, DamagedManifestsAndListingsAreDetected) {
  fs::path src = dir_ / "data";
  WriteFile(src / "sub" / "f.txt", "hello");
  auto m = Backup(src);
  ASSERT_TRUE(m);
  auto manifests = BlobFiles(dir_ / "store", 's');
  auto listings = BlobFiles(dir_ / "store", 'q');
  ASSERT_EQ(manifests.size(), 1u);
  ASSERT_FALSE(listings.empty());
  std::string goodManifest = *ReadFile(manifests[0]);
  for (bool truncate : {false, true}) {
    Damage(manifests[0], truncate);
    // A client without the local copies (another cache) sees the damage.
    fs::path cfg = dir_ / ("fresh" + std::to_string(truncate)) / "repository.config";
    ASSERT_TRUE(Connect(ctx_, *storage_, cfg, "secret", {{"host1", "tavik", ""}, "cache"}));
    auto fresh = Open(ctx_, cfg, "secret");
    ASSERT_TRUE(fresh);
    auto loaded = (*fresh)->LoadSnapshot(ctx_, m->id);
    ASSERT_FALSE(loaded) << "truncate=" << truncate;
    EXPECT_TRUE(loaded.error().Is(ErrCorruptManifest)) << loaded.error().Message();
    EXPECT_NE(loaded.error().Message().find(m->id), std::string::npos);
    ASSERT_TRUE((*fresh)->Close(ctx_));
    WriteFile(manifests[0], goodManifest);
  }
  for (const auto& q : listings) Damage(q, false);
  fs::path cfg = dir_ / "fresh-q" / "repository.config";
  ASSERT_TRUE(Connect(ctx_, *storage_, cfg, "secret", {{"host1", "tavik", ""}, "cache"}));
  auto fresh = Open(ctx_, cfg, "secret");
  ASSERT_TRUE(fresh);
  auto loaded = (*fresh)->LoadSnapshot(ctx_, m->id);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  auto list = (*fresh)->ListFolder(ctx_, loaded->root);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Is(ErrCorruptContent) || list.error().Is(ErrCorruptPack))
      << list.error().Message();
  auto rs = (*fresh)->Restore(ctx_, loaded->root, dir_ / "out", {}, {});
  EXPECT_FALSE(rs);
  ASSERT_TRUE((*fresh)->Close(ctx_));
}

}  // namespace
}  // namespace tavik::repo
