/*
 * Exercises a shared folder against real files in temporary directories: path rules, scanning,
 * excludes, serving files, conflict names, trash clean-up, and the confined root below them. Tests
 * built on the fixture share one fake clock with the folder they drive, so ages and expiry are set
 * by advancing it and not by waiting. A typical test writes files behind the folder's back, calls
 * a method, then compares the returned index, the state files on disk and the directory itself.
 * Several build a second folder object on the same state directory to prove that a result reached
 * the disk and not just the cache. The root tests run once for each of the two look-up methods.
 */
#include <linux/capability.h>
#include <sys/syscall.h>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "share/internal.h"
#include "share/testutil.h"

namespace tavik::share {
namespace {

using namespace testing;
using json = nlohmann::json;

// Nanoseconds, the unit of the index's times, so it can be mixed with kSec and mtimes directly.
constexpr int64_t kDay = 24 * 3600 * kSec;
const Time kStart = FromUnixNanos(1790000000 * kSec);  // 2026-09-21

// Takes away this thread's power to read files regardless of their
// permission bits (the tests run as root), so chmod 000 makes a file
// unreadable as it is for a normal user.
class NoDacOverride {
 public:
  // Saves the current capabilities first, then drops two of them. The scope of the object
  // therefore decides how long files with mode 000 are really unreadable.
  NoDacOverride() {
    // Version 3 splits each capability set into two 32-bit words, which is why the data arrays
    // here have two elements; a single one would be overrun by the kernel.
    hdr_.version = _LINUX_CAPABILITY_VERSION_3;
    // Zero means the calling thread, so the object must be destroyed on the thread that made it.
    hdr_.pid = 0;
    ::syscall(SYS_capget, &hdr_, saved_);
    // Works on a copy, because the destructor needs saved_ unchanged.
    __user_cap_data_struct d[2] = {saved_[0], saved_[1]};
    // Both capability numbers are below 32, so their bits lie in the first word. Only the
    // effective set is cleared: the permitted set keeps them, and that is what allows the
    // destructor to raise them again.
    d[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ::syscall(SYS_capset, &hdr_, d);
  }
  ~NoDacOverride() { ::syscall(SYS_capset, &hdr_, saved_); }

 private:
  __user_cap_header_struct hdr_{};
  __user_cap_data_struct saved_[2]{};
};

// The map is ordered, so the paths come out in ascending byte order and tests can compare against
// a sorted list.
std::vector<std::string> Paths(const Index& idx) {
  std::vector<std::string> out;
  for (const auto& [p, e] : idx.entries) out.push_back(p);
  return out;
}

TEST(ValidPath, Table) {
  struct Case {
    std::string path;
    bool valid;
  };
  // The valid cases include near misses of the rejected ones: "com10" and "lpt0.txt" are no device
  // names, while "con.tar.gz" is refused because the part before its first dot is one, in any
  // letter case. The length limit is tested on both sides, with 1024 bytes accepted and 1025
  // refused.
  std::vector<Case> cases = {
      {"docs/notes.txt", true},
      {"a/.tavik/x", true},  // only the top-level .tavik is the share's own
      {"Fotos/Urlaub 2025/Strand.jpg", true},
      {"ünïcödé/名前.txt", true},
      {"com10", true},
      {"lpt0.txt", true},
      {"x.console", true},
      {"", false},
      {".", false},
      {"docs/aux.txt", false},
      {"CON", false},
      {"con.tar.gz", false},
      {"LPT9/x", false},
      {"Com1.log", false},
      {"dir./x", false},
      {"name ", false},
      {"a:b", false},
      {"a<b", false},
      {"a|b", false},
      {"a?b", false},
      {"a*b", false},
      {"a\"b", false},
      {"a\\b", false},
      {"tab\there", false},
      {"del\x7f", false},
      {".TAVIK/x", false},
      {".tavik", false},
      {"a//b", false},
      {"/abs", false},
      {"trail/", false},
      {"../x", false},
      {"a/../b", false},
      {"a/./b", false},
      {"bad\xff", false},
      {std::string(1025, 'a'), false},
      {std::string(1024, 'a'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidPath(c.path), c.valid) << Quote(c.path);
}

class FolderTest : public ::testing::Test {
 protected:
  // Must stay declared before r: members are initialised in declaration order, and r takes this
  // clock in its initialiser.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kStart);
  Replica r{"0123456789abcdef0123456789abcdef", clock};
  Context ctx = Context::Background();

  // A failed scan is recorded as a test failure but yields an empty index, so the caller goes on
  // and its own comparisons fail too instead of dereferencing an error.
  Index Scan() {
    auto idx = r.folder->Scan(ctx);
    EXPECT_TRUE(idx) << idx.error().Message();
    return idx ? *idx : Index{};
  }
};

TEST_F(FolderTest, ScanIndexesFilesAndSkipsWhatNeverTakesPart) {
  // The time has a non-zero nanosecond part, so an index that rounded it to seconds or
  // microseconds would fail the comparison below.
  WriteFileAt(r / "docs/notes.txt", "hello", 1700000000123456789);
  WriteFileAt(r / "a/.tavik/x", "nested");
  WriteFileAt(r / "top.txt", "");
  // Some of these are refused for their own name, others for a folder above them
  // ("com1/inside.txt", "dot./x"). The mixed-case ".TaViK" shows that the share's own folder is
  // recognised in any case.
  for (auto p : {"~$report.docx", "docs/Thumbs.DB", ".~lock.plan.odt#", "desktop.ini", ".DS_Store",
                 "docs/aux.txt", "bad:name", "com1/inside.txt", "dot./x", ".TaViK/own"}) {
    WriteFileAt(r / p, "skip");
  }
  fs::create_symlink("/etc/passwd", r / "link");
  fs::create_directory_symlink("/etc", r / "dirlink");
  // Opening a FIFO for reading normally blocks until a writer comes, so a scan has to tell the
  // type before it opens anything.
  ASSERT_EQ(::mkfifo((r / "fifo").c_str(), 0600), 0);

  Index idx = Scan();
  EXPECT_EQ(Paths(idx), (std::vector<std::string>{"a/.tavik/x", "docs/notes.txt", "top.txt"}));
  EXPECT_EQ(idx.entries["docs/notes.txt"],
            (Entry{"docs/notes.txt", 5, 1700000000123456789, HashOf("hello"), false}));
  EXPECT_EQ(idx.entries["top.txt"].hash, HashOf(""));
  // 5 bytes of "hello", 6 of "nested" and 0 of the empty file.
  EXPECT_EQ(idx.Used(), 11);

  // The stored index survives a new Folder object (read back from disk).
  Folder again(r.folder->ID(), r.dir, r.state, clock);
  EXPECT_EQ(again.Stored().entries, idx.entries);
  auto text = ReadFile(r.state / "index.json");
  ASSERT_TRUE(text);
  auto j = json::parse(*text);
  // The start time of the fake clock, written as UTC in whole seconds.
  EXPECT_EQ(j["scannedAt"], "2026-09-21T14:13:20Z");
  EXPECT_EQ(j["entries"][0]["path"], "a/.tavik/x");
  // A live entry leaves the field out instead of storing false.
  EXPECT_FALSE(j["entries"][0].contains("deleted"));
  EXPECT_EQ(fs::status(r.state / "index.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FolderTest, ScanReusesHashOnlyWhileSizeAndTimeStay) {
  WriteFileAt(r / "f.txt", "aaaa", 1000 * kSec);
  Scan();
  // Same size and time: the content is trusted to be unchanged.
  WriteFileAt(r / "f.txt", "bbbb", 1000 * kSec);
  // The old hash proves the file was not read again: four bytes and the same time match the stored
  // entry. Indexing with [] would create an empty entry for a missing path, so that case fails on
  // the hash as well.
  EXPECT_EQ(Scan().entries["f.txt"].hash, HashOf("aaaa"));
  // A difference of one nanosecond is enough to force a new hash.
  SetMTime(r / "f.txt", 1000 * kSec + 1);
  EXPECT_EQ(Scan().entries["f.txt"].hash, HashOf("bbbb"));
  // Now the time stays and only the size changes, from 4 to 5 bytes.
  WriteFileAt(r / "f.txt", "ccccc", 1000 * kSec + 1);
  EXPECT_EQ(Scan().entries["f.txt"].hash, HashOf("ccccc"));
}

TEST_F(FolderTest, DeletionLeavesTombstoneForHundredEightyDays) {
  WriteFileAt(r / "gone.txt", "x");
  WriteFileAt(r / "Private/gone.txt", "y");
  Scan();
  fs::remove(r / "gone.txt");
  fs::remove(r / "Private/gone.txt");
  clock->Advance(std::chrono::hours(1));
  Index idx = Scan();
  // The tombstone carries the time of the scan that noticed the deletion, not the file's last
  // mtime, and has neither size nor hash.
  EXPECT_EQ(idx.entries["gone.txt"], (Entry{"gone.txt", 0, UnixNanos(clock->Now()), "", true}));
  EXPECT_EQ(idx.Used(), 0);
  // An exclusion drops its tombstones without replacing them.
  ASSERT_TRUE(r.folder->SetExcludes({"Private"}, false));
  // One nanosecond short of 180 days after the deletion was noticed, so the tombstone is still
  // there. The scan here must not renew its time, or it would survive the next step.
  clock->Advance(std::chrono::nanoseconds(180 * kDay - 1));
  idx = Scan();
  EXPECT_EQ(Paths(idx), std::vector<std::string>{"gone.txt"});
  // The age is now exactly 180 days, which already counts as expired.
  clock->Advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(Scan().entries.empty());
  // A file coming back replaces its tombstone.
  WriteFileAt(r / "gone.txt", "back");
  EXPECT_FALSE(Scan().entries["gone.txt"].deleted);
}

// A file that cannot be read is not a deleted file. If the scan wrote tombstones for it, members
// would move their copies to the trash, so the last known entry has to stay.
TEST_F(FolderTest, UnreadableFilesAndFoldersKeepTheirEntries) {
  WriteFileAt(r / "held.txt", "one");
  WriteFileAt(r / "locked/a.txt", "a");
  WriteFileAt(r / "locked/sub/b.txt", "b");
  Index before = Scan();
  // Both size and time differ from the stored entry, so the scan cannot reuse the hash and really
  // has to try to read the file.
  WriteFileAt(r / "held.txt", "changed", MTimeOf(r / "held.txt") + kSec);
  WriteFileAt(r / "new.txt", "new");
  fs::permissions(r / "held.txt", fs::perms::none);
  fs::permissions(r / "new.txt", fs::perms::none);
  fs::permissions(r / "locked", fs::perms::none);
  Index idx;
  {
    // Covers the scan alone; the permission changes and checks after this block run with the full
    // capabilities again.
    NoDacOverride noOverride;
    idx = Scan();
  }
  fs::permissions(r / "locked", fs::perms::owner_all);
  EXPECT_EQ(idx.entries["held.txt"], before.entries["held.txt"]);
  // Nothing is known about this file from before, so it is left out rather than listed without a
  // hash.
  EXPECT_FALSE(idx.entries.contains("new.txt"));
  EXPECT_EQ(idx.entries["locked/a.txt"], before.entries["locked/a.txt"]);
  EXPECT_EQ(idx.entries["locked/sub/b.txt"], before.entries["locked/sub/b.txt"]);
  fs::permissions(r / "held.txt", fs::perms::owner_read);
  fs::permissions(r / "new.txt", fs::perms::owner_read);
  // held.txt kept its old size and time in the index along with the old hash, so this scan sees
  // the difference and hashes the new content.
  idx = Scan();
  EXPECT_EQ(idx.entries["held.txt"].hash, HashOf("changed"));
  EXPECT_EQ(idx.entries["new.txt"].hash, HashOf("new"));
}

TEST_F(FolderTest, FailedScanLeavesStoredIndexAlone) {
  WriteFileAt(r / "a.txt", "a");
  Index first = Scan();
  WriteFileAt(r / "b.txt", "b");
  // The context is cancelled before the scan starts, so the error must come from the scan's own
  // check of it.
  auto [cctx, cancel] = WithCancel(ctx);
  cancel();
  auto res = r.folder->Scan(cctx);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "scan shared folder: context canceled");
  EXPECT_TRUE(res.error().Is(ErrCanceled));
  // A new object has no cache, so this compares what is on disk. b.txt must not have slipped in
  // from the aborted scan.
  EXPECT_EQ(Folder(r.folder->ID(), r.dir, r.state).Stored().entries, first.entries);

  // A folder whose marker is gone or names another share is not scanned.
  fs::rename(r / ".tavik/share.json", r / "moved.json");
  res = r.folder->Scan(ctx);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrFolderMissing));
  EXPECT_EQ(res.error().Message(), "folder is missing or not this shared folder");
  WriteFileAt(r / ".tavik/share.json",
              R"({"format":"tavik-share-v1","id":"ffffffffffffffffffffffffffffffff"})");
  EXPECT_FALSE(r.folder->Scan(ctx));
  // The purge checks the marker as well: it must not delete from a directory that belongs to
  // another share.
  EXPECT_FALSE(r.folder->PurgeTrash());
  EXPECT_EQ(Folder(r.folder->ID(), r.dir, r.state).Stored().entries, first.entries);
}

TEST(Init, BindsFolderOnceAndKeepsForeignMarker) {
  TempDir t;
  // Neither "new" nor "shared" exists yet, so Init has to create the parents too.
  fs::path dir = t.path() / "new/shared";
  ASSERT_TRUE(Init("aaaa", dir));
  auto m = json::parse(ReadAll(dir / ".tavik/share.json"));
  EXPECT_EQ(m, json({{"format", "tavik-share-v1"}, {"id", "aaaa"}}));
  EXPECT_EQ(fs::status(dir / ".tavik").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / ".tavik/share.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(Init("aaaa", dir));  // again: fine

  // Kept as raw text so that the refused call is shown to leave the marker untouched byte for
  // byte.
  std::string before = ReadAll(dir / ".tavik/share.json");
  auto st = Init("bbbb", dir);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrOtherShare));
  EXPECT_EQ(st.error().Message(), "folder already belongs to another shared folder");
  EXPECT_EQ(ReadAll(dir / ".tavik/share.json"), before);

  // An unreadable marker, or one without an ID, is overwritten.
  for (std::string bad : {"{not json", R"({"format":"tavik-share-v1"})", R"({"id":""})"}) {
    WriteFileAt(dir / ".tavik/share.json", bad);
    ASSERT_TRUE(Init("bbbb", dir)) << bad;
    EXPECT_EQ(json::parse(ReadAll(dir / ".tavik/share.json"))["id"], "bbbb");
  }

  // A ".tavik" that is a link out of the folder is not written through.
  TempDir out;
  fs::path d2 = t.path() / "linked";
  fs::create_directories(d2);
  fs::create_directory_symlink(out.path(), d2 / ".tavik");
  EXPECT_FALSE(Init("cccc", d2));
  // Not even an empty temporary may be left behind the link.
  EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST_F(FolderTest, ExcludesPruneIndexAndBaseFilesButNotDisk) {
  WriteFileAt(r / "Private/secret.txt", "s");
  WriteFileAt(r / "Private/deep/x.txt", "x");
  WriteFileAt(r / "Private2/keep.txt", "k");
  WriteFileAt(r / "Private.txt", "p");
  Scan();
  // "Private2/keep.txt" shares the leading letters with the excluded "Private" but must stay, so
  // matching has to stop at a whole path element. The entry "Private" is the excluded path itself
  // and goes as well.
  WriteFileAt(r.state / "base-6d31.json",
              R"({"Private/secret.txt":"h1","Private2/keep.txt":"h2","Private":"h3"})");
  WriteFileAt(r.state / "base-6d32.json", "not json");
  WriteFileAt(r.state / "tree-6d31.json", R"({"Private":{"path":"Private","files":2,"bytes":2}})");

  // The list is taken whole or not at all: "ok" is valid, yet nothing is set because of the second
  // item. The message shows the name after its outer slashes were removed.
  auto bad = r.folder->SetExcludes({"ok", "/a:b/"}, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(invalid folder to leave out: "a:b")");
  EXPECT_TRUE(r.folder->Excludes().empty());

  // Outer slashes are trimmed and the stored list is sorted, so "/Private/" comes back as
  // "Private" after "Music".
  ASSERT_TRUE(r.folder->SetExcludes({"/Private/", "Music"}, true));
  EXPECT_EQ(r.folder->Excludes(), (std::vector<std::string>{"Music", "Private"}));
  auto stored = Folder(r.folder->ID(), r.dir, r.state).Stored();
  EXPECT_EQ(Paths(stored), (std::vector<std::string>{"Private.txt", "Private2/keep.txt"}));
  EXPECT_EQ(json::parse(ReadAll(r.state / "base-6d31.json")), json({{"Private2/keep.txt", "h2"}}));
  // A base file that cannot be parsed is left as it is and does not make the call fail.
  EXPECT_EQ(ReadAll(r.state / "base-6d32.json"), "not json");
  EXPECT_EQ(ReadAll(r.state / "tree-6d31.json"), R"({"Private":{"path":"Private","files":2,"bytes":2}})");
  EXPECT_EQ(ReadAll(r / "Private/secret.txt"), "s");

  // Excluded folders are not scanned and leave no tombstones.
  Index idx = Scan();
  EXPECT_EQ(Paths(idx), (std::vector<std::string>{"Private.txt", "Private2/keep.txt"}));
}

TEST_F(FolderTest, OpenFileServesOnlyRegularFilesThatTakePart) {
  WriteFileAt(r / "docs/a.txt", "content");
  WriteFileAt(r / "Private/x.txt", "x");
  fs::create_symlink(r / "docs/a.txt", r / "link.txt");
  fs::create_directory_symlink(r / "docs", r / "dirlink");
  ASSERT_TRUE(r.folder->SetExcludes({"Private"}, false));
  // Each refusal gives the same error, so a member cannot tell an excluded file from a missing
  // one. The last path would lead to an existing file, but is refused for its "..".
  for (std::string p : {"Private/x.txt", ".tavik/share.json", "docs", "link.txt", "dirlink/a.txt",
                        "missing.txt", "../folder/docs/a.txt", "/etc/passwd", "docs/../docs/a.txt"}) {
    auto f = r.folder->OpenFile(p);
    ASSERT_FALSE(f) << p;
    EXPECT_TRUE(f.error().Is(ErrNotExist)) << p << ": " << f.error().Message();
  }
  auto f = r.folder->OpenFile("docs/a.txt");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size, 7);
  std::array<uint8_t, 16> buf;
  EXPECT_EQ(*f->file->Read(buf), 7u);

  // The marker is checked when a file is opened, so removing it stops serving at once, even for a
  // file that was served a moment ago.
  fs::remove(r / ".tavik/share.json");
  auto gone = r.folder->OpenFile("docs/a.txt");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrFolderMissing));
}

TEST_F(FolderTest, ConflictNames) {
  // Conflict names carry local time, so the zone is fixed for the process and reset at the end of
  // the test.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 24;
  tm.tm_hour = 8;
  tm.tm_min = 30;
  tm.tm_isdst = -1;
  // The C library is left to decide on daylight saving (tm_isdst is -1). The extra 17 seconds must
  // vanish, as the names show only "0830".
  Time when = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + 17s;
  auto root = OpenRoot(r.dir);
  ASSERT_TRUE(root);
  struct Case {
    std::string path, device, want;
  };
  // Unsuitable characters in the device name, dots included, become "-", and outer spaces are
  // dropped. The suffix goes before the last extension only, so "arch.tar.gz" splits into
  // "arch.tar" and ".gz"; the dot in the folder "a.b" is not taken for an extension.
  std::vector<Case> cases = {
      {"docs/plan.txt", "Laptop: x", "docs/plan (Konflikt Laptop- x 2026-12-24 0830).txt"},
      {"noext", "  PC  ", "noext (Konflikt PC 2026-12-24 0830)"},
      {"a.b/c", "a/b.c\\d*", "a.b/c (Konflikt a-b-c-d- 2026-12-24 0830)"},
      {"arch.tar.gz", "K\x01", "arch.tar (Konflikt K- 2026-12-24 0830).gz"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::ConflictName(**root, c.path, c.device, when), c.want) << c.path;

  WriteFileAt(r / "docs/plan (Konflikt Laptop- x 2026-12-24 0830).txt", "1");
  EXPECT_EQ(detail::ConflictName(**root, "docs/plan.txt", "Laptop: x", when),
            "docs/plan (Konflikt Laptop- x 2026-12-24 0830 2).txt");
  // Takes the numbers 2 to 52 on top of the plain name. The search for a free name is bounded and
  // then answers an empty string, which a caller has to treat as failure.
  for (int n = 2; n <= 52; n++) {
    WriteFileAt(r / fmt::format("docs/plan (Konflikt Laptop- x 2026-12-24 0830 {}).txt", n), "n");
  }
  EXPECT_EQ(detail::ConflictName(**root, "docs/plan.txt", "Laptop: x", when), "");
  unsetenv("TZ");
  tzset();
}

TEST_F(FolderTest, PurgeTrashRemovesOnlyOldStampedFolders) {
  clock->Set(FromUnixNanos(1735689600 * kSec));  // 2025-01-01 00:00:00 UTC
  // After 30 days the first stamp is exactly 30 days old and goes, the second is a second older
  // and goes, the third is a second short and stays. The rest are no valid stamps: month 13, free
  // text, and a name of the right length with the dash one place too early.
  for (auto name : {"20250101-000000", "20241231-235959", "20250101-000001", "20251399-000000", "keep-me",
                    "2025010-1000000"}) {
    WriteFileAt(r / ".tavik/trash" / name / "x/y.txt", "old");
  }
  WriteFileAt(r / ".tavik/tmp/abc", "partial");
  clock->Advance(std::chrono::hours(24 * 30));
  auto n = r.folder->PurgeTrash();
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(r / ".tavik/trash")) left.insert(e.path().filename());
  EXPECT_EQ(left,
            (std::set<std::string>{"20250101-000001", "20251399-000000", "keep-me", "2025010-1000000"}));
  // Temporaries are removed whatever their age.
  EXPECT_FALSE(fs::exists(r / ".tavik/tmp"));
  fs::remove_all(r / ".tavik/trash");
  // A missing trash folder counts as nothing to do, not as an error.
  EXPECT_EQ(*r.folder->PurgeTrash(), 0);
}

TEST_F(FolderTest, FreshAnswersStoredIndexWhileYoung) {
  WriteFileAt(r / "a.txt", "a");
  // Nothing is stored yet, so this call has to scan.
  auto first = r.folder->Fresh(ctx, 30s);
  ASSERT_TRUE(first);
  EXPECT_EQ(Paths(*first), std::vector<std::string>{"a.txt"});
  WriteFileAt(r / "b.txt", "b");
  clock->Advance(29s);
  EXPECT_EQ(Paths(*r.folder->Fresh(ctx, 30s)), std::vector<std::string>{"a.txt"});
  // Exactly 30 seconds old is no longer younger than the limit, so b.txt is found now.
  clock->Advance(1s);
  EXPECT_EQ(Paths(*r.folder->Fresh(ctx, 30s)), (std::vector<std::string>{"a.txt", "b.txt"}));
  // The index was refreshed without the clock moving since, so its age alone would allow the
  // stored answer. The marker is still checked first.
  fs::remove(r / ".tavik/share.json");
  auto gone = r.folder->Fresh(ctx, 30s);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrFolderMissing));
}

