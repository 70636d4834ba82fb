// The engine end to end: device A backs up to the hosted store of device B
// over the LAN transport on loopback (real TLS, real files, a real agent
// database for the challenges).
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/testutil.h"
#include "engine/testutil.h"
#include "repo/format.h"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BuddyPair;
using testing::generateTree;
using testing::readTree;

// Every test runs Engine calls from device A against device B and checks both ends: the results
// and errors the engine returns, and the blob files B keeps on disk. Damage and loss are made by
// editing or removing those files directly, or by cutting the connection, and the next engine call
// has to report it or recover. Extra engines with their own data folders act on the same pair,
// which plays the part of a device with other or lost local state. Since they share one log sink,
// counting its messages tells a created repository from one that was only connected to.
constexpr std::string_view kPass = "correct horse battery staple";

// The order of the data members matters: pair is built from tmp and log, and log from sink, so
// these have to be declared before it. Destruction runs the other way, so the engine goes first
// and the temporary folder last, after everything that has files in it.
class EngineTest : public ::testing::Test {
 protected:
  // The 40 files asked for come with one more, empty.txt, which is why a full backup counts 41.
  EngineTest() : pair(tmp.path(), log) {
    src = tmp.path() / "home" / "Documents";
    generateTree(src, 40, 300 << 10);
    engine = makeEngine(pair.dataDir);
  }
  // The passphrase is captured by value because the engine keeps the callback long after this call
  // has returned. An empty one stands for "none set". A different dataDir gives an engine without
  // the local repository configuration of the others.
  std::unique_ptr<Engine> makeEngine(const fs::path& dataDir, std::string pass = std::string(kPass)) {
    return std::make_unique<Engine>(
        dataDir, "laptop", [pass]() -> Result<std::string> { return pass; }, log);
  }
  // Names of the blobs B holds that begin with the prefix. They are sorted because directory
  // iteration has no defined order.
  std::vector<std::string> hosted(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(pair.HostedDir() / "blobs")) {
      auto n = e.path().filename().string();
      if (n.starts_with(prefix)) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Counts records whose text equals the message exactly, over all engines of the test so far. The
  // count is never reset, so later checks in a test expect the running total.
  int logged(std::string_view message) {
    int n = 0;
    for (const auto& r : sink->Records()) n += r.message == message;
    return n;
  }

  testutil::TempDir tmp;
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  Logger log{sink, Level::kDebug};
  BuddyPair pair;
  fs::path src;
  std::unique_ptr<Engine> engine;
  Context ctx = Context::Background();
};

// One long scenario in which each step builds on the state left by the earlier ones; the steps
// that damage B's blobs therefore come last.
TEST_F(EngineTest, BackupBrowseRestoreVerifyAndChallenge) {
  auto t = pair.TargetB();
  std::vector<ProgressHandle> handles;
  auto [res, st] = engine->BackupWithProgress(ctx, t, {{src.string(), {}}},
                                              [&](ProgressHandle h) { handles.push_back(h); });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(res.snapshots, 1);
  EXPECT_EQ(res.files, 41);
  EXPECT_EQ(res.readErrors, 0);
  EXPECT_GT(res.bytesNew, res.bytesTotal / 2);                  // random data: stored about as large
  EXPECT_GT(Engine::UploadedBytes(pair.b.ID()), res.bytesNew);  // and the repository's creation
  ASSERT_EQ(handles.size(), 1u);
  // Read after the backup has returned: the handle shares ownership of the tracker, so the final
  // numbers remain available.
  Progress p = handles[0].Snapshot();
  EXPECT_EQ(p.source, 1);
  EXPECT_EQ(p.sources, 1);
  EXPECT_TRUE(p.estimated);
  EXPECT_EQ(p.totalFiles, 41);
  EXPECT_EQ(p.doneFiles, 41);
  EXPECT_EQ(p.doneBytes, res.bytesTotal);
  EXPECT_GT(p.uploaded, 0);
  EXPECT_EQ(logged("repository created at buddy"), 1);

  auto snaps = engine->Snapshots(ctx, t);
  ASSERT_TRUE(snaps) << snaps.error().Message();
  ASSERT_EQ(snaps->size(), 1u);
  const Snapshot& s = (*snaps)[0];
  EXPECT_EQ(s.source, src.string());
  EXPECT_EQ(s.files, 41);
  EXPECT_EQ(s.totalBytes, res.bytesTotal);
  EXPECT_FALSE(s.incomplete);

  // Browse: the root under every spelling, folders first, then by name.
  auto root = engine->Browse(ctx, t, s.id, "");
  ASSERT_TRUE(root) << root.error().Message();
  std::vector<std::string> names;
  for (const auto& e : *root) names.push_back(e.name + (e.dir ? "/" : ""));
  // Guards the range of four taken below, and requires at least one entry after the folders. The
  // added "/" marks folders, so the comparison checks both their order and their kind.
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"Empty/", "Mail/", "Photos/", "Reports/"}));
  for (std::string spelling : {"/", "\\"})
    EXPECT_EQ(*engine->Browse(ctx, t, s.id, spelling), *root) << spelling;
  // Mixed separators and a single trailing one are accepted, while the doubled one inside a path
  // is refused in the table below.
  auto sub = engine->Browse(ctx, t, s.id, "Reports\\2024/");
  ASSERT_TRUE(sub);
  EXPECT_EQ((*sub)[0].name, "Q1");
  EXPECT_TRUE((*sub)[0].dir);
  struct Bad {
    std::string snapshot, path;
    std::string want;  // "" = ErrNotFound
  };
  // "Reports/../Mail" would lead to an existing folder if it were resolved, so the error shows
  // that such paths are refused and not normalized.
  for (const auto& b : std::vector<Bad>{{s.id, "empty.txt", ""},
                                        {s.id, "Nope", ""},
                                        {s.id, "Reports/../Mail", "invalid path \"Reports/../Mail\""},
                                        {s.id, "Reports//2024", "invalid path \"Reports//2024\""},
                                        {"s0123", "", ""}}) {
    auto r = engine->Browse(ctx, t, b.snapshot, b.path);
    ASSERT_FALSE(r) << b.path;
    if (b.want.empty()) {
      EXPECT_TRUE(r.error().Is(ErrNotFound)) << b.path << ": " << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), b.want);
    }
  }

  // Restore the root and a sub folder, byte for byte.
  fs::path out = tmp.path() / "restore";
  auto all = engine->Restore(ctx, t, s.id, "/", out, false);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->target, (out / "Documents").string());
  EXPECT_EQ(all->files, 41);
  EXPECT_EQ(readTree(out / "Documents"), readTree(src));
  // Only the last component names the result: "Reports/2024" lands in out/2024, beside
  // out/Documents, so overwrite can stay false.
  auto part = engine->Restore(ctx, t, s.id, "Reports/2024", out, false);
  ASSERT_TRUE(part) << part.error().Message();
  EXPECT_EQ(part->target, (out / "2024").string());
  EXPECT_EQ(readTree(out / "2024"), readTree(src / "Reports" / "2024"));
  auto relative = engine->Restore(ctx, t, s.id, "/", "restore-here", false);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().Message(), "target folder must be an absolute path");

  // The sample of 20 is smaller than the 41 files, so the count must be exactly 20.
  auto [ver, verr] = engine->Verify(ctx, t, 20);
  ASSERT_TRUE(verr) << verr.error().Message();
  EXPECT_EQ(ver.files, 20);
  EXPECT_GT(ver.bytes, 0);

  // One challenge per data and metadata pack at the buddy; all pass.
  auto packs = hosted("p");
  auto meta = hosted("q");
  ASSERT_FALSE(packs.empty());
  ASSERT_FALSE(meta.empty());
  const int total = static_cast<int>(packs.size() + meta.size());
  // 1000 is a ceiling well above the number of packs, so every stored challenge is asked and the
  // result can be compared with the total.
  auto [passed, cerr] = engine->RunChallenges(ctx, t, 1000);
  ASSERT_TRUE(cerr) << cerr.error().Message();
  EXPECT_EQ(passed, total);

  // A flipped byte at the buddy: "was modified".
  fs::path victim = pair.HostedDir() / "blobs" / packs[0];
  std::string bytes = testing::readFile(victim);
  std::string flipped = bytes;
  // Flipping one bit keeps the blob's length, so only its content gives the change away.
  flipped[flipped.size() / 2] ^= 0x01;
  testing::writeFile(victim, flipped);
  auto [p2, e2] = engine->RunChallenges(ctx, t, 1000);
  ASSERT_FALSE(e2);
  EXPECT_TRUE(e2.error().Is(ErrIntegrity));
  EXPECT_EQ(e2.error().Message(), "buddy failed an integrity challenge: blob " + packs[0] + " was modified");
  // Challenges come in random order and the count stops at the failure, so only an upper bound can
  // be checked.
  EXPECT_LT(p2, total);
  // The original bytes go back so that the deleted blob is the only fault left; otherwise either
  // error could come first in the next run.
  testing::writeFile(victim, bytes);

  // A deleted one: "is missing".
  fs::remove(pair.HostedDir() / "blobs" / meta[0]);
  auto [p3, e3] = engine->RunChallenges(ctx, t, 1000);
  ASSERT_FALSE(e3);
  EXPECT_TRUE(e3.error().Is(ErrIntegrity));
  EXPECT_EQ(e3.error().Message(), "buddy failed an integrity challenge: blob " + meta[0] + " is missing");
}

