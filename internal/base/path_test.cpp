/*
 * Checks the path functions on fixed texts, without touching the file system.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace tavik {
namespace {

TEST(CleanPath, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a//b/./c/../d/", "/a/b/d"},
      {"/../x", "/x"},
      {"/a/b/../../..", "/"},
      {"a/../../b", "../b"},
      {"./a/", "a"},
      {"..", ".."},
      {"a/..", "."},
      {"/a/./", "/a"},
      {"/x/..y/.z", "/x/..y/.z"},
  };
  // "/x/..y/.z" must stay unchanged, since dots count only as whole elements. The input is printed
  // on failure to identify the row.
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(ParentPath, OfCleanedPaths) {
  EXPECT_EQ(ParentPath("/a/b"), "/a");
  EXPECT_EQ(ParentPath("/a"), "/");
  EXPECT_EQ(ParentPath("/"), "/");
  // The root already ends in a slash, so no second one may appear.
  EXPECT_EQ(JoinPath("/", "a"), "/a");
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
}

}  // namespace
}  // namespace tavik
