// Repositories written by earlier versions of the library open, restore, back
// up and take maintenance.
//
// testdata/format1: listing format 1 (files without inode change time and
// inode number), passphrase "old secret", client "tavik@oldhost"; one snapshot
// of the source oldhost/tavik:/data/documents holding
//   a.txt      "alpha\n", mode 0644, mtime 1600000000 s
//   sub/b.bin  10,000 bytes (byte i = i * 7919 % 251), mode 0600, mtime 1600000001 s
// and a global policy (keep latest 10) and maintenance parameters.
#include <gtest/gtest.h>

#include "repo/snapshot_fixture_test.h"
#include "repo/testutil_status.h"

namespace tavik::repo {
namespace {

using namespace testutil;

class Format1Repository : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(fs::path(TAVIK_REPO_TESTDATA) / "format1" / "store", dir_.path() / "store",
             fs::copy_options::recursive);
    ASSERT_OK_AND_ASSIGN(storage_, NewFilesystemStorage({dir_.path() / "store", false}));
    ASSERT_OK(Connect(ctx_, *storage_, config(), "old secret", {{"oldhost", "tavik", "Tavik"}, "cache"}));
    ASSERT_OK_AND_ASSIGN(repo_, Open(ctx_, config(), "old secret"));
  }
  void TearDown() override {
    if (repo_) {
      EXPECT_OK(repo_->Close(ctx_));
    }
  }
  fs::path config() const { return dir_.path() / "repository.config"; }
  // The source tree as it was when the snapshot was taken.
  fs::path makeSource() {
    fs::path src = dir_.path() / "documents";
    WriteFile(src / "a.txt", "alpha\n");
    std::string big;
    for (int i = 0; i < 10000; i++) big.push_back(char((i * 7919) % 251));
    WriteFile(src / "sub" / "b.bin", big);
    EXPECT_OK(Chmod(src / "a.txt", 0644));
    EXPECT_OK(Chmod(src / "sub" / "b.bin", 0600));
    SetMtime(src / "a.txt", 1600000000);
    SetMtime(src / "sub" / "b.bin", 1600000001);
    return src;
  }
  std::vector<SnapshotManifest> snapshots() {
    auto s = repo_->ListSnapshots(ctx_, source_);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : std::vector<SnapshotManifest>{};
  }

  tavik::testutil::TempDir dir_;
  Context ctx_ = Context::Background();
  std::shared_ptr<BlobStorage> storage_;
  std::shared_ptr<Repository> repo_;
  SourceInfo source_{"oldhost", "tavik", "/data/documents"};
};

TEST_F(Format1Repository, OpensAndRestoresItsSnapshot) {
  auto snaps = snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].stats.totalFileCount, 2);
  ASSERT_OK(repo_->Restore(ctx_, snaps[0].root, dir_.path() / "out", {}, {}));
  EXPECT_EQ(Describe(dir_.path() / "out", false), Describe(makeSource(), false));
}

// Unchanged files are taken over from the old listings (by size, mtime and
// mode: they have no inode fields), and the new snapshot is complete.
TEST_F(Format1Repository, BacksUpTakingOverTheUnchangedFiles) {
  fs::path src = makeSource();
  SnapshotManifest m;
  ASSERT_OK(repo_->WriteSession(ctx_, {"backup"}, [&](RepositoryWriter& w) -> Status {
    TAVIK_ASSIGN(Policy p, repo_->EffectivePolicy(ctx_, source_));
    TAVIK_ASSIGN(auto all, repo_->ListSnapshots(ctx_, source_));
    TAVIK_ASSIGN(m, w.Upload(ctx_, src, source_, p, PreviousSnapshots(all)));
    TAVIK_TRY(w.SaveSnapshot(ctx_, m));
    return Ok();
  }));
  EXPECT_EQ(m.stats.cachedFiles, 2);
  EXPECT_EQ(m.stats.nonCachedFiles, 0);
  ASSERT_EQ(snapshots().size(), 2u);
  ASSERT_OK(repo_->Restore(ctx_, m.root, dir_.path() / "out", {}, {}));
  EXPECT_EQ(Describe(dir_.path() / "out", false), Describe(src, false));
}

TEST_F(Format1Repository, TakesMaintenanceAndVerifies) {
  MaintenanceResult res;
  ASSERT_OK(repo_->DirectWriteSession(ctx_, {"maintenance"}, [&](RepositoryWriter& w) -> Status {
    TAVIK_ASSIGN(res, w.RunMaintenance(ctx_, MaintenanceMode::kFull, MaintenanceSafety::None()));
    return Ok();
  }));
  EXPECT_TRUE(res.ran);
  EXPECT_EQ(res.gc.packsDeleted, 0u);
  ASSERT_OK_AND_ASSIGN(VerifyResult v, repo_->Contents().Verify(ctx_, {.readContents = true}));
  EXPECT_TRUE(v.Ok());
  EXPECT_EQ(v.contentsChecked, 4u);  // two files, two listings
}

}  // namespace
}  // namespace tavik::repo
