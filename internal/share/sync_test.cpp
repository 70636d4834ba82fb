#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/file.h"
#include "share/pair_test_util.h"

namespace tavik::share {
namespace {

using namespace testing;
using json = nlohmann::json;

constexpr int64_t T0 = 1700000000 * kSec;

std::string Str(const SyncResult& r) {
  return fmt::format("{{dl {} bytes {} trash {} conflicts {} quota {} failed {}}}", r.downloaded, r.bytes,
                     r.trashed, r.conflicts, r.skippedQuota, r.failed);
}

// ---------------------------------------------------------------------------
// The cases of a pull from one member, over every way of reaching it.

struct Case {
  std::string name;
  // Prepares both copies; the pull under test follows.
  std::function<void(SyncPair&)> setup;
  // Runs after the member's scan, right before the pull (a member whose
  // files no longer match its index).
  std::function<void(SyncPair&)> afterMemberScan;
  Options opts;
  SyncResult want;
  std::function<void(SyncPair&)> check;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string KB(size_t n, char c) { return std::string(n, c); }

std::vector<Case> Cases() {
  return {
      {"NewFileAtMember",
       [](SyncPair& p) { WriteFileAt(p.b / "docs/new/deep.txt", "fresh", T0 + 5); },
       nullptr,
       {},
       {.downloaded = 1, .bytes = 5},
       [](SyncPair& p) {
         EXPECT_EQ(ReadAll(p.a / "docs/new/deep.txt"), "fresh");
         EXPECT_EQ(MTimeOf(p.a / "docs/new/deep.txt"), T0 + 5);
         EXPECT_EQ(json::parse(ReadAll(p.a.state / ("base-" + HexEncode(AsBytes("b")) + ".json"))),
                   json({{"docs/new/deep.txt", HashOf("fresh")}}));
         auto e = p.a.folder->Stored().entries["docs/new/deep.txt"];
         EXPECT_EQ(e, (Entry{"docs/new/deep.txt", 5, T0 + 5, HashOf("fresh"), false}));
       }},
      {"DeletedAtMemberUnchangedHere",
       [](SyncPair& p) {
         WriteFileAt(p.b / "dir/x.txt", "v1", T0);
         p.Agree();
         fs::remove(p.b / "dir/x.txt");
       },
       nullptr,
       {},
       {.trashed = 1},
       [](SyncPair& p) {
         EXPECT_FALSE(fs::exists(p.a / "dir/x.txt"));
         auto trash = Trash(p.a.dir);
         EXPECT_EQ(trash, (std::vector<std::pair<std::string, std::string>>{{"dir/x.txt", "v1"}}));
         EXPECT_TRUE(fs::exists(p.a / ".tavik/trash" / p.TrashStamp() / "dir/x.txt"));
         EXPECT_TRUE(p.a.folder->Stored().entries["dir/x.txt"].deleted);
       }},
      {"DeletedHereMemberUnchanged",
       [](SyncPair& p) {
         WriteFileAt(p.b / "x.txt", "v1", T0);
         p.Agree();
         fs::remove(p.a / "x.txt");
       },
       nullptr,
       {},
       {},
       [](SyncPair& p) {
         EXPECT_FALSE(fs::exists(p.a / "x.txt"));
         EXPECT_EQ(ReadAll(p.b / "x.txt"), "v1");
       }},
      {"FolderReplacedByFileAtMember",
       [](SyncPair& p) {
         WriteFileAt(p.b / "x/a.txt", "in folder", T0);
         WriteFileAt(p.b / "x/sub/b.txt", "deeper", T0);
         p.Agree();
         fs::remove_all(p.b / "x");
         WriteFileAt(p.b / "x", "now a file", T0 + 30 * kSec);
       },
       nullptr,
       {},
       {.downloaded = 1, .bytes = 10, .trashed = 2},
       [](SyncPair& p) {
         EXPECT_EQ(Tree(p.a.dir), (std::map<std::string, std::string>{{"x", "now a file"}}));
         auto trash = Trash(p.a.dir);
         EXPECT_EQ(trash, (std::vector<std::pair<std::string, std::string>>{{"x/a.txt", "in folder"},
                                                                            {"x/sub/b.txt", "deeper"}}));
       }},
      {"FileReplacedByFolderAtMember",
       [](SyncPair& p) {
         WriteFileAt(p.b / "x", "a file", T0);
         p.Agree();
         fs::remove(p.b / "x");
         WriteFileAt(p.b / "x/a.txt", "now in a folder", T0 + 30 * kSec);
       },
       nullptr,
       {},
       {.downloaded = 1, .bytes = 15, .trashed = 1},
       [](SyncPair& p) {
         EXPECT_EQ(Tree(p.a.dir), (std::map<std::string, std::string>{{"x/a.txt", "now in a folder"}}));
         EXPECT_EQ(Trash(p.a.dir), (std::vector<std::pair<std::string, std::string>>{{"x", "a file"}}));
       }},
      {"BothEditedMemberLater",
       [](SyncPair& p) {
         WriteFileAt(p.b / "docs/plan.txt", "v1", T0);
         p.Agree();
         WriteFileAt(p.a / "docs/plan.txt", "mine", T0 + 10 * kSec);
         WriteFileAt(p.b / "docs/plan.txt", "theirs", T0 + 20 * kSec);
       },
       nullptr,
       {.device = "Laptop"},
       {.downloaded = 1, .bytes = 6, .conflicts = 1},
       [](SyncPair& p) {
         EXPECT_EQ(ReadAll(p.a / "docs/plan.txt"), "theirs");
         auto tree = Tree(p.a.dir);
         ASSERT_EQ(tree.size(), 2u);
         for (const auto& [path, content] : tree) {
           if (path == "docs/plan.txt") continue;
           EXPECT_TRUE(path.starts_with("docs/plan (Konflikt Laptop ")) << path;
           EXPECT_EQ(content, "mine");
           EXPECT_EQ(p.a.folder->Stored().entries[path].hash, HashOf("mine"));
         }
         EXPECT_TRUE(Trash(p.a.dir).empty());
       }},
      {"BothEditedLocalLater",
       [](SyncPair& p) {
         WriteFileAt(p.b / "plan.txt", "v1", T0);
         p.Agree();
         WriteFileAt(p.a / "plan.txt", "mine", T0 + 20 * kSec);
         WriteFileAt(p.b / "plan.txt", "theirs", T0 + 10 * kSec);
       },
       nullptr,
       {},
       {},
       [](SyncPair& p) {
         EXPECT_EQ(Tree(p.a.dir), (std::map<std::string, std::string>{{"plan.txt", "mine"}}));
         EXPECT_EQ(json::parse(ReadAll(p.a.state / ("base-" + HexEncode(AsBytes("b")) + ".json"))),
                   json({{"plan.txt", HashOf("v1")}}));  // it never held theirs
       }},
      {"EditedHereDeletedThere",
       [](SyncPair& p) {
         WriteFileAt(p.b / "x.txt", "v1", T0);
         p.Agree();
         WriteFileAt(p.a / "x.txt", "edited", T0 + kSec);
         fs::remove(p.b / "x.txt");
       },
       nullptr,
       {},
       {},
       [](SyncPair& p) {
         EXPECT_EQ(ReadAll(p.a / "x.txt"), "edited");
         // The base now records the deletion, so the member takes the file
         // back when it pulls from this device.
         auto [res, st] = p.Pull(p.b, p.a);
         ASSERT_TRUE(st) << st.error().Message();
         EXPECT_EQ(res, (SyncResult{.downloaded = 1, .bytes = 6})) << Str(res);
         EXPECT_EQ(ReadAll(p.b / "x.txt"), "edited");
       }},
      {"QuotaSkipsNewFile",
       [](SyncPair& p) {
         WriteFileAt(p.b / "big.bin", KB(900, 'a'), T0);
         p.Agree();
         WriteFileAt(p.b / "new.bin", KB(200, 'b'), T0);
       },
       nullptr,
       {.quota = 1000},
       {.skippedQuota = 1},
       [](SyncPair& p) { EXPECT_FALSE(fs::exists(p.a / "new.bin")); }},
      {"QuotaCountsNetGrowthOfReplacement",
       [](SyncPair& p) {
         WriteFileAt(p.b / "big.bin", KB(750, 'a'), T0);
         WriteFileAt(p.b / "doc.bin", KB(150, 'b'), T0);
         p.Agree();
         WriteFileAt(p.b / "doc.bin", KB(200, 'c'), T0 + kSec);
       },
       nullptr,
       {.quota = 1000},
       {.downloaded = 1, .bytes = 200},
       [](SyncPair& p) {
         EXPECT_EQ(ReadAll(p.a / "doc.bin"), KB(200, 'c'));
         EXPECT_EQ(Trash(p.a.dir),
                   (std::vector<std::pair<std::string, std::string>>{{"doc.bin", KB(150, 'b')}}));
       }},
      {"ReceivedFileLonger",
       [](SyncPair& p) {
         WriteFileAt(p.b / "f.txt", "v1", T0);
         p.Agree();
         WriteFileAt(p.b / "f.txt", "v2", T0 + kSec);
       },
       [](SyncPair& p) { WriteFileAt(p.b / "f.txt", "v2+", T0 + kSec); },
       {},
       {.failed = 1},
       [](SyncPair& p) { p.ExpectUntouched("f.txt", "v1"); }},
      {"ReceivedFileShorter",
       [](SyncPair& p) {
         WriteFileAt(p.b / "f.txt", "v1", T0);
         p.Agree();
         WriteFileAt(p.b / "f.txt", "v22", T0 + kSec);
       },
       [](SyncPair& p) { WriteFileAt(p.b / "f.txt", "v2", T0 + kSec); },
       {},
       {.failed = 1},
       [](SyncPair& p) { p.ExpectUntouched("f.txt", "v1"); }},
      {"ReceivedFileOtherContent",
       [](SyncPair& p) {
         WriteFileAt(p.b / "f.txt", "v1", T0);
         p.Agree();
         WriteFileAt(p.b / "f.txt", "v2", T0 + kSec);
       },
       [](SyncPair& p) { WriteFileAt(p.b / "f.txt", "vX", T0 + kSec); },
       {},
       {.failed = 1},
       [](SyncPair& p) { p.ExpectUntouched("f.txt", "v1"); }},
      // The member took this device's new file and deleted it before this
      // device pulled from it again: this device's base never saw the file
      // there, the member's own base shows it did, so the deletion holds.
      {"MemberDeletedWhatItTookBeforeWePulled",
       [](SyncPair& p) {
         WriteFileAt(p.a / "x.txt", "mine", T0);
         auto [r, st] = p.Pull(p.b, p.a);
         ASSERT_EQ(r.downloaded, 1);
         fs::remove(p.b / "x.txt");
       },
       nullptr,
       {},
       {.trashed = 1},
       [](SyncPair& p) {
         EXPECT_FALSE(fs::exists(p.a / "x.txt"));
         EXPECT_EQ(Trash(p.a.dir), (std::vector<std::pair<std::string, std::string>>{{"x.txt", "mine"}}));
       }},
      // This device deleted a file the member had taken from it: the deletion
      // holds here and reaches the member at its next pull.
      {"DeletedHereWhatMemberTookBeforeWePulled",
       [](SyncPair& p) {
         WriteFileAt(p.a / "x.txt", "mine", T0);
         auto [r, st] = p.Pull(p.b, p.a);
         ASSERT_EQ(r.downloaded, 1);
         fs::remove(p.a / "x.txt");
       },
       nullptr,
       {},
       {},
       [](SyncPair& p) {
         EXPECT_FALSE(fs::exists(p.a / "x.txt"));
         auto [res, st] = p.Pull(p.b, p.a);
         ASSERT_TRUE(st);
         EXPECT_EQ(res, (SyncResult{.trashed = 1})) << Str(res);
         EXPECT_FALSE(fs::exists(p.b / "x.txt"));
       }},
      {"ExcludedFolderIsLeftOut",
       [](SyncPair& p) {
         WriteFileAt(p.b / "Private/a.txt", "a", T0);
         WriteFileAt(p.b / "Private2/b.txt", "b", T0);
         ASSERT_TRUE(p.a.folder->SetExcludes({"Private"}, false));
       },
       nullptr,
       {},
       {.downloaded = 1, .bytes = 1},
       [](SyncPair& p) {
         EXPECT_EQ(Tree(p.a.dir), (std::map<std::string, std::string>{{"Private2/b.txt", "b"}}));
       }},
  };
}

class PullCase : public ::testing::TestWithParam<std::tuple<Case, std::string>> {};

TEST_P(PullCase, Table) {
  const auto& [c, via] = GetParam();
  SyncPair p(via);
  c.setup(p);
  if (::testing::Test::HasFatalFailure()) return;
  auto [res, st] = p.Pull(p.a, p.b, c.opts, c.afterMemberScan);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(res, c.want) << Str(res);
  c.check(p);
  EXPECT_FALSE(fs::exists(p.a / ".tavik/tmp") && !fs::is_empty(p.a / ".tavik/tmp"))
      << "temporary left behind";
}

INSTANTIATE_TEST_SUITE_P(Pull, PullCase,
                         ::testing::Combine(::testing::ValuesIn(Cases()), ::testing::ValuesIn(Vias())),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param);
                         });

// ---------------------------------------------------------------------------

// Two devices that edited one file at the same time reach the same result,
// whoever pulls first.
// The winner of two edits deletes the file before the loser pulls: the losing
// edit must stay live (the winner never held it, so it cannot have agreed on
// it), not end in the loser's trash.
TEST(Sync, LosingEditSurvivesWhenTheWinnerDeletes) {
  SyncPair p(kInProcess);
  WriteFileAt(p.b / "f.txt", "base", T0);
  p.Agree();
  WriteFileAt(p.a / "f.txt", "Annas Fassung", T0 + 10 * kSec);
  WriteFileAt(p.b / "f.txt", "Berts Fassung", T0 + 20 * kSec);
  auto [r1, s1] = p.Pull(p.b, p.a);  // Bert's edit is the later one: he keeps it
  ASSERT_TRUE(s1) << s1.error().Message();
  EXPECT_EQ(ReadAll(p.b / "f.txt"), "Berts Fassung");
  fs::remove(p.b / "f.txt");
  auto [r2, s2] = p.Pull(p.a, p.b);
  ASSERT_TRUE(s2) << s2.error().Message();
  EXPECT_EQ(r2.trashed, 0) << Str(r2);
  EXPECT_EQ(ReadAll(p.a / "f.txt"), "Annas Fassung");
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(p.Pull(p.b, p.a).second);
    ASSERT_TRUE(p.Pull(p.a, p.b).second);
  }
  EXPECT_EQ(Tree(p.a.dir), Tree(p.b.dir));
  EXPECT_EQ(Tree(p.b.dir)["f.txt"], "Annas Fassung");
}

