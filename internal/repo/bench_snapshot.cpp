// Benchmark driver of the snapshot library, used by bench.sh next to restic and
// borg on the same corpus:
//   bench_snapshot gen DIR            deterministic mixed corpus of about 2.3 GiB
//   bench_snapshot gen-tree DIR N     N random files of 1-4 KiB, 100 per folder
//   bench_snapshot mutate DIR         changes about 1% of the files
//   bench_snapshot init STORE CONFIG  new repository on a filesystem storage
//   bench_snapshot backup CONFIG DIR  snapshot DIR (building on the last one)
//   bench_snapshot restore CONFIG DIR DEST   restore the newest snapshot of DIR
//   bench_snapshot verify CONFIG      read and authenticate every content
//   bench_snapshot open CONFIG        open and close (the index load alone)
// The passphrase comes from TAVIK_BENCH_PASSWORD (default "bench").
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "repo/bench_common.h"
#include "repo/fsstorage.h"
#include "repo/repo.h"

namespace fs = std::filesystem;
using namespace tavik;
using namespace tavik::repo;
using tavik::repo::bench::Fatal;
using tavik::repo::bench::Pass;

namespace {

// TAVIK_BENCH_UPLOADS: packs written to the storage at once (the library's
// default otherwise).
OpenOptions BenchOpenOptions() {
  OpenOptions o;
  if (const char* e = std::getenv("TAVIK_BENCH_UPLOADS")) o.uploadParallelism = std::atoi(e);
  return o;
}

struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 88172645463325252ull) {}
  uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s * 0x2545F4914F6CDD1Dull;
  }
  uint64_t Below(uint64_t n) { return Next() % n; }
};

void FillRandom(std::string& out, size_t n, Rng& r) {
  out.resize(n);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = r.Next();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (; i < n; i++) out[i] = char(r.Next());
}

// Text-like data that compresses about 3-4 times.
void FillText(std::string& out, size_t n, Rng& r) {
  static const char* words[] = {"backup",    "snapshot", "Daten",     "folder",  "report", "invoice",
                                "the",       "and",      "Sicherung", "value",   "table",  "2024",
                                "quarterly", "summary",  "customer",  "network", "buddy",  "archive",
                                "total",     "München",  "price",     "order",   "log",    "INFO",
                                "request",   "id=",      "status",    "ok",      "error",  "retry"};
  out.clear();
  out.reserve(n);
  while (out.size() < n) {
    out += words[r.Below(std::size(words))];
    uint64_t x = r.Below(16);
    out += x == 0 ? "\n" : x == 1 ? std::to_string(r.Below(100000)) + " " : " ";
  }
  out.resize(n);
}

// Lines of a service log, `n` bytes more.
void LogLines(std::string& out, size_t n, Rng& r) {
  static const char* levels[] = {"INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"};
  static const char* paths[] = {"/api/snapshots", "/api/buddies", "/api/status", "/login", "/api/shares"};
  size_t end = out.size() + n;
  while (out.size() < end) {
    fmt::format_to(
        std::back_inserter(out), "2024-06-{}T{}:{}:{}.{}Z {} request id={} path={} status={} took={}ms\n",
        10 + r.Below(20), 10 + r.Below(14), 10 + r.Below(50), 10 + r.Below(50), 100 + r.Below(900),
        levels[r.Below(6)], r.Below(1u << 30), paths[r.Below(5)], r.Below(8) ? 200 : 500, r.Below(900));
  }
  out.resize(end);
}

// prefix + number + suffix, a file or folder name of the corpus.
std::string Name(std::string_view prefix, long n, std::string_view suffix = "") {
  return fmt::format("{}{}{}", prefix, n, suffix);
}

void Write(const fs::path& p, const std::string& data) {
  Status st = MakeDirs(p.parent_path(), 0777);
  if (st) {
    auto f = File::Open(p, OpenFlags::kWrite | OpenFlags::kCreate | OpenFlags::kTruncate, 0644);
    st = f ? f->Write(data) : Status(Fail(f.error()));
    if (st) st = f->Close();
  }
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    std::exit(1);
  }
}

void Content(std::string& out, size_t n, Rng& r) {
  if (r.Below(2))
    FillText(out, n, r);
  else
    FillRandom(out, n, r);
}