TEST_F(EngineTest, SourcesFailIndependently) {
  auto t = pair.TargetB();
  const std::string missing = (tmp.path() / "home" / "Gone").string();
  const std::string file = (src / "empty.txt").string();
  // One good folder, one that doesn't exist and one path that is a file. The good one must still
  // be saved, and the two errors are joined in the order of the sources.
  auto [res, st] = engine->Backup(ctx, t, {{src.string(), {"*.bin"}}, {missing, {}}, {file, {}}});
  ASSERT_FALSE(st);
  EXPECT_EQ(res.snapshots, 1);
  EXPECT_EQ(res.files, 1);  // the excludes left only empty.txt
  ASSERT_EQ(st.error().Joined().size(), 2u);
  EXPECT_TRUE(st.error().Joined()[0].Message().starts_with(missing + ": open folder: "))
      << st.error().Message();
  EXPECT_EQ(st.error().Joined()[1].Message(), file + ": not a folder");
  EXPECT_FALSE(sink->Has("repository maintenance failed"));

  // Unchanged files are not stored again; snapshots come newest first.
  std::this_thread::sleep_for(10ms);
  auto [again, st2] = engine->Backup(ctx, t, {{src.string(), {"*.bin"}}});
  ASSERT_TRUE(st2) << st2.error().Message();
  EXPECT_LT(again.bytesNew, res.bytesNew);
  auto snaps = engine->Snapshots(ctx, t);
  ASSERT_TRUE(snaps);
  ASSERT_EQ(snaps->size(), 2u);
  EXPECT_GT((*snaps)[0].startTime, (*snaps)[1].startTime);
  // Two snapshots of the same source exist, but just the newest is sampled, and it holds a single
  // file; asking for 20 therefore gives 1.
  auto [ver, verr] = engine->Verify(ctx, t, 20);
  ASSERT_TRUE(verr);
  EXPECT_EQ(ver.files, 1);
}