TEST(Sync, EqualTimesGreaterHashWinsOnBothSides) {
  std::string x = "version x", y = "version y";
  std::string winner = HashOf(x) > HashOf(y) ? x : y, loser = winner == x ? y : x;
  for (bool aFirst : {true, false}) {
    SyncPair p(kInProcess);
    WriteFileAt(p.b / "f.txt", "base", T0);
    p.Agree();
    WriteFileAt(p.a / "f.txt", x, T0 + kSec);
    WriteFileAt(p.b / "f.txt", y, T0 + kSec);
    for (int round = 0; round < 2; round++) {
      auto [r1, s1] = aFirst ? p.Pull(p.a, p.b) : p.Pull(p.b, p.a);
      auto [r2, s2] = aFirst ? p.Pull(p.b, p.a) : p.Pull(p.a, p.b);
      ASSERT_TRUE(s1 && s2);
    }
    auto ta = Tree(p.a.dir), tb = Tree(p.b.dir);
    EXPECT_EQ(ta, tb);
    EXPECT_EQ(ta["f.txt"], winner);
    ASSERT_EQ(ta.size(), 2u);
    ta.erase("f.txt");
    EXPECT_EQ(ta.begin()->second, loser) << "the losing edit survives as a conflict copy";
  }
}

TEST(Sync, ReceivedFilesReachTheDiskBeforeTheIndexNamesThem) {
  SyncPair p(kInProcess);
  WriteFileAt(p.b / "neu.txt", "angekommen", T0);
  WriteFileAt(p.b / "ordner/zwei.txt", "auch", T0);
  int flushes = 0;
  bool failNext = false;
  p.a.folder->SetFlush([&](const fs::path& dir) -> Status {
    flushes++;
    EXPECT_EQ(dir, p.a.dir);
    // Everything is in place, and nothing of it is in the index yet.
    EXPECT_EQ(ReadAll(p.a / "neu.txt"), "angekommen");
    EXPECT_EQ(ReadAll(p.a / "ordner/zwei.txt"), "auch");
    EXPECT_FALSE(p.a.folder->Stored().entries.contains("neu.txt"));
    EXPECT_TRUE(p.a.folder->Agreed("b").empty());
    if (failNext) return Fail("disk gone");
    return Ok();
  });
  failNext = true;
  auto [r1, s1] = p.Pull(p.a, p.b);
  ASSERT_FALSE(s1);
  EXPECT_NE(s1.error().Message().find("sync received files: disk gone"), std::string::npos);
  EXPECT_FALSE(p.a.folder->Stored().entries.contains("neu.txt"));
  EXPECT_EQ(flushes, 1);

  // The next run finds the files in place and agrees without flushing again.
  failNext = false;
  auto [r2, s2] = p.Pull(p.a, p.b);
  ASSERT_TRUE(s2) << s2.error().Message();
  EXPECT_EQ(r2, SyncResult{});
  EXPECT_EQ(flushes, 1);
  EXPECT_TRUE(p.a.folder->Stored().entries.contains("neu.txt"));
  EXPECT_EQ(p.a.folder->Agreed("b").size(), 2u);

  // The default flush works on a real folder.
  p.a.folder->SetFlush(nullptr);
  WriteFileAt(p.b / "drei.txt", "3", T0);
  auto [r3, s3] = p.Pull(p.a, p.b);
  ASSERT_TRUE(s3) << s3.error().Message();
  EXPECT_EQ(r3.downloaded, 1);
}

