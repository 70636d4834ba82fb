// Three copies of one shared folder, random user changes on each and pulls
// between them in random order: once quiet, all copies are equal, no version
// that a pull displaced is ever gone, and every edit that no user replaced
// or deleted after seeing it is live somewhere (as the file or a conflict
// copy), not only in a trash. File times and deletion times lie on one
// timeline; some files keep old times (copied in with their time), paths
// swap between file and folder, and names change only in letter case. In
// every other sequence one replica follows the plain rules (it neither
// sends nor reads the "base" of an index answer); those sequences check
// that nothing is lost, not that the copies end equal.
//
// TAVIK_SHARE_SEQUENCES (default 300) sets how many seeded sequences run,
// TAVIK_SHARE_FIRST_SEED (default 1) the first seed, TAVIK_SHARE_ROUNDS
// (default 8) the most rounds of changes in one sequence:
//   TAVIK_SHARE_SEQUENCES=5000 build/internal/share/share_convergence_test
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <set>

#include "base/context.h"
#include "share/testutil.h"

namespace tavik::share {
namespace {

using namespace testing;

constexpr int kReplicas = 3;

int64_t EnvInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoll(v, nullptr, 10) : def;
}

fs::path FastTemp() {
  // tmpfs when there is one: the runs write many small state files.
  if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

class Sim {
 public:
  Sim(uint64_t seed, int64_t maxRounds) : rng_(seed), maxRounds_(maxRounds), plain_(seed % 2 == 0 ? 2 : -1) {
    for (int i = 0; i < kReplicas; i++) {
      r_.push_back(std::make_unique<Replica>("0123456789abcdef0123456789abcdef", clock_, FastTemp()));
    }
  }

  // Runs one sequence; failures are reported through gtest with the seed.
  void Run() {
    int rounds = 3 + static_cast<int>(rng_() % static_cast<uint64_t>(std::max<int64_t>(1, maxRounds_ - 2)));
    for (int round = 0; round < rounds; round++) {
      roundBase_ = UnixNanos(clock_->Now());
      for (int i = 0; i < kReplicas; i++) {
        int ops = static_cast<int>(rng_() % 3);
        for (int k = 0; k < ops; k++) userOp(i);
      }
      int pulls = static_cast<int>(rng_() % 5);
      for (int k = 0; k < pulls; k++) {
        int to = static_cast<int>(rng_() % kReplicas);
        int from = (to + 1 + static_cast<int>(rng_() % (kReplicas - 1))) % kReplicas;
        if (!pull(to, from)) return;
      }
    }
    // Pull in random order until a whole pass over all pairs does nothing.
    std::vector<std::pair<int, int>> pairs;
    for (int a = 0; a < kReplicas; a++) {
      for (int b = 0; b < kReplicas; b++) {
        if (a != b) pairs.emplace_back(a, b);
      }
    }
    for (int pass = 0;; pass++) {
      if (plain_ >= 0 && pass == 12) break;  // the plain rules need not settle
      ASSERT_LT(pass, 12) << "no quiet pass";
      std::shuffle(pairs.begin(), pairs.end(), rng_);
      activity_ = false;
      for (auto [to, from] : pairs) {
        if (!pull(to, from)) return;
      }
      if (!activity_) break;
    }
    if (plain_ < 0) {
      auto first = Tree(r_[0]->dir);
      for (int i = 1; i < kReplicas; i++)
        ASSERT_EQ(Tree(r_[i]->dir), first) << "replica " << i << "\n" << Log();
    }
    std::set<std::string> everywhere, live;
    for (auto& r : r_) {
      for (const auto& [p, c] : Tree(r->dir)) everywhere.insert(c), live.insert(c);
      for (const auto& [p, c] : Trash(r->dir)) everywhere.insert(c);
    }
    for (const auto& v : displaced_)
      EXPECT_TRUE(everywhere.contains(v)) << "lost version " << v << "\n" << Log();
    for (const auto& v : written_) {
      if (superseded_.contains(v)) continue;
      EXPECT_TRUE(live.contains(v)) << "edit only in a trash: " << v << "\n" << Log();
    }
  }

 private:
  // Paths the simulated user works on; no path is a folder of another, and
  // conflict copies are left to the system.
  // paths the simulated user works on: "c" is a file or a folder in turn,
  // "A.txt" differs from "a.txt" in letter case only.
  static constexpr std::array<const char*, 9> kPaths = {
      "a.txt", "A.txt", "b.txt", "c", "c/h.txt", "d/x.txt", "d/e/z.txt", "f/g.txt", "d/y.txt"};

  fs::path at(int i, const std::string& p) { return r_[i]->dir / p; }

  // What happened, for the message of a failure, with what each replica
  // knows of the paths that differ at the end.
  std::string Log() const {
    std::string out;
    for (const auto& l : log_) out += l + "\n";
    std::set<std::string> paths;
    for (auto& r : r_) {
      for (const auto& [p, e] : r->folder->Stored().entries) paths.insert(p);
    }
    auto name = [&](const std::string& h) {
      auto it = names_.find(h);
      return h.empty() ? std::string("-") : it == names_.end() ? h.substr(0, 8) : it->second;
    };
    for (const auto& p : paths) {
      std::string line = p + ":";
      std::set<std::string> states;
      for (int i = 0; i < kReplicas; i++) {
        auto idx = r_[i]->folder->Stored();
        auto it = idx.entries.find(p);
        std::string st = it == idx.entries.end() ? "absent" : name(std::string(it->second.State()));
        states.insert(st);
        line += fmt::format(" r{}={}", i, st);
        for (int j = 0; j < kReplicas; j++) {
          if (j == i) continue;
          auto base = r_[i]->folder->Agreed(fmt::format("m{}", j));
          auto b = base.find(p);
          line += fmt::format(" b{}{}={}", i, j, b == base.end() ? "-" : name(b->second));
        }
      }
      if (states.size() > 1) out += line + "\n";
    }
    return out;
  }

  // A time for a user's write: often the same for all replicas in a round
  // (concurrent edits with equal times), always later than what the path had
  // on this replica, so the scan notices the change.
  int64_t mtimeFor(int i, const std::string& p, bool mayBeOld = false) {
    int64_t t = roundBase_ + ((rng_() % 2) ? 0 : static_cast<int64_t>(rng_() % 1000));
    if (mayBeOld && rng_() % 6 == 0) {
      // Copied in with its old time: days before anything else happened.
      int64_t old = roundBase_ - static_cast<int64_t>(1 + rng_() % 900) * 86400 * kSec;
      auto& last = lastMTime_[{i, p}];
      if (old == last || old == MTimeOf(at(i, p))) old--;
      return old;
    }
    auto& last = lastMTime_[{i, p}];
    int64_t disk = MTimeOf(at(i, p));
    last = std::max(last, disk);
    if (t <= last) t = last + 1;
    last = t;
    return t;
  }

  std::string newContent(int i) {
    std::string v = fmt::format("r{}-v{}", i, ++counter_);
    v.append(rng_() % 24, '.');
    names_[HashOf(v)] = fmt::format("v{}", counter_);
    return v;
  }

  void forget(int i, const std::string& p) {
    auto& last = lastMTime_[{i, p}];
    last = std::max(last, MTimeOf(at(i, p)));
  }

  // Whether the user can put a file at `p`: nothing but an empty folder
  // there, and no file where one of its folders would be.
  bool creatable(int i, const std::string& p) {
    for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
      if (fs::is_regular_file(at(i, p.substr(0, slash)))) return false;
    }
    if (fs::is_directory(at(i, p))) return fs::is_empty(at(i, p));
    return !fs::exists(at(i, p));
  }

  void put(int i, const std::string& p, const std::string& c, int64_t t) {
    if (fs::is_directory(at(i, p))) fs::remove(at(i, p));  // an empty folder
    WriteFileAt(at(i, p), c, t);
    written_.insert(c);
  }

  // The user replaces or deletes what they see at `p`.
  void supersede(int i, const std::string& p) { superseded_.insert(ReadAll(at(i, p))); }

  void userOp(int i) {
    std::vector<std::string> present, absent;
    for (const char* p : kPaths) {
      if (fs::is_regular_file(at(i, p))) {
        present.emplace_back(p);
      } else if (creatable(i, p)) {
        absent.emplace_back(p);
      }
    }
    auto pick = [&](std::vector<std::string>& v) { return v[rng_() % v.size()]; };
    switch (rng_() % 5) {
      case 0:  // create
        if (absent.empty()) return;
        {
          std::string p = pick(absent), c = newContent(i);
          int64_t t = mtimeFor(i, p, true);
          log_.push_back(fmt::format("r{} create {} = {} @{}", i, p, c, t % 1000000000000));
          put(i, p, c, t);
        }
        return;
      case 1:  // edit
        if (present.empty()) return;
        {
          std::string p = pick(present), c = newContent(i);
          int64_t t = mtimeFor(i, p);
          log_.push_back(fmt::format("r{} edit {} = {} @{}", i, p, c, t % 1000000000000));
          supersede(i, p);
          put(i, p, c, t);
        }
        return;
      case 2:  // delete
        if (present.empty()) return;
        {
          std::string p = pick(present);
          forget(i, p);
          log_.push_back(fmt::format("r{} delete {}", i, p));
          supersede(i, p);
          fs::remove(at(i, p));
        }
        return;
      case 3:  // "c" from a file to a folder or back
        if (fs::is_regular_file(at(i, "c"))) {
          forget(i, "c");
          supersede(i, "c");
          fs::remove(at(i, "c"));
          std::string c = newContent(i);
          log_.push_back(fmt::format("r{} file c -> folder c with c/h.txt = {}", i, c));
          put(i, "c/h.txt", c, mtimeFor(i, "c/h.txt"));
        } else if (fs::is_directory(at(i, "c"))) {
          // Only a folder that holds nothing but c/h.txt: conflict copies are
          // left to the system.
          for (const auto& e : fs::recursive_directory_iterator(at(i, "c")))
            if (e.is_regular_file() && e.path() != at(i, "c/h.txt")) return;
          if (fs::is_regular_file(at(i, "c/h.txt"))) {
            forget(i, "c/h.txt");
            supersede(i, "c/h.txt");
          }
          fs::remove_all(at(i, "c"));
          std::string c = newContent(i);
          log_.push_back(fmt::format("r{} folder c -> file c = {}", i, c));
          put(i, "c", c, mtimeFor(i, "c"));
        }
        return;
      default:  // rename, often only the letter case of a.txt
        if (present.empty() || absent.empty()) return;
        {
          std::string from = pick(present), to = pick(absent);
          if (rng_() % 2 && fs::is_regular_file(at(i, "a.txt")) && creatable(i, "A.txt"))
            from = "a.txt", to = "A.txt";
          forget(i, from);
          forget(i, to);
          log_.push_back(fmt::format("r{} rename {} -> {}", i, from, to));
          fs::create_directories(at(i, to).parent_path());
          if (fs::is_directory(at(i, to))) fs::remove(at(i, to));  // an empty folder
          fs::rename(at(i, from), at(i, to));
          // A rename keeps the time; make sure it differs from what the new
          // path held before.
          SetMTime(at(i, to), mtimeFor(i, to));
        }
        return;
    }
  }

  bool pull(int to, int from) {
    clock_->Advance(std::chrono::minutes(1));  // the member's index is rescanned
    auto liveBefore = Tree(r_[to]->dir);
    auto memberBefore = Tree(r_[from]->dir, true);
    // The plain replica sends no base, and reads none.
    bool plain = to == plain_ || from == plain_;
    LocalRemote remote(*r_[from]->folder, plain ? "" : fmt::format("m{}", to));
    auto [res, st] = r_[to]->folder->SyncWith(ctx_, fmt::format("m{}", from), remote,
                                              {.quota = 0, .device = fmt::format("R{}", to)});
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_EQ(res.failed, 0) << "pull " << from << " -> " << to;
    EXPECT_EQ(res.skippedQuota, 0);
    if (!st || ::testing::Test::HasFailure()) return false;
    if (res.downloaded + res.trashed + res.conflicts > 0) activity_ = true;
    log_.push_back(fmt::format("r{} pulls r{}: dl {} trash {} conflicts {}", to, from, res.downloaded,
                               res.trashed, res.conflicts));
    // A pull only reads the member, and whatever it displaces here is in
    // the trash or kept as a conflict copy.
    EXPECT_EQ(Tree(r_[from]->dir, true), memberBefore) << "member changed by a pull";
    auto liveAfter = Tree(r_[to]->dir);
    for (const auto& [p, c] : liveAfter) {
      auto was = liveBefore.find(p);
      if (was == liveBefore.end() || was->second != c)
        log_.push_back(fmt::format("    {} = {}", p, names_[HashOf(c)]));
    }
    for (const auto& [p, c] : liveBefore) {
      if (!liveAfter.contains(p)) log_.push_back(fmt::format("    {} trashed", p));
    }
    std::set<std::string> kept;
    for (const auto& [p, c] : liveAfter) kept.insert(c);
    for (const auto& [p, c] : Trash(r_[to]->dir)) kept.insert(c);
    for (const auto& [p, c] : liveBefore) {
      auto now = liveAfter.find(p);
      if (now != liveAfter.end() && now->second == c) continue;
      displaced_.insert(c);
      EXPECT_TRUE(kept.contains(c)) << "pull " << from << " -> " << to << " lost " << p << " = " << c;
    }
    return !::testing::Test::HasFailure();
  }

  std::mt19937_64 rng_;
  int64_t maxRounds_;
  int plain_;  // the replica that follows the plain rules, or -1
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(FromUnixNanos(int64_t{1790000000} * kSec));
  std::vector<std::unique_ptr<Replica>> r_;
  Context ctx_ = Context::Background();
  int64_t roundBase_ = 0;
  int counter_ = 0;
  bool activity_ = false;
  std::map<std::pair<int, std::string>, int64_t> lastMTime_;
  std::set<std::string> displaced_;
  std::set<std::string> written_, superseded_;  // versions users wrote, and those a user replaced
  std::vector<std::string> log_;
  std::map<std::string, std::string> names_;  // hash -> short name of the version
};

TEST(Convergence, ThreeReplicasEndEqualAndLoseNothing) {
  int64_t n = EnvInt("TAVIK_SHARE_SEQUENCES", 300);
  int64_t first = EnvInt("TAVIK_SHARE_FIRST_SEED", 1);
  int64_t rounds = EnvInt("TAVIK_SHARE_ROUNDS", 8);
  for (int64_t seed = first; seed < first + n; seed++) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    Sim(static_cast<uint64_t>(seed), rounds).Run();
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace tavik::share
