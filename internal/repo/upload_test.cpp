/*
 * Runs UnchangedFile over a table of cases: each edits one or both of two equal entries, and the
 * answer must match the expected one.
 */
#include "repo/upload.h"

#include <gtest/gtest.h>

#include <functional>

namespace tavik::repo {
namespace {

// The object is set because a previous entry with an empty one is not taken over (the last case).
// The two times differ by one second, so comparing one with the other would fail the first case.
DirEntry File() {
  DirEntry e;
  e.name = "f";
  e.kind = EntryKind::kFile;
  e.mode = 0644;
  e.size = 100;
  e.mtimeNs = 1'600'000'000'000'000'000;
  e.ctimeNs = 1'600'000'001'000'000'000;
  e.inode = 4711;
  e.object = ObjectID::Direct(ContentID());
  return e;
}

// Which previous entry lets a file on disk be taken over unread.
TEST(UnchangedFile, AllRecordedPropertiesMustMatch) {
  struct Case {
    const char* name;
    std::function<void(DirEntry& prev, DirEntry& cur)> edit;
    bool unchanged;
  } cases[] = {
      {"the same file", [](DirEntry&, DirEntry&) {}, true},
      {"other size", [](DirEntry&, DirEntry& c) { c.size++; }, false},
      {"other mtime", [](DirEntry&, DirEntry& c) { c.mtimeNs++; }, false},
      {"other mode", [](DirEntry&, DirEntry& c) { c.mode = 0600; }, false},
      {"other inode change time (rewritten, mtime set back)", [](DirEntry&, DirEntry& c) { c.ctimeNs++; },
       false},
      {"other inode (replaced by another file)", [](DirEntry&, DirEntry& c) { c.inode++; }, false},
      {"previous entry of an earlier listing version (no inode fields)",
       [](DirEntry& p, DirEntry& c) {
         // Zeros in the previous entry switch off both comparisons: the current inode stays 4711
         // and its change time moves on, yet the file counts as unchanged.
         p.ctimeNs = 0;
         p.inode = 0;
         c.ctimeNs++;
       },
       true},
      {"previous entry not a file", [](DirEntry& p, DirEntry&) { p.kind = EntryKind::kSymlink; }, false},
      {"previous entry of an empty file, now with data", [](DirEntry& p, DirEntry&) { p.object = {}; },
       false},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so no edit carries over.
    DirEntry prev = File(), cur = File();
    c.edit(prev, cur);
    EXPECT_EQ(UnchangedFile(prev, cur), c.unchanged) << c.name;
  }
}

}  // namespace
}  // namespace tavik::repo