// Each received file is written out to the disk before it is put in place. A
// file the disk refuses is neither put in place nor named in the index or the
// base: the version this device had stays where it was (not in the trash),
// and the other files of the run arrive.
TEST(Sync, FileTheDiskRefusesIsNotNamed) {
  SyncPair p(kInProcess);
  WriteFileAt(p.b / "alt.txt", "eins", T0);
  p.Agree();
  auto before = p.a.folder->Stored().entries.at("alt.txt");
  auto agreedBefore = p.a.folder->Agreed("b").at("alt.txt");
  WriteFileAt(p.b / "alt.txt", "zwei", T0 + 7);
  WriteFileAt(p.b / "neu.txt", "neu", T0);
  WriteFileAt(p.b / "ordner/gut.txt", "gut", T0);

  std::set<std::string> refused{"alt.txt", "neu.txt"}, written;
  std::mutex writtenMu;  // files are received on several threads
  p.a.folder->SetWriteBack([&](const std::string& path) -> Status {
    {
      std::lock_guard lock(writtenMu);
      written.insert(path);
    }
    if (path == "alt.txt") {
      EXPECT_EQ(ReadAll(p.a / path), "eins") << "written out before it is put in place";
    } else {
      EXPECT_FALSE(fs::exists(p.a / path)) << "written out before it is put in place";
    }
    if (refused.contains(path)) return Fail(ErrnoError("write back", path, EIO));
    return Ok();
  });
  auto [r1, s1] = p.Pull(p.a, p.b);
  ASSERT_TRUE(s1) << s1.error().Message();
  EXPECT_EQ(written, (std::set<std::string>{"alt.txt", "neu.txt", "ordner/gut.txt"}));
  EXPECT_EQ(r1.failed, 2);
  EXPECT_EQ(r1.downloaded, 1);
  EXPECT_EQ(Tree(p.a.dir),
            (std::map<std::string, std::string>{{"alt.txt", "eins"}, {"ordner/gut.txt", "gut"}}));
  EXPECT_TRUE(Trash(p.a.dir).empty());
  EXPECT_TRUE(fs::is_empty(p.a / ".tavik/tmp")) << "no temporaries left";
  auto idx = p.a.folder->Stored();
  EXPECT_FALSE(idx.entries.contains("neu.txt"));
  EXPECT_EQ(idx.entries.at("alt.txt"), before);
  EXPECT_TRUE(idx.entries.contains("ordner/gut.txt"));
  auto agreed = p.a.folder->Agreed("b");
  EXPECT_FALSE(agreed.contains("neu.txt"));
  EXPECT_EQ(agreed.at("alt.txt"), agreedBefore);

  // Once the disk takes them, the next run brings both.
  refused.clear();
  auto [r2, s2] = p.Pull(p.a, p.b);
  ASSERT_TRUE(s2) << s2.error().Message();
  EXPECT_EQ(r2.downloaded, 2);
  EXPECT_EQ(Tree(p.a.dir), Tree(p.b.dir));
  EXPECT_EQ(Trash(p.a.dir), (std::vector<std::pair<std::string, std::string>>{{"alt.txt", "eins"}}));
}

