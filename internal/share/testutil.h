// Test helpers: temporary folders, files with chosen times, replicas of a
// shared folder and in-process members.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "base/testutil.h"
#include "share/folder.h"

namespace tavik::share::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One second in the nanoseconds of modification times.
inline constexpr int64_t kSec = 1000000000;

using testutil::TempDir;

inline void SetMTime(const fs::path& p, int64_t ns) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

inline void WriteFileAt(const fs::path& p, std::string_view content, std::optional<int64_t> mtimeNs = {}) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(out.good()) << p;
  }
  if (mtimeNs) SetMTime(p, *mtimeNs);
}

inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline int64_t MTimeOf(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

inline std::string HashOf(std::string_view content) { return HexEncode(Sha256(content)); }

// Every regular file below dir (relative path -> content); with withMeta the
// ".tavik" folder is included.
inline std::map<std::string, std::string> Tree(const fs::path& dir, bool withMeta = false) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).generic_string();
    if (!withMeta && it.depth() == 0 && it->path().filename() == ".tavik") {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code ec;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) out[rel] = ReadAll(it->path());
  }
  return out;
}

// The files in the trash (path below the stamp -> content), all stamps merged
// in a list.
inline std::vector<std::pair<std::string, std::string>> Trash(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  fs::path trash = dir / ".tavik" / "trash";
  if (!fs::exists(trash)) return out;
  for (const auto& stamp : fs::directory_iterator(trash)) {
    for (const auto& [p, c] : Tree(stamp.path(), true)) out.emplace_back(p, c);
  }
  return out;
}

// One device's copy of a shared folder in a temporary folder.
struct Replica {
  explicit Replica(std::string id = "0123456789abcdef0123456789abcdef",
                   std::shared_ptr<Clock> clock = nullptr, const fs::path& base = fs::temp_directory_path())
      : tmp(base), dir(tmp.path() / "folder"), state(tmp.path() / "state") {
    if (!clock) clock = SystemClock::Shared();
    auto st = Init(id, dir);
    EXPECT_TRUE(st) << st.error().Message();
    folder = std::make_unique<Folder>(id, dir, state, clock);
  }
  fs::path operator/(std::string_view rel) const { return dir / rel; }

  TempDir tmp;
  fs::path dir, state;
  std::unique_ptr<Folder> folder;
};

// Serves exactly `left` bytes of a file, as the file route does.
class LimitedReader final : public Reader {
 public:
  LimitedReader(std::unique_ptr<Reader> in, int64_t n) : in_(std::move(in)), left_(n) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (left_ <= 0) return size_t{0};
    if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
    TAVIK_ASSIGN(size_t n, in_->Read(buf));
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  std::unique_ptr<Reader> in_;
  int64_t left_;
};

// A member in the same process: answers from its Folder as the share
// protocol's routes do.
class LocalRemote final : public Remote {
 public:
  // `caller` is the pulling device's ID as the member knows it.
  explicit LocalRemote(Folder& f, std::string caller = "") : f_(f), caller_(std::move(caller)) {}
  Result<std::unique_ptr<Reader>> Fetch(const Context&, std::string_view rel) override {
    TAVIK_ASSIGN(auto of, f_.OpenFile(rel));
    return std::unique_ptr<Reader>(new LimitedReader(std::move(of.file), of.size));
  }
  Status Index(const Context& ctx, const std::function<Status(Entry&&)>& each) override {
    TAVIK_ASSIGN(auto idx, f_.Fresh(ctx, 30s));
    auto agreed = f_.Agreed(caller_);
    for (auto& [p, e] : idx.entries) {
      Entry out = e;
      if (!caller_.empty()) {
        auto it = agreed.find(p);
        out.base = it == agreed.end() ? std::string() : it->second;
      }
      TAVIK_TRY(each(std::move(out)));
    }
    return Ok();
  }

 private:
  Folder& f_;
  std::string caller_;
};

// Reads from memory.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// A body that never ends; counts what it handed out.
class EndlessReader final : public Reader {
 public:
  explicit EndlessReader(int64_t& served) : served_(served) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    std::fill(buf.begin(), buf.end(), 'x');
    served_ += static_cast<int64_t>(buf.size());
    return buf.size();
  }

 private:
  int64_t& served_;
};

// A member that answers whatever the test put in: an index and file bodies.
class ScriptedRemote final : public Remote {
 public:
  std::vector<Entry> entries;
  std::map<std::string, std::string> files;
  std::set<std::string> endless;  // paths whose body never ends
  int64_t endlessServed = 0;
  std::vector<std::string> fetched;

  Result<std::unique_ptr<Reader>> Fetch(const Context&, std::string_view rel) override {
    {
      std::lock_guard lk(mu_);
      fetched.emplace_back(rel);
    }
    if (endless.contains(std::string(rel))) return std::unique_ptr<Reader>(new EndlessReader(endlessServed));
    auto it = files.find(std::string(rel));
    if (it == files.end()) return Fail(ErrNotExist);
    return std::unique_ptr<Reader>(new StringReader(it->second));
  }
  Status Index(const Context&, const std::function<Status(Entry&&)>& each) override {
    for (const auto& e : entries) TAVIK_TRY(each(Entry(e)));
    return Ok();
  }
  std::mutex mu_;
  // Adds a file with its correct entry.
  void Add(const std::string& path, const std::string& content, int64_t mtime = 1700000000000000000) {
    entries.push_back(Entry{path, static_cast<int64_t>(content.size()), mtime, HashOf(content), false});
    files[path] = content;
  }
};

}  // namespace tavik::share::testing
