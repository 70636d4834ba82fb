/*
 * Backs up real files from a temporary folder, restores them and checks what was read, stored and
 * written. Backups of the same path build on each other, so the order of Backup calls within a
 * test matters. The onFileRead hook serves two ends: it records which files an upload opens, and
 * it lets a test change or remove a file between the scan and the read. The content statistics
 * tell how much new data was stored. The recorders use locks or atomics, so their callbacks may
 * come from several threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "repo/snapshot_fixture_test.h"
#include "repo/testutil_status.h"

namespace tavik::repo {
namespace {

using namespace testutil;

// A mixed tree: nested folders, empty files, a multi-chunk file, compressible
// text, unicode names, a link, various modes and times.
void MakeTree(const fs::path& root) {
  WriteFile(root / "empty.txt", "");
  WriteFile(root / "a" / "b" / "c" / "deep.txt", "deep down");
  // 300003 bytes, all but the last three the same letter.
  WriteFile(root / "a" / "text.log", std::string(300000, 'x') + "end");
  WriteFile(root / "Grüße" / "日本語 ファイル.txt", "unicode");
  // The seed makes the bytes repeatable, so a test can build the expected content again without
  // reading the file.
  WriteFile(root / "big.bin", RandomBytes(9 << 20, 7));
  fs::create_directories(root / "emptydir");
  fs::create_symlink("a/text.log", root / "link");
  ASSERT_OK(Chmod(root / "a" / "text.log", 0600));
  ASSERT_OK(Chmod(root / "big.bin", 0751));
  ASSERT_OK(Chmod(root / "a" / "b", 0711));
  // Times are set last, because creating an entry in a folder changes that folder's time. The
  // nanoseconds reveal a restore that keeps whole seconds only.
  SetMtime(root / "empty.txt", 1000000000, 123456789);
  SetMtime(root / "big.bin", 1600000000, 1);
  SetMtime(root / "link", 1500000000, 5);
  SetMtime(root / "a" / "b", 1400000000, 42);
}

class Snapshots : public RepoFixture {};

// Counts the files an upload reads.
struct ReadLog {
  // Guards paths while an upload runs; the tests read it without the lock after the upload has
  // returned.
  std::mutex mu;
  std::vector<std::string> paths;
  UploadOptions Options() {
    UploadOptions o;
    // Holds a pointer to this log, so the log has to stay in place until the upload is done.
    o.onFileRead = [this](std::string_view p) {
      std::lock_guard lk(mu);
      paths.emplace_back(p);
    };
    return o;
  }
};

// A snapshot of MakeTree's tree.
class TreeSnapshot : public Snapshots {
 protected:
  // Runs the first backup before each test body, so a Backup call in the test is already the
  // second for this source.
  void SetUp() override {
    Snapshots::SetUp();
    src_ = dir_ / "data";
    MakeTree(src_);
    ASSERT_OK_AND_ASSIGN(m_, Backup(src_, firstReads_.Options()));
  }
  ReadLog firstReads_;
  fs::path src_;
  SnapshotManifest m_;
};

TEST_F(TreeSnapshot, CountsWhatItSaved) {
  // empty.txt, deep.txt, text.log, the file with the Japanese name and big.bin. The link is
  // counted apart.
  EXPECT_EQ(m_.stats.totalFileCount, 5);
  EXPECT_EQ(m_.stats.totalDirectoryCount, 5);  // a, a/b, a/b/c, Grüße, emptydir
  EXPECT_EQ(m_.stats.totalSymlinkCount, 1);
  // big.bin, text.log, the 9 bytes of "deep down" and the 7 of "unicode"; the empty file adds
  // nothing.
  EXPECT_EQ(m_.stats.totalFileSize, int64_t(9 << 20) + 300003 + 9 + 7);
  EXPECT_EQ(m_.stats.errorCount, 0);
  EXPECT_FALSE(m_.Incomplete());
}

// Listing from a fresh open (nothing cached in memory).
TEST_F(TreeSnapshot, AFreshOpenListsTheSourceAndLoadsTheSnapshot) {
  Reopen();
  ASSERT_OK_AND_ASSIGN(auto sources, repo_->ListSources(ctx_));
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0], Src(src_));
  ASSERT_OK_AND_ASSIGN(auto snaps, repo_->ListSnapshots(ctx_, Src(src_)));
  ASSERT_EQ(snaps.size(), 1u);
  ASSERT_OK_AND_ASSIGN(SnapshotManifest loaded, repo_->LoadSnapshot(ctx_, m_.id));
  // The kind and size of the root are not stored in the manifest, so this also checks that
  // decoding restores them as the upload set them.
  EXPECT_EQ(loaded.root, m_.root);
  EXPECT_EQ(loaded.stats, m_.stats);
}

TEST_F(TreeSnapshot, FoldersListSortedAndChildrenAreFoundByName) {
  ASSERT_OK_AND_ASSIGN(auto root, repo_->ListFolder(ctx_, m_.root));
  std::vector<std::string> names;
  for (auto& e : root) names.push_back(e.name);
  // Names are in byte order: the capital G comes before the small letters, and "empty.txt" before
  // "emptydir" because a dot sorts before a d.
  EXPECT_EQ(names, (std::vector<std::string>{"Grüße", "a", "big.bin", "empty.txt", "emptydir", "link"}));
  ASSERT_OK_AND_ASSIGN(auto a, repo_->FindChild(ctx_, m_.root, "a"));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->IsDir());
  // The summary covers the whole subtree: text.log and the deep.txt two folders further down.
  EXPECT_EQ(a->summary->totalFileCount, 2);
  // An unknown name is a successful lookup with an empty result, not an error.
  ASSERT_OK_AND_ASSIGN(auto missing, repo_->FindChild(ctx_, m_.root, "nope"));
  EXPECT_FALSE(missing.has_value());
}

TEST_F(TreeSnapshot, FilesReadWithSeeksAcrossChunkBoundaries) {
  ASSERT_OK_AND_ASSIGN(auto big, repo_->FindChild(ctx_, m_.root, "big.bin"));
  ASSERT_TRUE(big);
  // A file of more than one chunk is stored as an indirect object, so the reads below have to join
  // chunks.
  EXPECT_EQ(big->object.kind, ObjectID::Kind::kIndirect);
  ASSERT_OK_AND_ASSIGN(auto rd, repo_->OpenFile(ctx_, *big));
  Bytes want = RandomBytes(9 << 20, 7);
  // The start, 3 bytes before 1 MiB, 11 bytes past 5 MiB and 10 bytes before the end. Each read
  // asks for 3 MiB, and a chunk holds at most 4 MiB.
  for (int64_t off : {int64_t(0), int64_t(1 << 20) - 3, int64_t(5 << 20) + 11, int64_t(9 << 20) - 10}) {
    SCOPED_TRACE(off);
    ASSERT_OK(rd->Seek(off));
    Bytes got(3 << 20);
    ASSERT_OK_AND_ASSIGN(size_t n, rd->Read(ctx_, got));
    // Only the last offset is cut short: 10 bytes are left there, while at 5 MiB + 11 almost 4 MiB
    // remain.
    size_t expect = std::min<size_t>(got.size(), want.size() - size_t(off));
    ASSERT_EQ(n, expect);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + long(expect), want.begin() + off));
  }
}

TEST_F(TreeSnapshot, RestoreReproducesTheTree) {
  ASSERT_OK_AND_ASSIGN(RestoreStats rs, RestoreTo(m_, dir_ / "out" / "data"));
  EXPECT_EQ(rs.restoredFiles, 5);
  EXPECT_EQ(rs.restoredBytes, m_.stats.totalFileSize);
  // Includes the folder times, so a restore has to set them after it has filled the folders.
  EXPECT_EQ(Describe(dir_ / "out" / "data"), Describe(src_));
}

TEST_F(TreeSnapshot, RestoringAgainSkipsWhatIsThere) {
  ASSERT_OK(RestoreTo(m_, dir_ / "out" / "data"));
  ASSERT_OK_AND_ASSIGN(RestoreStats again, RestoreTo(m_, dir_ / "out" / "data"));
  EXPECT_EQ(again.restoredFiles, 0);
  // The five files of the tree; the link is not counted as a skipped file.
  EXPECT_EQ(again.skippedFiles, 5);
}

TEST_F(Snapshots, RestoreOverwriteRules) {
  fs::path src = dir_ / "data";
  WriteFile(src / "sub" / "f.txt", "from the snapshot");
  WriteFile(src / "g.txt", "g");
  auto m = Backup(src);
  ASSERT_TRUE(m);
  auto sub = repo_->FindChild(ctx_, m->root, "sub");
  // Two levels to check: the lookup may fail, or succeed without finding the name. That is why the
  // entry is written **sub below.
  ASSERT_TRUE(sub && *sub);
  struct Case {
    const char* name;
    bool overwrite, incremental;
    bool ok;
    const char* content;  // of f.txt afterwards
  };
  // Each case meets a target file with other content. The flags decide whether it is kept,
  // replaced or makes the restore fail, and in that last case the local file must survive.
  Case cases[] = {
      {"incremental keeps a present file", false, true, true, "local edit"},
      {"overwrite replaces it", true, false, true, "from the snapshot"},
      {"neither fails", false, false, false, "local edit"},
  };
  for (const auto& c : cases) {
    // Every case has a target folder of its own, so none sees the files of another.
    fs::path dest = dir_ / "out" / c.name / "sub";
    WriteFile(dest / "f.txt", "local edit");
    RestoreOutputOptions out;
    out.overwriteFiles = c.overwrite;
    RestoreOptions ro;
    ro.incremental = c.incremental;
    auto r = repo_->Restore(ctx_, **sub, dest, out, ro);
    EXPECT_EQ(bool(r), c.ok) << c.name;
    EXPECT_EQ(*ReadFile(dest / "f.txt"), c.content) << c.name;
    // No temporary files are left behind.
    size_t n = 0;
    // Adds 1 for each name that starts with a dot; the restored folder has no such file of its
    // own.
    for (auto& e : fs::directory_iterator(dest)) n += e.path().filename().string().starts_with(".");
    EXPECT_EQ(n, 0u) << c.name;
  }
}

// Folders of many small files (several batches, duplicate contents, empty
// files, own modes and times) next to a multi-chunk file: restored into a
// fresh target, into one where part of the tree and a stale file are present,
// and with one writer and a budget smaller than any file.
TEST_F(Snapshots, FoldersOfSmallFilesRestoreAlikeIntoFreshAndPartlyPresentTargets) {
  fs::path src = dir_ / "data";
  // 3 folders of 150 files, and big.bin on top, give the 451 expected below.
  for (int d = 0; d < 3; d++) {
    for (int i = 0; i < 150; i++) {
      fs::path f = src / ("d" + std::to_string(d)) / ("f" + std::to_string(i));
      // Numbers 0, 40, 80 and 120 are empty. The other multiples of 10 share one text, 11 per
      // folder.
      if (i % 40 == 0) {
        WriteFile(f, "");
      } else if (i % 10 == 0) {
        WriteFile(f, "the same text");
      } else {
        // Sizes run from 137 bytes for file 1 to 5613 for file 149. The seed differs for each
        // file, so no two have the same content by design.
        WriteFile(f, RandomBytes(100 + 37 * i, uint64_t(d * 1000 + i)));
      }
      // Two modes in turn, so a mode applied to the wrong neighbour in a batch is noticed.
      ASSERT_OK(Chmod(f, i % 2 ? 0640 : 0604));
      SetMtime(f, 1600000000 + i, i);
    }
  }
  WriteFile(src / "d1" / "big.bin", RandomBytes(3 << 20, 99));
  ASSERT_OK_AND_ASSIGN(SnapshotManifest m, Backup(src));
  struct Case {
    const char* name;
    bool partlyPresent;
    int parallel;
    int64_t budget;
  };
  // The last case allows 1000 bytes, far less than the 3 MiB of big.bin, so a file larger than the
  // whole budget still has to get through.
  for (const Case& c : {Case{"fresh", false, 0, 64 << 20}, Case{"present", true, 4, 64 << 20},
                        Case{"one writer, tiny budget", false, 1, 1000}}) {
    SCOPED_TRACE(c.name);
    fs::path dest = dir_ / "out" / c.name;
    if (c.partlyPresent) {
      // These two differ from the snapshot in size and content and have to be replaced.
      WriteFile(dest / "d1" / "f7", "stale");
      WriteFile(dest / "d1" / "big.bin", "stale");
    }
    RestoreOutputOptions out;
    out.overwriteFiles = true;
    RestoreOptions ro{.parallel = c.parallel, .memoryBudget = c.budget};
    ASSERT_OK_AND_ASSIGN(RestoreStats rs, repo_->Restore(ctx_, m.root, dest, out, ro));
    // The same count for all cases: a file that replaces a stale one counts as restored too.
    EXPECT_EQ(rs.restoredFiles, 451);
    EXPECT_EQ(Describe(dest), Describe(src));
  }
}

TEST_F(Snapshots, ASingleFileRestoresToThePathGiven) {
  fs::path src = dir_ / "data";
  WriteFile(src / "g.txt", "g");
  auto m = Backup(src);
  ASSERT_TRUE(m);
  auto g = repo_->FindChild(ctx_, m->root, "g.txt");
  ASSERT_TRUE(g && *g);
  // For a file entry the target is the path of the file itself, not a folder to put it in. The
  // folder "single" does not exist yet and is created on the way.
  ASSERT_TRUE(repo_->Restore(ctx_, **g, dir_ / "single" / "g.txt", {}, {}));
  EXPECT_EQ(*ReadFile(dir_ / "single" / "g.txt"), "g");
  // A relative target is refused.
  EXPECT_FALSE(repo_->Restore(ctx_, **g, "relative/g.txt", {}, {}));
}

TEST_F(Snapshots, SymlinksFollowThePolicy) {
  fs::path src = dir_ / "data";
  WriteFile(src / "f", "x");
  fs::create_symlink("f", src / "l");
  Policy noLinks;
  noLinks.keepSymlinks = false;
  auto m = Backup(src, {}, noLinks);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->stats.totalSymlinkCount, 0);
  auto l = repo_->FindChild(ctx_, m->root, "l");
  ASSERT_TRUE(l);
  // With links switched off the entry is missing altogether; the link is not replaced by a copy of
  // the file it points to.
  EXPECT_FALSE(l->has_value());
}

// The baseline for the tests below: even the empty file is reported as read.
TEST_F(TreeSnapshot, TheFirstBackupReadsEveryFile) { EXPECT_EQ(firstReads_.paths.size(), 5u); }

TEST_F(TreeSnapshot, UnchangedFilesAreNotReadAgain) {
  Reopen();  // the previous snapshot comes from the repository, not from memory
  ReadLog reads;
  ASSERT_OK_AND_ASSIGN(SnapshotManifest second, Backup(src_, reads.Options()));
  EXPECT_TRUE(reads.paths.empty());
  EXPECT_EQ(second.stats.cachedFiles, 5);
  // The counter belongs to the repository object that Reopen created, so it covers the second
  // backup alone.
  EXPECT_EQ(repo_->Contents().Stats().contentsWritten, 0u);  // not even a listing
}

TEST_F(TreeSnapshot, ATouchedFileIsTheOnlyOneReadAgain) {
  // Size and content stay the same; the new time alone is enough to have the file read.
  SetMtime(src_ / "a" / "b" / "c" / "deep.txt", 1700000000);
  ReadLog reads;
  ASSERT_OK(Backup(src_, reads.Options()));
  EXPECT_EQ(reads.paths, std::vector<std::string>{"a/b/c/deep.txt"});
}

TEST_F(TreeSnapshot, TheSameDataUnderAnotherPathStoresOnlyListings) {
  fs::copy(src_, dir_ / "copy", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // The counter already holds the first backup, so just the growth from here on is of interest.
  uint64_t bytesBefore = repo_->Contents().Stats().bytesWritten;
  ReadLog reads;
  ASSERT_OK_AND_ASSIGN(SnapshotManifest copy, Backup(dir_ / "copy", reads.Options()));
  // The copy is a source of its own without earlier snapshots, so all files are read. Their
  // contents are already stored and are not written again.
  EXPECT_EQ(reads.paths.size(), 5u);
  EXPECT_EQ(copy.stats.nonCachedFiles, 5);
  EXPECT_LT(repo_->Contents().Stats().bytesWritten - bytesBefore, 4096u);  // listings only
}

// A file rewritten in place with the same size and its modification time set
// back (as some copy tools do) keeps size and mtime; its inode change time
// tells that it changed.
TEST_F(Snapshots, AFileRewrittenWithItsTimeSetBackIsReadAgain) {
  fs::path src = dir_ / "data";
  WriteFile(src / "f.txt", "version 1");
  WriteFile(src / "g.txt", "stays");
  SetMtime(src / "f.txt", 1600000000);
  ASSERT_OK(Backup(src));
  // Both versions are 9 bytes long, so the size does not give the change away.
  WriteFile(src / "f.txt", "version 2");
  SetMtime(src / "f.txt", 1600000000);
  ReadLog reads;
  ASSERT_OK_AND_ASSIGN(SnapshotManifest m, Backup(src, reads.Options()));
  // g.txt is the control: it was not touched and must not be read.
  EXPECT_EQ(reads.paths, std::vector<std::string>{"f.txt"});
  ASSERT_OK(RestoreTo(m, dir_ / "out"));
  EXPECT_EQ(*ReadFile(dir_ / "out" / "f.txt"), "version 2");
}

TEST_F(Snapshots, OneChangedByteInALargeFileStoresAboutOneChunk) {
  fs::path src = dir_ / "data";
  const size_t size = 200 << 20;
  Bytes data = RandomBytes(size, 11);
  WriteFile(src / "huge.bin", data);
  ASSERT_TRUE(Backup(src));
  auto s1 = repo_->Contents().Stats();

  // Flips a single bit in the middle; the size stays the same.
  data[size / 2] ^= 1;
  WriteFile(src / "huge.bin", data);
  SetMtime(src / "huge.bin", 1700000000);
  auto m = Backup(src);
  ASSERT_TRUE(m);
  auto s2 = repo_->Contents().Stats();
  uint64_t newData = s2.bytesWritten - s1.bytesWritten;
  // One or two data chunks (at most 4 MiB each), the chunk index and a listing.
  EXPECT_LE(s2.contentsWritten - s1.contentsWritten, 4u);
  // Two chunks of at most 4 MiB, and 64 KiB left for the index and the listing.
  EXPECT_LE(newData, uint64_t(8 << 20) + 65536);
  // Without this a backup that missed the change would pass the upper limits.
  EXPECT_GT(newData, 0u);

  // And it reads back as the changed file.
  auto f = repo_->FindChild(ctx_, m->root, "huge.bin");
  ASSERT_TRUE(f && *f);
  auto rd = repo_->OpenFile(ctx_, **f);
  ASSERT_TRUE(rd);
  // Reads the 10 bytes around the change: five before it, the changed byte and four after it.
  ASSERT_TRUE((*rd)->Seek(int64_t(size / 2) - 5));
  Bytes got(10);
  ASSERT_EQ(*(*rd)->Read(ctx_, got), 10u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + long(size / 2) - 5));
}

// A large file that changed is read again, but the chunks of its previous
// version it still holds are only checked (on several workers), not cut
// again: its chunks are exactly those of a first backup of the new bytes, and
// little more than the change is stored.
TEST_F(Snapshots, AChangedLargeFileGetsTheChunksOfAFreshBackup) {
  const Bytes base = RandomBytes(24 << 20, 21);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
  };
  // The sizes become 25 MiB, 24 MiB + 3, 24 MiB and 21 MiB. The three bytes at the front move all
  // that follows, so old chunks have to be found again at other offsets.
  const std::vector<Case> cases = {
      {"appended", [](Bytes& d) { d.insert(d.end(), 1 << 20, uint8_t{7}); }},
      {"inserted at the front",
       [](Bytes& d) {
         d.insert(d.begin(), {1, 2, 3});
       }},
      {"edited in the middle", [](Bytes& d) { d[d.size() / 2] ^= 1; }},
      {"cut short", [](Bytes& d) { d.resize(d.size() - (3 << 20)); }},
  };
  // Raised with each use, so every version written to src has a time of its own and is not taken
  // for unchanged.
  int64_t mtime = 1700000000;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::path src = dir_ / "data", fresh = dir_ / "fresh";
    // Goes back to the base first, so that each edit is measured against the same previous
    // version.
    WriteFile(src / "big.bin", base);
    SetMtime(src / "big.bin", mtime++);
    ASSERT_OK(Backup(src));
    Bytes edited = base;
    tc.edit(edited);
    WriteFile(src / "big.bin", edited);
    SetMtime(src / "big.bin", mtime++);
    // Taken after the backup of the base, so the difference is what the edited version added.
    auto before = repo_->Contents().Stats();
    ASSERT_OK_AND_ASSIGN(SnapshotManifest m, Backup(src));
    auto after = repo_->Contents().Stats();
    // The last old chunk and what follows it, or the chunks around the edit.
    EXPECT_LE(after.bytesWritten - before.bytesWritten, uint64_t(10 << 20));

    WriteFile(fresh / "big.bin", edited);
    ASSERT_OK_AND_ASSIGN(SnapshotManifest first, Backup(fresh));
    ASSERT_OK_AND_ASSIGN(auto got, repo_->FindChild(ctx_, m.root, "big.bin"));
    ASSERT_OK_AND_ASSIGN(auto want, repo_->FindChild(ctx_, first.root, "big.bin"));
    ASSERT_TRUE(got && want);
    // The object stands for how the file was stored, so equal IDs mean that reusing old chunks led
    // to the same cuts.
    EXPECT_EQ(got->object, want->object);
    EXPECT_EQ(got->size, int64_t(edited.size()));
    // Overwrites, because the case before left its own big.bin in the target.
    ASSERT_OK(RestoreTo(m, dir_ / "out", true));
    std::string back = *ReadFile(dir_ / "out" / "big.bin");
    // The size is compared first, so memcmp stays within both buffers. A plain bool keeps gtest
    // from printing megabytes on a mismatch.
    EXPECT_TRUE(back.size() == edited.size() && std::memcmp(back.data(), edited.data(), back.size()) == 0);
  }
}

TEST_F(Snapshots, AFileThatVanishesIsCountedAsAnErrorNotAFailure) {
  fs::path src = dir_ / "data";
  WriteFile(src / "ok.txt", "fine");
  WriteFile(src / "sub" / "gone.txt", "vanishes");
  WriteFile(src / "sub" / "stay.txt", "stays");
  UploadOptions opts;
  // The file disappears between the folder scan and the read.
  opts.onFileRead = [&](std::string_view p) {
    // The hook runs before the file is read, so the upload knows the file from the scan but no
    // longer finds it.
    if (p == "sub/gone.txt") fs::remove(src / "sub" / "gone.txt");
  };
  struct Recv : ProgressReceiver {
    std::mutex mu;
    std::vector<std::string> failed;
    // Called for good files as well, with a null error; just the failures are kept.
    void FinishedFile(std::string_view p, const Error* err) override {
      std::lock_guard lk(mu);
      if (err) failed.emplace_back(p);
    }
  } recv;
  opts.progress = &recv;
  auto m = Backup(src, opts);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->stats.errorCount, 1);
  // ok.txt and stay.txt; the vanished file is left out of the count.
  EXPECT_EQ(m->stats.totalFileCount, 2);
  ASSERT_EQ(m->root.summary->failedEntries.size(), 1u);
  // The failure happened in "sub" but shows in the root's summary, with its path from the root.
  EXPECT_EQ(m->root.summary->failedEntries[0].path, "sub/gone.txt");
  EXPECT_NE(m->root.summary->failedEntries[0].error.find("No such file"), std::string::npos);
  EXPECT_EQ(recv.failed, std::vector<std::string>{"sub/gone.txt"});
  auto stay = repo_->FindChild(ctx_, m->root, "sub");
  ASSERT_TRUE(stay && *stay);
  EXPECT_EQ((*stay)->summary->totalFileCount, 1);
}

TEST_F(Snapshots, SmallFilesThatChangeBetweenScanAndReadAreStoredAsRead) {
  // Small files are read and stored in batches: one that grew past a single
  // chunk since the scan, one emptied and one gone in between must come out
  // as they were read, and their neighbours unharmed.
  fs::path src = dir_ / "data";
  // Names f100 to f199 with sizes from 50 to 149 bytes.
  for (int i = 0; i < 100; i++)
    WriteFile(src / ("f" + std::to_string(100 + i)), RandomBytes(50 + i, uint64_t(i)));
  const Bytes grown = RandomBytes(6 << 20, 7);  // several chunks
  UploadOptions opts;
  // Swaps three files that the scan has already seen. f110 had 60 bytes then and has 6 MiB when it
  // is read.
  opts.onFileRead = [&](std::string_view p) {
    if (p == "f110") WriteFile(src / "f110", grown);
    if (p == "f111") WriteFile(src / "f111", "");
    if (p == "f112") fs::remove(src / "f112");
  };
  ASSERT_OK_AND_ASSIGN(SnapshotManifest m, Backup(src, opts));
  EXPECT_EQ(m.stats.errorCount, 1);
  EXPECT_EQ(m.stats.totalFileCount, 99);
  ASSERT_OK_AND_ASSIGN(auto big, repo_->FindChild(ctx_, m.root, "f110"));
  ASSERT_TRUE(big);
  // The size is that of the bytes read, not the 60 seen by the scan.
  EXPECT_EQ(big->size, int64_t(grown.size()));
  EXPECT_EQ(big->object.kind, ObjectID::Kind::kIndirect);
  fs::path dest = dir_ / "out";
  ASSERT_OK_AND_ASSIGN(RestoreStats rs, repo_->Restore(ctx_, m.root, dest, {}, {}));
  EXPECT_EQ(rs.restoredFiles, 99);
  // The contents as read (the times are those of the scan).
  for (const auto& e : fs::directory_iterator(src)) {
    SCOPED_TRACE(e.path().filename().string());
    ASSERT_OK_AND_ASSIGN(std::string want, ReadFile(e.path()));
    ASSERT_OK_AND_ASSIGN(std::string got, ReadFile(dest / e.path().filename()));
    EXPECT_TRUE(got == want);
  }
  // The loop above walks the source, where f112 is gone, so its absence from the target needs a
  // check of its own.
  EXPECT_FALSE(fs::exists(dest / "f112"));
}

TEST_F(Snapshots, AMissingSourceOrOneThatIsAFileFailsTheUpload) {
  fs::path src = dir_ / "data";
  WriteFile(src / "ok.txt", "fine");
  auto missingDir = Backup(dir_ / "missing");
  ASSERT_FALSE(missingDir);
  // The kind of the error has to survive all the layers between the file system and the session.
  EXPECT_TRUE(IsNotExist(missingDir.error())) << missingDir.error().Message();
  EXPECT_TRUE(IsNotExist(CheckLocalFolder(dir_ / "missing").error()));
  EXPECT_TRUE(CheckLocalFolder(src / "ok.txt").error().Is(ErrNotAFolder));
  EXPECT_TRUE(CheckLocalFolder(src));
  auto notDir = Backup(src / "ok.txt");
  ASSERT_FALSE(notDir);
  EXPECT_TRUE(notDir.error().Is(ErrNotAFolder));
}

struct ProgressLog : ProgressReceiver {
  std::mutex mu;
  // The estimates start at -1, which tells "not reported" from an estimate of zero.
  std::atomic<int64_t> estFiles{-1}, estBytes{-1}, hashed{0}, cached{0}, finished{0};
  std::set<std::string> hashing;
  void Estimated(int64_t f, int64_t b) override {
    estFiles = f;
    estBytes = b;
  }
  void HashingFile(std::string_view path) override {
    std::lock_guard lk(mu);
    // Copied, as the view may not outlive the call. As a set it ignores the order in which files
    // are hashed.
    hashing.emplace(path);
  }
  void HashedBytes(int64_t n) override { hashed += n; }
  void CachedFile(std::string_view, int64_t n) override { cached += n; }
  void FinishedFile(std::string_view, const Error*) override { finished++; }
  UploadOptions Options() {
    UploadOptions o;
    // A raw pointer: the log has to outlive the upload that gets these options.
    o.progress = this;
    return o;
  }
};

// A tree with files and a folder that the ignore rules leave out.
class IgnoredTree : public Snapshots {
 protected:
  void SetUp() override {
    Snapshots::SetUp();
    src_ = dir_ / "data";
    WriteFile(src_ / "keep.txt", "1234");
    WriteFile(src_ / "x.tmp", "tmp");
    WriteFile(src_ / "build" / "out.o", "obj");
    WriteFile(src_ / "sub" / "y.tmp", "tmp");
    WriteFile(src_ / "sub" / "z.txt", "12");
    // The first rule has to match at any depth, the second takes out a whole folder. The policy is
    // merely prepared here; a test applies it by passing it to Backup.
    policy_.ignoreRules = std::vector<std::string>{"*.tmp", "build/"};
  }
  fs::path src_;
  Policy policy_;
};

TEST_F(IgnoredTree, IgnoreRulesLeaveOutFilesAndFolders) {
  ASSERT_OK_AND_ASSIGN(SnapshotManifest m, Backup(src_, {}, policy_));
  EXPECT_EQ(m.stats.totalFileCount, 2);
  // x.tmp and sub/y.tmp. The file below build is not counted, as its folder is left out as a whole
  // and counts once as a folder.
  EXPECT_EQ(m.stats.excludedFileCount, 2);
  EXPECT_EQ(m.stats.excludedDirCount, 1);
}

TEST_F(IgnoredTree, ProgressReportsTheEstimateTheHashedAndTheFinishedFiles) {
  ProgressLog r1;
  ASSERT_OK(Backup(src_, r1.Options(), policy_));
  EXPECT_EQ(r1.estFiles.load(), 2);
  // 4 bytes of keep.txt and 2 of z.txt: the estimate already leaves out what the rules ignore.
  EXPECT_EQ(r1.estBytes.load(), 6);
  EXPECT_EQ(r1.hashing, (std::set<std::string>{"keep.txt", "sub/z.txt"}));
  EXPECT_EQ(r1.hashed.load(), 6);
  EXPECT_EQ(r1.finished.load(), 2);
}

TEST_F(IgnoredTree, ProgressOfAnUnchangedRunReportsCachedBytes) {
  ASSERT_OK(Backup(src_, {}, policy_));
  ProgressLog r2;
  // No policy is passed, because the first backup stored it for this source. Without it the
  // ignored files would be new here and would be hashed.
  ASSERT_OK(Backup(src_, r2.Options()));
  EXPECT_EQ(r2.hashed.load(), 0);
  EXPECT_EQ(r2.cached.load(), 6);
  // Files taken over from the previous snapshot are reported as finished too.
  EXPECT_EQ(r2.finished.load(), 2);
}

// An upload of 40 files canceled after half of them, once a checkpoint was saved.
class InterruptedUpload : public Snapshots {
 protected:
  void SetUp() override {
    Snapshots::SetUp();
    src_ = dir_ / "data";
    // Ten files in each of the folders d0 to d3.
    for (int i = 0; i < 40; i++)
      WriteFile(src_ / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i)),
                "file " + std::to_string(i));
    auto [ctx, cancel] = WithCancel(ctx_);
    std::atomic<int> reads{0};
    UploadOptions opts;
    // With one worker the slowed reads come one after another, which the timing below counts on.
    opts.parallelism = 1;
    // Twenty reads of at least 4 ms take 80 ms or more, so a checkpoint falls due before the
    // twentieth.
    opts.checkpointInterval = std::chrono::milliseconds(30);
    opts.onFileRead = [&](std::string_view) {
      // Slow enough for a checkpoint; stop after half the files.
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
      if (++reads == 20) {
        // Wait (boundedly) for a checkpoint that holds files (those of a
        // batch count once the batch is stored), then pull the plug.
        for (int i = 0; i < 500; i++) {
          // Asks with ctx_, which is not the context that gets canceled. The loop gives up after
          // 500 rounds of 10 ms, about 5 s.
          auto snaps = repo_->ListSnapshots(ctx_, Src(src_));
          if (snaps && std::any_of(snaps->begin(), snaps->end(),
                                   [](const SnapshotManifest& m) { return m.stats.totalFileCount > 0; }))
            break;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The hook returns normally afterwards; the upload has to notice the end of the context by
        // itself.
        cancel();
      }
    };
    // The result is kept for the tests to judge, since a failure is what is expected here.
    result_ = repo_->WriteSession(ctx, {"backup"}, [&](RepositoryWriter& w) -> Status {
      TAVIK_ASSIGN(Policy p, repo_->EffectivePolicy(ctx, Src(src_)));
      TAVIK_TRY(w.Upload(ctx, src_, Src(src_), p, {}, opts));
      return Ok();
    });
    // What the tests see afterwards comes from the storage, not from the memory of the interrupted
    // run.
    Reopen();
  }
  std::vector<SnapshotManifest> snapshots() {
    auto snaps = repo_->ListSnapshots(ctx_, Src(src_));
    EXPECT_TRUE(snaps);
    return snaps ? *snaps : std::vector<SnapshotManifest>{};
  }
  fs::path src_;
  Status result_;
};

TEST_F(InterruptedUpload, FailsWithTheContextsErrorAndLeavesCheckpoints) {
  ASSERT_FALSE(result_);
  EXPECT_TRUE(result_.error().Is(ErrCanceled)) << result_.error().Message();
  auto snaps = snapshots();
  ASSERT_GE(snaps.size(), 1u);
  for (auto& s : snaps) EXPECT_EQ(s.incompleteReason, "checkpoint");
  EXPECT_GT(snaps.back().stats.totalFileCount, 0);
  // Fewer than all files, as the upload was stopped at the twentieth read.
  EXPECT_LT(snaps.back().stats.totalFileCount, 40);
}

// The next upload takes over what the checkpoint holds and replaces it.
TEST_F(InterruptedUpload, TheNextUploadTakesOverWhatTheCheckpointHolds) {
  auto snaps = snapshots();
  ASSERT_FALSE(snaps.empty());
  int64_t done = snaps.back().stats.totalFileCount;
  ReadLog reads;
  ASSERT_OK_AND_ASSIGN(SnapshotManifest m, Backup(src_, reads.Options()));
  EXPECT_EQ(m.stats.totalFileCount, 40);
  // If the checkpoint holds 19 files, for example, the other 21 have to be read and no more.
  EXPECT_EQ(int64_t(reads.paths.size()), 40 - done);
  ASSERT_OK(RestoreTo(m, dir_ / "out"));
  // Folder times are left out of the comparison; contents, modes and file times still count.
  EXPECT_EQ(Describe(dir_ / "out", false), Describe(src_, false));
}

TEST_F(InterruptedUpload, RetentionDropsCheckpointsOnceACompleteSnapshotIsNewer) {
  ASSERT_OK(Backup(src_));
  ASSERT_OK(repo_->WriteSession(ctx_, {"backup"}, [&](RepositoryWriter& w) -> Status {
    // Retention runs in a session of its own, after the complete snapshot has been saved.
    TAVIK_TRY(w.ApplyRetention(ctx_, Src(src_)));
    return Ok();
  }));
  auto after = snapshots();
  // Of the checkpoints and the complete snapshot one entry may remain, and the next line makes
  // sure it is the complete one.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_FALSE(after[0].Incomplete());
}

}  // namespace
}  // namespace tavik::repo
