// Test helpers shared by the modules' tests (header-only; not linked into the
// program).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"

namespace tavik::testutil {

// A context that ends after d (its cancel kept until the test program ends).
// Called from several threads at once.
inline Context TimeoutContext(std::chrono::steady_clock::duration d) {
  static std::mutex mu;
  static std::vector<CancelFunc> keep;
  auto [ctx, cancel] = WithTimeout(Context::Background(), d);
  std::lock_guard lock(mu);
  keep.push_back(cancel);
  return ctx;
}

// A port on 127.0.0.1 that was free a moment ago: type SOCK_STREAM for TCP,
// SOCK_DGRAM for UDP.
inline int FreeLoopbackPort(int type = SOCK_STREAM) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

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

// `n` bytes that don't compress, the same for the same seed.
inline std::string Noise(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

// A file tree: (path relative to its root, content) pairs.
using Tree = std::vector<std::pair<std::string, std::string>>;

// Writes the files below `root`, making folders as needed.
inline void WriteTree(const std::filesystem::path& root, const Tree& files) {
  for (const auto& [rel, content] : files) {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << content;
  }
}

// Every regular file below `root`, sorted by path.
inline Tree ReadTree(const std::filesystem::path& root) {
  Tree out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out.emplace_back(std::filesystem::relative(e.path(), root).generic_string(), ss.str());
  }
  std::sort(out.begin(), out.end());
  return out;
}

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
