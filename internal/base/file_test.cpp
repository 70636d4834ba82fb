/*
 * Checks the file helpers against the real file system and confirms many results independently
 * through std::filesystem, fcntl or stat. Tests that need files build them in a TempDir, which is
 * removed with its content at the end of the test, so no test relies on what another left behind.
 * Walk runs once over a real folder and once over a tree held in memory, whose listing function
 * can fail on demand. Failures are mostly told apart by errno through ErrnoOf, and by message text
 * where the wording itself is under test.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/testutil.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// Parents come first because an ofstream doesn't create folders. The stream is a temporary, so the
// text is flushed and the file closed before put returns.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(File, AtomicWriteReplacesWholeFile) {
  TempDir tmp;
  auto dir = tmp.path();
  auto p = dir / "state.json";
  ASSERT_TRUE(WriteFileAtomic(p, std::string_view("first")).has_value());
  // The target already exists here, so the permission check below shows that the requested mode
  // also holds after a replacement.
  ASSERT_TRUE(WriteFileAtomic(p, std::string_view("second"), {.mode = 0600}).has_value());
  EXPECT_EQ(*ReadFile(p), "second");
  EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  {
    auto f = AtomicFile::Create(p);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->Write(AsBytes("partial")).has_value());
  }  // dropped uncommitted
  EXPECT_EQ(*ReadFile(p), "second");
  // Only state.json may remain: a temporary left by the two writes or by the dropped AtomicFile
  // would make the count 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  auto missing = ReadFile(dir / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST(File, AtomicWriteWithoutReplaceKeepsTheFirstFile) {
  TempDir tmp;
  auto p = tmp.path() / "key";
  ASSERT_OK(WriteFileAtomic(p, std::string_view("one"), {.noReplace = true}));
  auto again = WriteFileAtomic(p, std::string_view("two"), {.noReplace = true});
  ASSERT_FALSE(again);
  // The second write has to fail with EEXIST and leave the content of the first, unlike the
  // replacing write in the test above.
  EXPECT_EQ(ErrnoOf(again.error()), EEXIST);
  EXPECT_EQ(*ReadFile(p), "one");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), {}), 1) << "temporary left behind";
}

TEST(File, ReadFileRefusesWhatIsTooLong) {
  TempDir tmp;
  put(tmp.path() / "f", std::string(10, 'x'));
  // The limit is inclusive: 10 bytes pass with maxBytes 10 and fail with 9.
  EXPECT_OK(ReadFile(tmp.path() / "f", {.maxBytes = 10}));
  auto r = ReadFile(tmp.path() / "f", {.maxBytes = 9});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), (tmp.path() / "f").string() + " is larger than 9 bytes");
}

TEST(File, FdClosesWhenItGoesAndMovesOwnership) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd a(raw);
    Fd b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    // F_GETFD fails on a closed descriptor, so a result other than -1 shows that the move kept it
    // open.
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  }
  // This check has to come before the next open, which could be given the same number and make the
  // closed descriptor look open.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "descriptor still open";
  Fd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_OK(c.Close());
  EXPECT_FALSE(c);
}

TEST(File, PositionalReadsAndWritesAndMetadata) {
  TempDir tmp;
  auto p = tmp.path() / "data";
  ASSERT_OK_AND_ASSIGN(File f, File::Open(p, OpenFlags::kReadWrite | OpenFlags::kCreate, 0640));
  ASSERT_OK(f.WriteAt(AsBytes("hello world"), 0));
  // Overwrites one byte in place, turning "hello world" into "hello World"; the rest must stay as
  // it was.
  ASSERT_OK(f.WriteAt(AsBytes("W"), 6));
  uint8_t buf[32];
  ASSERT_OK_AND_ASSIGN(size_t n, f.ReadAt(std::span(buf, 5), 6));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "World");
  // The file has 11 bytes, so reading 32 from offset 6 gives 11 - 6 = 5. The macro's first
  // argument is a plain n here, which assigns to the variable declared by the read above.
  ASSERT_OK_AND_ASSIGN(n, f.ReadAt(buf, 6));  // past the end: short
  EXPECT_EQ(n, 5u);
  ASSERT_OK(f.Truncate(4));
  ASSERT_OK(f.DataSync());
  // Access time comes first, then modification time, in nanoseconds; the two values differ so that
  // a swap would show. This follows the writes and the truncation, since those would set a new
  // modification time.
  ASSERT_OK(f.SetTimes(1'000'000'001, 2'000'000'002));
  ASSERT_OK_AND_ASSIGN(FileInfo fi, f.Stat());
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(fi.type, FileType::kRegular);
  EXPECT_EQ(fi.size, 4);
  EXPECT_EQ(fi.ino, st.st_ino);
  EXPECT_EQ(fi.dev, st.st_dev);
  EXPECT_EQ(fi.mode, st.st_mode & 07777);
  EXPECT_EQ(fi.mtimeNs, 2'000'000'002);
  EXPECT_EQ(fi.atimeNs, 1'000'000'001);
  // The change time is set by the kernel and can't be chosen, so it is compared with what stat
  // reports, converted to nanoseconds.
  EXPECT_EQ(fi.ctimeNs, int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec);
  ASSERT_OK(f.Close());
  // Reading after Close must give an error, and the message must still name the path.
  auto gone = f.Read(buf);
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().Message(), testing::StartsWith("read " + p.string() + ": "));
}

TEST(File, ReadDirReportsTypesWithoutFollowingLinks) {
  TempDir tmp;
  put(tmp.path() / "file", "x");
  fs::create_directory(tmp.path() / "dir");
  fs::create_symlink("dir", tmp.path() / "link");
  ASSERT_OK_AND_ASSIGN(auto entries, ReadDir(tmp.path()));
  // The map makes the comparison independent of the order in which the folder lists its entries.
  std::map<std::string, FileType> types;
  for (const auto& e : entries) types[e.name] = e.type;
  EXPECT_EQ(types,
            (std::map<std::string, FileType>{
                {"dir", FileType::kDirectory}, {"file", FileType::kRegular}, {"link", FileType::kSymlink}}));
  ASSERT_OK_AND_ASSIGN(File d, File::Open(tmp.path(), OpenFlags::kRead | OpenFlags::kDirectory));
  ASSERT_OK_AND_ASSIGN(auto again, d.ReadDir());  // a second read starts at the beginning again
  EXPECT_EQ(again.size(), 3u);
  ASSERT_OK_AND_ASSIGN(auto stats, d.ReadDirStat());
  for (const auto& e : stats) {
    // Each entry carries its own result, so it is checked before its type is read. The link must
    // still be reported as a link, not as the folder it points to.
    ASSERT_OK(e.info);
    EXPECT_EQ(e.info->type, types[e.name]) << e.name;
  }
}

TEST(File, OpenBeneathNeverLeavesTheFolderNorFollowsALink) {
  TempDir tmp, outside;
  put(outside.path() / "secret", "s");
  put(tmp.path() / "a/b/file", "in");
  fs::create_directory_symlink(outside.path(), tmp.path() / "a/out");
  fs::create_symlink(outside.path() / "secret", tmp.path() / "a/link");
  // The handle serves only as the starting point for the look-ups below. One planted link stands
  // in the middle of a path (a/out/secret), the other at its end (a/link).
  ASSERT_OK_AND_ASSIGN(File root, File::Open(tmp.path(), OpenFlags::kPathOnly | OpenFlags::kDirectory));
  struct Case {
    std::string rel;
    int err;  // 0: opens
  } cases[] = {
      {"a/b/file", 0},    {"", 0},          {"a/out/secret", ELOOP}, {"a/link", ELOOP}, {"../x", EINVAL},
      {"a/../a", EINVAL}, {"a//b", EINVAL}, {"./a", EINVAL},         {"a/b/", EINVAL},  {"a/none", ENOENT},
  };
  // Both ways of resolving a path must give the same verdicts. An empty path opens the root
  // itself, while "a/../a" is refused for its form, although it would stay inside and name an
  // existing folder.
  for (bool walk : {false, true}) {
    for (const auto& c : cases) {
      auto f = root.OpenBeneath(c.rel, OpenFlags::kRead, 0, walk);
      if (c.err == 0) {
        EXPECT_OK(f) << c.rel << " walk=" << walk;
        continue;
      }
      ASSERT_FALSE(f) << c.rel << " walk=" << walk;
      // A link is refused with ELOOP, or EXDEV by the kernel's confined
      // look-up, or ENOTDIR by the element walk where a folder was needed.
      int got = ErrnoOf(f.error());
      if (c.err == ELOOP) {
        EXPECT_TRUE(got == ELOOP || got == EXDEV || got == ENOTDIR)
            << c.rel << " walk=" << walk << ": " << f.error().Message();
      } else {
        EXPECT_EQ(got, c.err) << c.rel << " walk=" << walk << ": " << f.error().Message();
      }
    }
  }
}

TEST(File, MakeDirsCreatesParentsAndRefusesAFileInTheWay) {
  TempDir tmp;
  auto deep = tmp.path() / "x/y/z";
  ASSERT_OK(MakeDirs(deep, 0700));
  EXPECT_TRUE(fs::is_directory(deep));
  // The mode is checked on the topmost new folder, so parents made on the way must get it as well
  // as the last one.
  EXPECT_EQ(fs::status(tmp.path() / "x").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_OK(MakeDirs(deep, 0700));  // already there
  put(tmp.path() / "file", "x");
  // An element in the middle of the path is a regular file, hence ENOTDIR rather than EEXIST.
  auto st = MakeDirs(tmp.path() / "file/sub", 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrnoOf(st.error()), ENOTDIR);
}

TEST(File, RemoveAllRemovesLinksButNotWhatTheyPointTo) {
  TempDir tmp, outside;
  put(outside.path() / "keep", "k");
  put(tmp.path() / "t/a/b/c", "x");
  // Following this link during removal would delete "keep" in the other folder.
  fs::create_directory_symlink(outside.path(), tmp.path() / "t/a/out");
  ASSERT_OK(RemoveAll(tmp.path() / "t"));
  EXPECT_FALSE(fs::exists(tmp.path() / "t"));
  EXPECT_TRUE(fs::exists(outside.path() / "keep"));
  EXPECT_OK(RemoveAll(tmp.path() / "t"));  // missing: fine
}

TEST(File, RenameNoReplaceRefusesAnExistingTarget) {
  TempDir tmp;
  put(tmp.path() / "a", "a");
  put(tmp.path() / "b", "b");
  auto st = RenameNoReplace(tmp.path() / "a", tmp.path() / "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrnoOf(st.error()), EEXIST);
  // The refused rename must leave the target's content alone; the source is still there for the
  // rename to "c" below.
  EXPECT_EQ(*ReadFile(tmp.path() / "b"), "b");
  ASSERT_OK(RenameNoReplace(tmp.path() / "a", tmp.path() / "c"));
  EXPECT_EQ(*ReadFile(tmp.path() / "c"), "a");
}

TEST(Walk, VisitsDepthFirstInNameOrderAndSkipsWhatItIsTold) {
  TempDir tmp;
  for (auto p : {"b/2", "b/1", "a", "c/skip/x", "d/3"}) put(tmp.path() / p, "x");
  // A link to a folder with two files: the expected list has "e" but nothing below it, so Walk
  // must not descend through links.
  fs::create_directory_symlink(tmp.path() / "b", tmp.path() / "e");
  std::vector<std::string> seen;
  // Skipping takes effect after the visit: "c/skip" itself is recorded, but "c/skip/x" is not.
  auto st = Walk(Context::Background(), tmp.path(), [&](const std::string& path, const StatEntry& e) {
    seen.push_back(path);
    return e.name == "skip" ? WalkStep::kSkipDir : WalkStep::kContinue;
  });
  ASSERT_OK(st);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "b/1", "b/2", "c", "c/skip", "d", "d/3", "e"}));
}

TEST(Walk, AFolderThatCannotBeListedIsReportedAndTheContextEndsTheWalk) {
  // Keys are folder paths relative to the root, which is the empty string; values are the names
  // inside.
  std::map<std::string, std::vector<std::string>> tree = {{"", {"a", "bad", "z"}}, {"a", {"x"}}};
  ListDirFn list = [&](const std::string& dir) -> Result<std::vector<StatEntry>> {
    if (dir == "bad") return Fail(ErrnoError("read folder", dir, EACCES));
    std::vector<StatEntry> out;
    for (const auto& n : tree[dir]) {
      // An entry is a folder when its joined path is a key. "bad" has no key and is named
      // explicitly, so that Walk tries to list it and meets the EACCES above.
      bool isDir = tree.contains(dir.empty() ? n : dir + "/" + n) || n == "bad";
      out.push_back({n, FileInfo{.type = isDir ? FileType::kDirectory : FileType::kRegular}});
    }
    return out;
  };
  std::vector<std::string> seen, failed;
  auto visit = [&](const std::string& path, const StatEntry&) -> Result<WalkStep> {
    seen.push_back(path);
    return WalkStep::kContinue;
  };
  // The handler returns Ok, so the walk goes on to "z". "bad" appears in both lists because it is
  // visited before its listing fails.
  ASSERT_OK(Walk(Context::Background(), list, visit, [&](const std::string& dir, const Error& e) {
    failed.push_back(dir);
    EXPECT_EQ(ErrnoOf(e), EACCES);
    return Ok();
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/x", "bad", "z"}));
  EXPECT_EQ(failed, std::vector<std::string>{"bad"});

  auto ended = Walk(Context::Background(), list, visit);  // no handler: the walk ends with it
  ASSERT_FALSE(ended);
  EXPECT_EQ(ErrnoOf(ended.error()), EACCES);

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Canceling before the walk starts makes the outcome independent of timing.
  cancel();
  auto canceled = Walk(ctx, list, visit);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(ErrCanceled));
}

}  // namespace
}  // namespace tavik