TEST_F(EngineTest, EnsureCreatesOnceAndConnects) {
  auto t = pair.TargetB();
  // No passphrase: nothing is created.
  auto none = makeEngine(tmp.path() / "other-data", "");
  auto np = none->Ensure(ctx, t);
  ASSERT_FALSE(np);
  EXPECT_TRUE(np.error().Is(ErrNoPassphrase));
  EXPECT_EQ(np.error().Message(), "no backup passphrase set");
  // The passphrase is asked for before any local folder is made, so a refusal leaves no trace on
  // disk.
  EXPECT_FALSE(fs::exists(tmp.path() / "other-data" / "repos"));

  // Two at once: one creates, the other waits and opens.
  Result<std::string> ids[2];
  // Each thread writes its own array element, and the elements are read only after join, so they
  // need no lock. The buddy's lock inside the engine makes the two calls run one after the other.
  std::thread th([&] { ids[1] = engine->Ensure(ctx, t); });
  ids[0] = engine->Ensure(ctx, t);
  th.join();
  ASSERT_TRUE(ids[0]) << ids[0].error().Message();
  ASSERT_TRUE(ids[1]) << ids[1].error().Message();
  EXPECT_EQ(*ids[0], *ids[1]);
  EXPECT_EQ(ids[0]->size(), 32u);
  EXPECT_EQ(logged("repository created at buddy"), 1);
  EXPECT_TRUE(fs::exists(engine->ConfigPath(pair.b.ID())));
  // The mask drops the set-ID and sticky bits, leaving the plain mode to compare with 0700.
  EXPECT_EQ(fs::status(engine->RepoDir(pair.b.ID())).permissions() & fs::perms::all, fs::perms::owner_all);

  // Another passphrase against the repository at the buddy.
  auto wrong = makeEngine(tmp.path() / "wrong-data", "another passphrase");
  // The separate data folder has no repository configuration, so this engine must connect to the
  // repository at B and meets the mismatch there.
  auto wp = wrong->Ensure(ctx, t);
  ASSERT_FALSE(wp);
  EXPECT_TRUE(wp.error().Is(ErrPassphraseMismatch));
  EXPECT_TRUE(fs::is_directory(wrong->RepoDir(pair.b.ID())));

  // The buddy lost the format blob but keeps other blobs: a new repository.
  fs::remove(pair.HostedDir() / "blobs" / std::string(repo::kFormatBlobID));
  auto fresh = makeEngine(tmp.path() / "fresh-data");
  auto fid = fresh->Ensure(ctx, t);
  ASSERT_TRUE(fid) << fid.error().Message();
  EXPECT_NE(*fid, *ids[0]);
  // One creation from the first engine plus this one.
  EXPECT_EQ(logged("repository created at buddy"), 2);
}