int Gen(const fs::path& dir) {
  std::string buf;
  // Small files in nested folders: 40 x 10 x 75 = 30,000 files, 0-16 KiB.
  for (int a = 0; a < 40; a++) {
    std::vector<std::jthread> ts;
    for (int b = 0; b < 10; b++) {
      ts.emplace_back([&, a, b] {
        Rng r(uint64_t(a) * 1000 + uint64_t(b));
        std::string s;
        for (int c = 0; c < 75; c++) {
          Content(s, r.Below(16384), r);
          Write(dir / "small" / Name("p", a) / Name("q", b) / Name("f", c, ".dat"), s);
        }
      });
    }
  }
  // Medium files: 200 of 0.5-4 MiB.
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 8; t++)
      ts.emplace_back([&, t] {
        std::string s;
        for (int i = t; i < 200; i += 8) {
          Rng r(50000 + uint64_t(i));
          Content(s, (512 << 10) + r.Below(3584 << 10), r);
          Write(dir / "medium" / Name("m", i % 10) / Name("file", i, ".bin"), s);
        }
      });
  }
  // Duplicates: 60 of the medium files again under another folder.
  for (int i = 0; i < 200; i += 3)
    fs::copy_file(dir / "medium" / Name("m", i % 10) / Name("file", i, ".bin"),
                  dir / "dups" / Name("copy", i, ".bin"),
                  (fs::create_directories(dir / "dups"), fs::copy_options::overwrite_existing));
  // A 200 MiB log and a 200 MiB table (the log grows between runs: mutate).
  {
    std::jthread logs([&] {
      Rng r(31337);
      std::string s;
      LogLines(s, 200 << 20, r);
      Write(dir / "logs" / "service.log", s);
    });
    Rng r(4242);
    std::string s;
    s.reserve((200 << 20) + 256);
    s += "id;date;customer;amount;status\n";
    static const char* status[] = {"open", "paid", "overdue", "cancelled"};
    for (uint64_t id = 1; s.size() < (200u << 20); id++) {
      fmt::format_to(std::back_inserter(s), "{};2024-{}-{};K{};{}.{};{}\n", id, 1 + r.Below(12),
                     1 + r.Below(28), 10000 + r.Below(5000), r.Below(100000), 10 + r.Below(90),
                     status[r.Below(4)]);
    }
    Write(dir / "logs" / "orders.csv", s);
  }
  // Large files: random, text, and half/half; each 256 MiB.
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 3; i++)
      ts.emplace_back([&, i] {
        Rng r(900 + uint64_t(i));
        std::string s, part;
        for (int k = 0; k < 16; k++) {
          if (i == 0 || (i == 2 && k % 2 == 0))
            FillRandom(part, 16 << 20, r);
          else
            FillText(part, 16 << 20, r);
          s += part;
        }
        Write(dir / "large" / Name("large", i, ".img"), s);
        if (i == 2) {  // the copy with a small edit
          s[s.size() / 3] ^= 0x55;
          s.insert(s.size() / 2, "edited");
          Write(dir / "large" / "large2-edited.img", s);
        }
      });
  }
  return 0;
}

// A tree of `n` random files of 1-4 KiB, 100 to a folder, 100 folders to a
// folder above them: d<i>/e<j>/f<k>.bin.
int GenTree(const fs::path& dir, long n) {
  long folders = (n + 99) / 100;
  std::vector<std::jthread> ts;
  for (int t = 0; t < 8; t++)
    ts.emplace_back([&, t] {
      std::string s;
      for (long f = t; f < folders; f += 8) {
        Rng r(7000000 + uint64_t(f));
        fs::path d = dir / Name("d", f / 100) / Name("e", f % 100);
        for (long k = 0; k < 100 && f * 100 + k < n; k++) {
          FillRandom(s, 1024 + r.Below(3073), r);
          Write(d / Name("f", k, ".bin"), s);
        }
      }
    });
  return 0;
}

int Mutate(const fs::path& dir) {
  // About 1% of the files: 300 small files rewritten, 2 medium files changed,
  // 1 MiB appended to the log.
  Rng r(424242);
  std::string s;
  for (int i = 0; i < 300; i++) {
    int a = int(r.Below(40)), b = int(r.Below(10)), c = int(r.Below(75));
    fs::path p = dir / "small" / Name("p", a) / Name("q", b) / Name("f", c, ".dat");
    Content(s, r.Below(16384), r);
    Write(p, s);
  }
  {  // 1 MiB more of the log
    Rng lr(99);
    std::string more;
    LogLines(more, 1 << 20, lr);
    auto f = File::Open(dir / "logs" / "service.log", OpenFlags::kWrite | OpenFlags::kAppend);
    if (!f || !f->Write(more) || !f->Close()) {
      std::fprintf(stderr, "append to the log failed\n");
      return 1;
    }
  }
  for (int i : {5, 77}) {
    fs::path p = dir / "medium" / Name("m", i % 10) / Name("file", i, ".bin");
    auto data = *ReadFile(p);
    data[data.size() / 2] ^= 1;
    Write(p, data);
  }
  return 0;
}

int Init(const fs::path& store, const fs::path& config) {
  Context ctx = Context::Background();
  auto st = NewFilesystemStorage({store, true});
  if (!st) return Fatal(st.error());
  if (auto c = CreateRepository(ctx, **st, Pass()); !c) return Fatal(c.error());
  ConnectOptions co{{"benchhost", "bench", "benchmark"}, config.parent_path() / "cache"};
  if (auto c = Connect(ctx, **st, config, Pass(), co); !c) return Fatal(c.error());
  return 0;
}

