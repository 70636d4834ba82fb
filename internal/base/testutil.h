// Test helpers shared by the modules' tests (header-only; not linked into the
// program).
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>

#include "base/error.h"

namespace tavik::testutil {

// The predicate behind ASSERT_OK and EXPECT_OK: prints the error on failure.
template <class T>
::testing::AssertionResult IsOk(const char* text, const std::expected<T, Error>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << text << " failed: " << r.error().Message();
}

// A fresh folder below `base` (the system's temporary folder by default),
// removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string tmpl = (base / "tavik-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `text` to the file `name` in the folder; returns its path.
  std::string Write(const std::string& name, const std::string& text) const {
    auto p = path_ / name;
    std::ofstream(p) << text;
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace tavik::testutil

// ASSERT_OK(status_expr);  EXPECT_OK(result_expr);
// ASSERT_OK_AND_ASSIGN(auto v, result_expr);  declares v from the value, or
// ends the test showing the error.
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::tavik::testutil::IsOk, expr)
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::tavik::testutil::IsOk, expr)
#define ASSERT_OK_AND_ASSIGN(decl, expr) \
  TAVIK_ASSERT_OK_AND_ASSIGN_IMPL(TAVIK_CAT(tavik_assert_ok_, __LINE__), decl, expr)
#define TAVIK_ASSERT_OK_AND_ASSIGN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                                     \
  ASSERT_OK(tmp);                                        \
  decl = std::move(*tmp)