TEST_F(EngineTest, ReinstalledDeviceRestoresWithOnlyThePassphrase) {
  auto t = pair.TargetB();
  auto [res, st] = engine->Backup(ctx, t, {{src.string(), {}}});
  ASSERT_TRUE(st) << st.error().Message();
  // The same device key, an empty data folder: no configuration, no cache.
  auto again = makeEngine(tmp.path() / "reinstalled");
  auto snaps = again->Snapshots(ctx, t);
  // Snapshots doesn't connect by itself: with an empty data folder it fails until Ensure has
  // written the local configuration.
  ASSERT_FALSE(snaps);  // not connected yet
  auto id = again->Ensure(ctx, t);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(logged("repository created at buddy"), 1);  // reused, not created
  snaps = again->Snapshots(ctx, t);
  ASSERT_TRUE(snaps) << snaps.error().Message();
  ASSERT_EQ(snaps->size(), 1u);
  fs::path out = tmp.path() / "recovered";
  auto r = again->Restore(ctx, t, (*snaps)[0].id, "", out, false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(readTree(out / "Documents"), readTree(src));
}

TEST_F(EngineTest, BuddyDisappearsMidBackup) {
  generateTree(src / "big", 24, 4 << 20, 7);  // about 48 MiB more: several packs
  // First the repository, then a backup through a relay that vanishes
  // after 20 MiB.
  ASSERT_TRUE(engine->Ensure(ctx, pair.TargetB()));
  auto relay = std::make_unique<host::testing::Relay>(pair.b.Addr(), int64_t{20} << 20);
  auto start = std::chrono::steady_clock::now();
  // The same buddy under the relay's address. The roughly 48 MiB of new files exceed the 20 MiB
  // let through, so the connection breaks during the upload.
  auto [res, st] = engine->Backup(ctx, pair.TargetB(relay->Addr()), {{src.string(), {}}});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_TRUE(relay->Killed());
  EXPECT_NE(st.error().Message().find("buddy not reachable: "), std::string::npos) << st.error().Message();
  std::cerr << "took " << std::chrono::duration<double>(took).count() << " s: " << st.error().Message()
            << "\n";
  EXPECT_LT(took, 60s);  // the retry rules bound it (3 attempts with 1 s and 2 s pauses per request)
  EXPECT_EQ(res.snapshots, 0);
  // Nothing half-written at B.
  for (int i = 0; i < 100 && !fs::is_empty(pair.HostedDir() / "tmp"); i++) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fs::is_empty(pair.HostedDir() / "tmp"));

  // B is back: the next backup goes through and everything verifies.
  auto [res2, st2] = engine->Backup(ctx, pair.TargetB(), {{src.string(), {}}});
  ASSERT_TRUE(st2) << st2.error().Message();
  EXPECT_EQ(res2.snapshots, 1);
  auto [ver, verr] = engine->Verify(ctx, pair.TargetB(), 1000);
  ASSERT_TRUE(verr) << verr.error().Message();
  // 41 files from the fixture plus the 24 added under "big" and the empty.txt that comes with
  // them. The sample of 1000 exceeds this, so every file is read back.
  EXPECT_EQ(ver.files, 66);
  auto [passed, cerr] = engine->RunChallenges(ctx, pair.TargetB(), 1000);
  EXPECT_TRUE(cerr) << cerr.error().Message();
  EXPECT_GT(passed, 0);
  auto snaps = engine->Snapshots(ctx, pair.TargetB());
  ASSERT_TRUE(snaps);
  fs::path out = tmp.path() / "after";
  ASSERT_TRUE(engine->Restore(ctx, pair.TargetB(), snaps->front().id, "", out, false));
  EXPECT_EQ(readTree(out / "Documents"), readTree(src));
}

}  // namespace
}  // namespace tavik::engine