// The confined root, with the kernel's confined look-up and with the
// element-by-element walk: nothing reaches outside through links.
class RootTest : public ::testing::TestWithParam<bool> {};

TEST_P(RootTest, NothingLeavesTheFolder) {
  TempDir t, outside;
  fs::path dir = t.path();
  WriteFileAt(outside.path() / "victim.txt", "outside", 5 * kSec);
  WriteFileAt(dir / "in/file.txt", "inside");
  fs::create_directory_symlink(outside.path(), dir / "out");
  fs::create_symlink(outside.path() / "victim.txt", dir / "in/victim-link");
  auto rootOr = OpenRoot(dir, {.elementWalk = GetParam()});
  ASSERT_TRUE(rootOr);
  Root& root = **rootOr;

  // Through a linked parent folder, "..", absolute or with an empty element:
  // every operation is refused.
  std::vector<std::string> hostile = {
      "out/victim.txt", "../" + outside.path().filename().string() + "/victim.txt",
      outside.path().string() + "/victim.txt", "in/../out/victim.txt", "in//file.txt"};
  for (const auto& p : hostile) {
    EXPECT_FALSE(root.Stat(p)) << p;
    EXPECT_FALSE(root.Open(p)) << p;
    EXPECT_FALSE(root.Create(p, 0644)) << p;
    EXPECT_FALSE(root.SetTimes(p, 0, 0)) << p;
    // The path is tried as the target here and as the source on the next line, since either end
    // could leave the folder.
    EXPECT_FALSE(root.Rename("in/file.txt", p, false)) << p;
    EXPECT_FALSE(root.Rename(p, "in/moved", false)) << p;
    EXPECT_FALSE(root.MkdirAll(p + "/sub", 0700)) << p;
    EXPECT_FALSE(root.RemoveAll(p)) << p;
  }
  // A link as the last element is the link itself: never opened through.
  EXPECT_FALSE(root.Open("in/victim-link"));
  EXPECT_FALSE(root.Create("in/victim-link", 0644));
  EXPECT_FALSE(root.MkdirAll("in/victim-link/sub", 0700));
  // Succeeds because it changes the times of the link itself. The mtime check at the end of the
  // test would show a change that went through to victim.txt.
  EXPECT_TRUE(root.SetTimes("in/victim-link", 0, 0));
  EXPECT_FALSE(root.MkdirAll("out/newdir", 0700));
  EXPECT_FALSE(root.ReadDir("out"));
  EXPECT_FALSE(root.Create("out/new.txt", 0644));
  auto li = root.Stat("out");
  ASSERT_TRUE(li);
  EXPECT_EQ(li->type, FileType::kSymlink);
  // Removing a folder that holds links removes the links only.
  fs::create_directory_symlink(outside.path(), dir / "in/sub-out");
  // "in" holds a link to a file and one to a directory by now; a removal that followed the latter
  // would empty the outside folder.
  ASSERT_TRUE(root.RemoveAll("in"));
  EXPECT_FALSE(fs::exists(dir / "in"));
  // Renaming a link moves the link itself.
  ASSERT_TRUE(root.Rename("out", "renamed-link", false));
  EXPECT_TRUE(fs::is_symlink(dir / "renamed-link"));

  // Checked last, after both the refused and the permitted operations, so it covers their combined
  // effect on content, names and time.
  EXPECT_EQ(Tree(outside.path()), (std::map<std::string, std::string>{{"victim.txt", "outside"}}));
  EXPECT_EQ(MTimeOf(outside.path() / "victim.txt"), 5 * kSec);
}

TEST_P(RootTest, RenameWithoutReplaceKeepsTarget) {
  TempDir t;
  WriteFileAt(t.path() / "a", "a");
  WriteFileAt(t.path() / "b", "b");
  auto root = OpenRoot(t.path(), {.elementWalk = GetParam()});
  ASSERT_TRUE(root);
  // The last argument forbids replacing an existing target. The refusal has to keep EEXIST
  // reachable in the error, so that a caller can tell a taken name from other failures.
  auto st = (*root)->Rename("a", "b", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrnoOf(st.error()), EEXIST);
  EXPECT_EQ(ReadAll(t.path() / "b"), "b");
  ASSERT_TRUE((*root)->Rename("a", "c", true));
  EXPECT_EQ(ReadAll(t.path() / "c"), "a");
}

// The parameter goes into elementWalk: false uses the kernel's confined look-up, true the walk
// element by element. Both must pass the same tests.
INSTANTIATE_TEST_SUITE_P(Lookup, RootTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ElementWalk" : "Openat2"; });

}  // namespace
}  // namespace tavik::share