int Backup(const fs::path& config, const fs::path& folder) {
  Context ctx = Context::Background();
  auto t00 = std::chrono::steady_clock::now();
  auto r = Open(ctx, config, Pass(), BenchOpenOptions());
  std::fprintf(stderr, "open: %.3fs\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t00).count());
  if (!r) return Fatal(r.error());
  auto repo = *r;
  SourceInfo src{"benchhost", "bench", fs::absolute(folder).lexically_normal().string()};
  SnapshotManifest m;
  auto t0 = std::chrono::steady_clock::now();
  Status st = repo->WriteSession(ctx, {"backup"}, [&](RepositoryWriter& w) -> Status {
    TAVIK_ASSIGN(Policy p, repo->EffectivePolicy(ctx, src));
    TAVIK_ASSIGN(auto all, repo->ListSnapshots(ctx, src));
    UploadOptions uo;
    if (const char* e = std::getenv("TAVIK_BENCH_PARALLEL")) uo.parallelism = std::atoi(e);
    TAVIK_ASSIGN(m, w.Upload(ctx, folder, src, p, PreviousSnapshots(all), uo));
    TAVIK_TRY(w.SaveSnapshot(ctx, m));
    return Ok();
  });
  if (!st) return Fatal(st.error());
  if (auto c = repo->Close(ctx); !c) return Fatal(c.error());
  auto stats = repo->Contents().Stats();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::fprintf(
      stderr,
      "snapshot %s: %lld files, %lld bytes, %lld cached, %lld read, %llu new bytes, %llu uploaded, %.2fs\n",
      m.id.c_str(), (long long)m.stats.totalFileCount, (long long)m.stats.totalFileSize,
      (long long)m.stats.cachedFiles, (long long)m.stats.nonCachedFiles,
      (unsigned long long)stats.bytesWritten, (unsigned long long)stats.bytesUploaded, secs);
  return 0;
}

int Restore(const fs::path& config, const fs::path& folder, const fs::path& dest) {
  Context ctx = Context::Background();
  auto r = Open(ctx, config, Pass(), BenchOpenOptions());
  if (!r) return Fatal(r.error());
  auto repo = *r;
  SourceInfo src{"benchhost", "bench", fs::absolute(folder).lexically_normal().string()};
  auto snaps = repo->ListSnapshots(ctx, src);
  if (!snaps) return Fatal(snaps.error());
  if (snaps->empty()) return Fatal(Error("no snapshot"));
  RestoreOutputOptions out;
  RestoreOptions ro;
  ro.parallel = 0;  // as many as the CPUs this process may use
  auto rs = repo->Restore(ctx, snaps->back().root, fs::absolute(dest), out, ro);
  if (!rs) return Fatal(rs.error());
  std::fprintf(stderr, "restored %lld files, %lld bytes\n", (long long)rs->restoredFiles,
               (long long)rs->restoredBytes);
  return repo->Close(ctx) ? 0 : 1;
}

// Reads and authenticates every content of the repository.
int Verify(const fs::path& config) {
  Context ctx = Context::Background();
  auto r = Open(ctx, config, Pass(), BenchOpenOptions());
  if (!r) return Fatal(r.error());
  auto t0 = std::chrono::steady_clock::now();
  auto v = (*r)->Contents().Verify(ctx, {.readContents = true});
  if (!v) return Fatal(v.error());
  std::fprintf(stderr, "verified %llu packs, %llu contents, %zu problems, %.2fs\n",
               (unsigned long long)v->packsChecked, (unsigned long long)v->contentsChecked,
               v->problems.size(),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  for (const auto& p : v->problems) std::fprintf(stderr, "problem: %s\n", p.Message().c_str());
  if (!v->Ok()) return 1;
  return (*r)->Close(ctx) ? 0 : 1;
}

int OpenOnly(const fs::path& config) {
  Context ctx = Context::Background();
  auto t0 = std::chrono::steady_clock::now();
  auto r = Open(ctx, config, Pass(), BenchOpenOptions());
  if (!r) return Fatal(r.error());
  std::fprintf(stderr, "open: %.3fs\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return (*r)->Close(ctx) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "gen") return Gen(a[1]);
  if (a.size() == 2 && a[0] == "mutate") return Mutate(a[1]);
  if (a.size() == 3 && a[0] == "gen-tree") return GenTree(a[1], std::atol(a[2].c_str()));
  if (a.size() == 3 && a[0] == "init") return Init(a[1], a[2]);
  if (a.size() == 3 && a[0] == "backup") return Backup(a[1], a[2]);
  if (a.size() == 4 && a[0] == "restore") return Restore(a[1], a[2], a[3]);
  if (a.size() == 2 && a[0] == "verify") return Verify(a[1]);
  if (a.size() == 2 && a[0] == "open") return OpenOnly(a[1]);
  std::fprintf(stderr,
               "usage: bench_snapshot gen|mutate DIR | gen-tree DIR N | init STORE CONFIG | backup CONFIG "
               "DIR | restore "
               "CONFIG DIR DEST | verify|open CONFIG\n");
  return 2;
}
