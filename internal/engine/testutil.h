// Test helpers of the backup engine (header-only; never linked into the
// program): generated folder trees, the challenge table in a real agent
// database, and a device that backs up to a buddy hosting it over the LAN
// transport on loopback.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "engine/engine.h"
#include "host/testutil.h"
#include "store/store.h"

namespace tavik::engine::testing {

namespace fs = std::filesystem;

inline void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string randomText(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A tree of `files` files in a few nested folders, with an empty file, an
// empty folder and files of up to `maxSize` random bytes (deterministic for
// a seed).
inline void generateTree(const fs::path& root, int files, size_t maxSize, uint64_t seed = 1) {
  std::mt19937_64 rng(seed);
  const std::vector<std::string> dirs = {"", "Reports", "Reports/2024", "Reports/2024/Q1", "Photos", "Mail"};
  fs::create_directories(root / "Empty");
  writeFile(root / "empty.txt", "");
  for (int i = 0; i < files; i++) {
    size_t n = static_cast<size_t>(rng() % (maxSize + 1));
    writeFile(root / dirs[i % dirs.size()] / ("file" + std::to_string(i) + ".bin"), randomText(rng, n));
  }
}

// Every file below `root` (relative path -> content) and every folder ("/" at
// the end -> "").
inline std::map<std::string, std::string> readTree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = readFile(e.path());
    }
  }
  return out;
}

// The challenge table of the agent database (as the agent keeps it).
class StoreChallenges final : public ChallengeStore {
 public:
  explicit StoreChallenges(std::shared_ptr<store::Store> s) : s_(std::move(s)) {}
  Status AddChallenge(const Context& ctx, std::string_view buddyID, const Challenge& c) override {
    return s_->AddChallenge(ctx, buddyID, store::Challenge{c.blobID, c.nonce, c.hash});
  }
  Result<std::vector<Challenge>> RandomChallenges(const Context& ctx, std::string_view buddyID,
                                                  int count) override {
    TAVIK_ASSIGN(auto list, s_->RandomChallenges(ctx, buddyID, count));
    std::vector<Challenge> out;
    for (auto& c : list) out.push_back(Challenge{c.blobID, c.nonce, c.hash});
    return out;
  }
  Status RemoveChallenge(const Context& ctx, std::string_view buddyID, std::string_view blobID) override {
    return s_->RemoveChallenge(ctx, buddyID, blobID);
  }

 private:
  std::shared_ptr<store::Store> s_;
};

// A disk meter with plenty of room: the engine's tests must not depend on
// how full the machine's disk is (the real meter keeps a reserve of up to
// 10 GiB, and a shared machine's disk can come close to it).
inline host::DiskMeter PlentyOfDisk() {
  return [](const fs::path&) -> Result<host::DiskSpace> {
    return host::DiskSpace{int64_t{1} << 40, int64_t{2} << 40};
  };
}

// Device A backs up to buddy B, which hosts A's blobs; both on the LAN
// transport on loopback. A's database knows B (for the challenge table).
struct BuddyPair {
  explicit BuddyPair(const fs::path& base, Logger log = Logger::Discard())
      : dir(std::make_shared<host::testing::Directory>()),
        b(dir, base / "b-hosting" / "Tavik", log),
        a(dir, true, log),
        dataDir(base / "a-data") {
    b.store->SetDiskMeter(PlentyOfDisk());
    b.SetGrant(a.ID(), host::Grant{int64_t{8} << 30, false});
    if (!b.Start()) std::abort();
    auto db = store::Open(Context::Background(), dataDir / "agent.db");
    if (!db) std::abort();
    database = *db;
    store::Buddy buddy{.id = b.ID(), .displayName = "B", .publicKey = Bytes(32, 1), .status = "active"};
    if (!database->AddBuddy(Context::Background(), buddy)) std::abort();
    challenges = std::make_shared<StoreChallenges>(database);
  }

  // A's target for B, reached at `address` (default: where B serves).
  Target TargetB(const std::string& address = "") {
    auto pc = a.ClientFor(b, address);
    if (!pc) std::abort();
    return Target{b.ID(), pc->client, pc->baseURL, challenges};
  }
  fs::path HostedDir() const { return b.store->Root() / a.ID(); }

  std::shared_ptr<host::testing::Directory> dir;
  host::testing::HostDevice b;
  host::testing::Device a;
  fs::path dataDir;
  std::shared_ptr<store::Store> database;
  std::shared_ptr<StoreChallenges> challenges;
};

}  // namespace tavik::engine::testing
