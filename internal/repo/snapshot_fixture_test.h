// A repository on a filesystem storage in a temporary folder, for the snapshot
// tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "base/file.h"
#include "base/testutil.h"
#include "repo/fsstorage.h"
#include "repo/repo.h"
#include "repo/snapshot_testutil.h"

namespace tavik::repo::testutil {

namespace fs = std::filesystem;

// Gives each test its own repository, opened and ready in repo_. Backup and RestoreTo wrap the
// usual sequence of calls, and Reopen swaps repo_ for a newly opened one, so pointers taken from
// the old one must not be kept across it.
class RepoFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    auto st = NewFilesystemStorage({dir_ / "store", false});
    ASSERT_TRUE(st) << st.error().Message();
    storage_ = *st;
    FormatOptions fo;
    // A cost of 2^10 = 1024 keeps the key derivation short, which counts because it runs for each
    // test.
    fo.scryptLogN = 10;
    ASSERT_TRUE(CreateRepository(ctx_, *storage_, "secret", fo));
    ConnectOptions co{{"host1", "tavik", "test"}, dir_ / "cache"};
    auto c = Connect(ctx_, *storage_, Config(), "secret", co);
    ASSERT_TRUE(c) << c.error().Message();
    Reopen();
  }

  void TearDown() override {
    // gtest calls TearDown even when SetUp stopped at a failed assertion, and then repo_ may still
    // be empty.
    if (repo_) (void)repo_->Close(ctx_);
    repo_.reset();
  }

  fs::path Config() const { return dir_ / "repository.config"; }

  // Closes the old repository before opening the new one. A failed assertion leaves this function
  // but not its caller, which goes on with the repo_ it has.
  void Reopen() {
    if (repo_) {
      ASSERT_TRUE(repo_->Close(ctx_));
    }
    auto r = Open(ctx_, Config(), "secret");
    ASSERT_TRUE(r) << r.error().Message();
    repo_ = *r;
  }

  // Host and user are those given to Connect. The path is taken as written, so a later backup has
  // to spell it alike to count as the same source.
  SourceInfo Src(const fs::path& p) { return {"host1", "tavik", p.string()}; }

  // Backs `folder` up as a saved snapshot, building on the source's earlier ones.
  Result<SnapshotManifest> Backup(const fs::path& folder, UploadOptions opts = {},
                                  std::optional<Policy> sourcePolicy = std::nullopt) {
    SnapshotManifest out;
    Status st = repo_->WriteSession(ctx_, {"backup"}, [&](RepositoryWriter& w) -> Status {
      SourceInfo src = Src(folder);
      // Set before the effective policy is read, so that it governs this very upload. It stays
      // stored for the source, and later backups need not pass it again.
      if (sourcePolicy) TAVIK_TRY(w.SetSourcePolicy(ctx_, src, *sourcePolicy));
      TAVIK_ASSIGN(Policy p, repo_->EffectivePolicy(ctx_, src));
      TAVIK_ASSIGN(auto all, repo_->ListSnapshots(ctx_, src));
      TAVIK_ASSIGN(out, w.Upload(ctx_, folder, src, p, PreviousSnapshots(all), opts));
      TAVIK_TRY(w.SaveSnapshot(ctx_, out));
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }

  Result<RestoreStats> RestoreTo(const SnapshotManifest& m, const fs::path& dest, bool overwrite = false) {
    RestoreOutputOptions out;
    out.overwriteFiles = overwrite;
    RestoreOptions ro;
    // Exactly one of the two modes is on; with neither, a file already present makes the restore
    // fail.
    ro.incremental = !overwrite;
    return repo_->Restore(ctx_, m.root, dest, out, ro);
  }

  Context ctx_ = Context::Background();
  // Declared before storage_ and repo_ and so destroyed after them.
  tavik::testutil::TempDir tmp_;
  fs::path dir_;
  std::shared_ptr<BlobStorage> storage_;
  std::shared_ptr<Repository> repo_;
};

inline void SetMtime(const fs::path& p, int64_t sec, long nsec = 0) {
  // For example 1600000000 s and 1 ns give 1600000000000000001.
  int64_t ns = sec * 1000000000 + nsec;
  ASSERT_TRUE(SetTimes(p, ns, ns));
}

// Every file, folder and link below `root` with what matters for equality.
struct Node {
  // 'f' for a file, 'd' for a folder, 'l' for a link, '?' for anything else.
  char kind;
  std::string content;  // file bytes or link target
  unsigned mode;
  int64_t mtimeNs;
  bool operator==(const Node&) const = default;
};

inline std::map<std::string, Node> Describe(const fs::path& root, bool withDirTimes = true) {
  std::map<std::string, Node> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Looks at a link itself and not at what it points to. A failed call is not handled, so the
    // tree must not change meanwhile.
    FileInfo st = *Lstat(it->path());
    Node n{'?', "", st.mode, st.mtimeNs};
    if (st.type == FileType::kRegular) {
      n.kind = 'f';
      n.content = *ReadFile(it->path());
    } else if (st.type == FileType::kDirectory) {
      n.kind = 'd';
      if (!withDirTimes) n.mtimeNs = 0;
    } else if (st.type == FileType::kSymlink) {
      n.kind = 'l';
      n.content = *ReadLink(it->path());
      // Cleared so that the mode of a link plays no part in comparisons.
      n.mode = 0;
    }
    // Keyed by the path below the root, so trees in different places compare equal. The root
    // folder itself has no entry.
    out[fs::relative(it->path(), root).string()] = n;
  }
  return out;
}

}  // namespace tavik::repo::testutil
