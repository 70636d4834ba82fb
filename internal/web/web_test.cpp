/*
 * Checks lookups in a small in-memory tree and the outcome of Dist for whatever this build
 * embedded. The second test therefore takes one of two paths, chosen by kFileCount.
 */
#include "web/web.h"

#include <gtest/gtest.h>

#include "web/embedded.h"

namespace tavik::web {
namespace {

TEST(MemFS, FilesFoldersAndAbsence) {
  auto tree =
      MemFS::WithContents({{"index.html", "<!doctype html>"}, {"_app/immutable/entry/start.js", "x"}});
  const MemFS& fs = *tree;
  auto f = fs.Lookup("index.html");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->dir);
  EXPECT_EQ(f->data, "<!doctype html>");
  // 16 hash bytes make 32 hexadecimal digits, plus the two quotes.
  EXPECT_EQ(f->etag.size(), 34u);
  EXPECT_EQ(f->etag.front(), '"');
  for (std::string_view dir : {"_app", "_app/immutable", "_app/immutable/entry", ""}) {
    auto d = fs.Lookup(dir);
    ASSERT_TRUE(d) << dir;
    EXPECT_TRUE(d->dir) << dir;
  }
  // Near misses: part of a folder name, a cut file name, a path below a file, and a leading slash,
  // which Lookup does not strip.
  for (std::string_view missing : {"_ap", "index.htm", "_app/immutable/entry/start.js/x", "/index.html"}) {
    auto m = fs.Lookup(missing);
    ASSERT_FALSE(m) << missing;
    EXPECT_TRUE(m.error().Is(ErrNotExist));
  }
}

TEST(Dist, TheEmbeddedInterfaceHasItsShellOrSaysWhyNot) {
  auto d = Dist();
  if (embedded::kFileCount == 0) {
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), "web dist: open build: file does not exist");
    EXPECT_TRUE(d.error().Is(ErrNotExist));
    return;
  }
  ASSERT_TRUE(d) << d.error().Message();
  auto index = (*d)->Lookup("index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->data.find("<html"), std::string_view::npos);
  EXPECT_TRUE((*d)->Lookup("_app/immutable")->dir);
}

}  // namespace
}  // namespace tavik::web