TEST(Sync, MemberIndexOverLimitChangesNothing) {
  SyncPair p(kInProcess);
  WriteFileAt(p.a / "keep.txt", "mine", T0);
  ScriptedRemote big;
  for (size_t i = 0; i <= kMaxRemoteEntries; i++)
    big.entries.push_back(Entry{fmt::format("f{}", i), 1, T0, "h"});
  auto [res, st] = p.a.folder->SyncWith(p.ctx, "m", big, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrIndexTooLarge));
  EXPECT_EQ(st.error().Message(), "index of the member is too large");
  EXPECT_TRUE(big.fetched.empty());
  EXPECT_EQ(Tree(p.a.dir), (std::map<std::string, std::string>{{"keep.txt", "mine"}}));
  EXPECT_FALSE(fs::exists(p.a.state / ("base-" + HexEncode(AsBytes("m")) + ".json")));
}

// A member that lies: every hostile entry is skipped or fails on its own,
// and nothing outside the shared folder is touched.
TEST(Sync, HostileMemberStaysInside) {
  SyncPair p(kInProcess);
  Hostile h(p);
  h.PullAndCheck(h.script);
  EXPECT_EQ(h.script.endlessServed, 11) << "reads at most one byte more than the index says";
}

// Files changed by the user after the scan are neither replaced nor
// trashed; what appeared at a path stays.
TEST(Sync, FilesChangedDuringTheRunAreLeftAlone) {
  SyncPair p(kInProcess);
  WriteFileAt(p.b / "edit.txt", "v1", T0);
  WriteFileAt(p.b / "del.txt", "v1", T0);
  p.Agree();
  WriteFileAt(p.b / "edit.txt", "v2", T0 + kSec);
  fs::remove(p.b / "del.txt");
  WriteFileAt(p.b / "new.txt", "theirs", T0);
  auto [res, st] = p.Pull(p.a, p.b, {}, nullptr, [&] {
    WriteFileAt(p.a / "edit.txt", "user", T0 + 2 * kSec);
    WriteFileAt(p.a / "del.txt", "user", T0 + 2 * kSec);
    WriteFileAt(p.a / "new.txt", "user", T0 + 2 * kSec);
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(res, (SyncResult{.failed = 3})) << Str(res);
  EXPECT_EQ(Tree(p.a.dir), (std::map<std::string, std::string>{
                               {"del.txt", "user"}, {"edit.txt", "user"}, {"new.txt", "user"}}));
  EXPECT_TRUE(Trash(p.a.dir).empty());
  // The next run sees the edits as this device's own.
  auto [res2, st2] = p.Pull(p.a, p.b);
  ASSERT_TRUE(st2);
  EXPECT_EQ(res2.downloaded + res2.trashed, 0) << Str(res2);
}

// Two versions of one path trashed within the same second both stay.
TEST(Sync, TrashKeepsEveryVersionWithinOneSecond) {
  SyncPair p(kInProcess);
  WriteFileAt(p.b / "f.txt", "v0", T0);
  p.Agree();
  LocalRemote rb(*p.b.folder, "a");
  for (auto [v, t] : {std::pair{"v1", T0 + kSec}, std::pair{"v2", T0 + 2 * kSec}}) {
    WriteFileAt(p.b / "f.txt", v, t);
    ASSERT_TRUE(p.b.folder->Scan(p.ctx));
    auto [res, st] = p.a.folder->SyncWith(p.ctx, "b", rb, {});  // the clock stands still
    ASSERT_TRUE(st);
    EXPECT_EQ(res, (SyncResult{.downloaded = 1, .bytes = 2})) << Str(res);
  }
  std::multiset<std::string> trashed;
  for (const auto& [path, content] : Trash(p.a.dir)) trashed.insert(content);
  EXPECT_EQ(trashed, (std::multiset<std::string>{"v0", "v1"}));
  EXPECT_EQ(ReadAll(p.a / "f.txt"), "v2");
}

// A cancelled run keeps what it did so far in the index and the base.
TEST(Sync, CancelledRunSavesProgress) {
  SyncPair p(kInProcess);
  for (auto n : {"a.txt", "b.txt", "c.txt"}) WriteFileAt(p.b / n, n, T0);
  ASSERT_TRUE(p.b.folder->Scan(p.ctx));
  auto [cctx, cancel] = WithCancel(p.ctx);
  CancelOnFetch remote(*p.b.folder, cancel);
  p.a.folder->SetDownloadThreads(0);  // the first file is in place before the second is asked for
  auto [res, st] = p.a.folder->SyncWith(cctx, "b", remote, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled));
  EXPECT_EQ(res, (SyncResult{.downloaded = 1, .bytes = 5, .failed = 1})) << Str(res);
  EXPECT_EQ(json::parse(ReadAll(p.a.state / ("base-" + HexEncode(AsBytes("b")) + ".json"))),
            json({{"a.txt", HashOf("a.txt")}}));
  EXPECT_TRUE(p.a.folder->Stored().entries.contains("a.txt"));
}

// Two devices pulling from each other at the same moment: each one's index
// request waits for the other's run, which waits for its own request.
TEST(Sync, MutualPullsDoNotWaitForEachOther) {
  SyncPair p(kInProcess);
  p.a.folder->SetBusyWait(50ms);
  p.b.folder->SetBusyWait(50ms);
  WriteFileAt(p.a / "from-a.txt", "a", T0);
  WriteFileAt(p.b / "from-b.txt", "b", T0);
  ASSERT_TRUE(p.a.folder->Scan(p.ctx));
  ASSERT_TRUE(p.b.folder->Scan(p.ctx));
  // Each run's index request reaches the other folder only while that one is
  // inside its own run.
  std::atomic<int> inside{0};
  GatedRemote ra(*p.a.folder, "b", inside), rb(*p.b.folder, "a", inside);
  std::pair<SyncResult, Status> resA, resB;
  std::thread ta([&] { resA = p.a.folder->SyncWith(p.ctx, "b", rb, {}); });
  std::thread tb([&] { resB = p.b.folder->SyncWith(p.ctx, "a", ra, {}); });
  ta.join();
  tb.join();
  ASSERT_TRUE(resA.second && resB.second);
  EXPECT_EQ(resA.first.downloaded, 1);
  EXPECT_EQ(resB.first.downloaded, 1);
  EXPECT_EQ(Tree(p.a.dir), Tree(p.b.dir));
}

TEST(Sync, PeekAndSubFolders) {
  SyncPair p(kInProcess);
  WriteFileAt(p.a / "Fotos/1.jpg", KB(10, 'a'));
  WriteFileAt(p.a / "Docs/x.txt", KB(5, 'a'));
  WriteFileAt(p.a / "top.txt", "t");
  ASSERT_TRUE(p.a.folder->Scan(p.ctx));
  WriteFileAt(p.b / "Fotos/1.jpg", KB(10, 'a'));
  WriteFileAt(p.b / "Fotos/2.jpg", KB(10, 'b'));
  WriteFileAt(p.b / "Docs/y.txt", KB(1, 'a'));
  WriteFileAt(p.b / "Musik/song.mp3", KB(3, 'a'));
  LocalRemote rb(*p.b.folder, "a");
  ASSERT_TRUE(p.a.folder->Peek(p.ctx, "b", rb));
  EXPECT_EQ(Tree(p.a.dir).size(), 3u) << "peek changes nothing in the folder";
  WriteFileAt(p.a.state / "tree-bad.json", "[1,2");
  WriteFileAt(p.a.state / "tree-x.json", R"({"..":{"files":1,"bytes":99999},"ok":{"files":1,"bytes":1}})");
  ASSERT_TRUE(p.a.folder->SetExcludes({"Musik", "Leer"}, false));
  auto got = p.a.folder->SubFolders();
  EXPECT_EQ(got, (std::vector<SubFolder>{{"Docs", 1, 5, false},
                                         {"Fotos", 2, 20, false},
                                         {"Leer", 0, 0, true},
                                         {"Musik", 1, 3, true},
                                         {"ok", 1, 1, false}}));
}

}  // namespace
}  // namespace tavik::share
