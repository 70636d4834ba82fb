// Memory of maintenance on a generated repository of any size:
//   bench_maintenance gen STORE CONFIG CONTENTS [SNAPSHOTS]
//       a repository whose snapshots reference CONTENTS small data contents
//       (256 bytes each, 1,000 per folder, spread over SNAPSHOTS snapshots,
//       default 8); then every second snapshot is deleted, so that about half
//       of every pack is garbage
//   bench_maintenance open CONFIG       open only: the memory of the index
//   bench_maintenance maintain CONFIG   one full maintenance, no safety margin
// Run each under /usr/bin/time -v (or heaptrack) and compare the peak memory
// of "maintain" with that of "open" and with the size of the index blobs,
// which both commands print. The passphrase is TAVIK_BENCH_PASSWORD ("bench").
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "repo/bench_common.h"
#include "repo/fsstorage.h"
#include "repo/repo.h"

namespace fs = std::filesystem;
using namespace tavik;
using namespace tavik::repo;
using tavik::repo::bench::Fatal;
using tavik::repo::bench::Pass;

namespace {

constexpr size_t kContentSize = 256;
constexpr size_t kFilesPerFolder = 1000;

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Deterministic, incompressible content number i.
void ContentBytes(uint64_t i, uint8_t* out) {
  uint64_t s = i * 0x9E3779B97F4A7C15ull + 88172645463325252ull;
  for (size_t k = 0; k < kContentSize; k += 8) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    uint64_t v = s * 0x2545F4914F6CDD1Dull;
    std::memcpy(out + k, &v, 8);
  }
}

void PrintIndexSize(const Context& ctx, Repository& repo) {
  auto idx = ListAllBlobs(ctx, repo.Contents().Storage(), "i");
  auto packs = ListAllBlobs(ctx, repo.Contents().Storage(), "p");
  if (!idx || !packs) return;
  uint64_t bytes = 0;
  for (const auto& m : *idx) bytes += uint64_t(m.length);
  std::printf("index blobs: %zu, %.1f MiB; data packs: %zu\n", idx->size(), double(bytes) / (1 << 20),
              packs->size());
}

int Gen(const fs::path& store, const fs::path& config, uint64_t contents, int snapshots) {
  Context ctx = Context::Background();
  auto st = NewFilesystemStorage({store, false});
  if (!st) return Fatal(st.error());
  FormatOptions fo;
  // The smallest data packs (1 MiB, about 3,700 of these contents each), so
  // that a repository of millions of contents has thousands of packs.
  fo.params.dataPackSize = 1 << 20;
  if (auto c = CreateRepository(ctx, **st, Pass(), fo); !c) return Fatal(c.error());
  ConnectOptions co{{"benchhost", "bench", "benchmark"}, config.parent_path() / "cache"};
  if (auto c = Connect(ctx, **st, config, Pass(), co); !c) return Fatal(c.error());
  auto r = Open(ctx, config, Pass());
  if (!r) return Fatal(r.error());
  auto repo = *r;
  auto t0 = std::chrono::steady_clock::now();
  // Content i belongs to snapshot i % snapshots, so every pack mixes them all.
  std::vector<std::vector<ContentID>> ids(static_cast<size_t>(snapshots));
  Status st2 = repo->WriteSession(ctx, {"generate"}, [&](RepositoryWriter& w) -> Status {
    MaintenanceParams mp;
    mp.owner = "bench@benchhost";
    TAVIK_TRY(w.SetMaintenanceParams(ctx, mp));
    const int threads = 8;
    std::vector<std::vector<std::vector<ContentID>>> per(threads,
                                                         std::vector<std::vector<ContentID>>(ids.size()));
    std::atomic<bool> failed{false};
    {
      std::vector<std::jthread> ts;
      for (int t = 0; t < threads; t++) {
        ts.emplace_back([&, t] {
          uint8_t buf[kContentSize];
          for (uint64_t i = uint64_t(t); i < contents && !failed; i += threads) {
            ContentBytes(i, buf);
            auto id = repo->Contents().Write(ctx, buf, ContentKind::kData);
            if (!id) {
              failed = true;
              return;
            }
            per[size_t(t)][i % ids.size()].push_back(*id);
          }
        });
      }
    }
    if (failed) return Fail("write failed");
    for (auto& p : per)
      for (size_t s = 0; s < ids.size(); s++) ids[s].insert(ids[s].end(), p[s].begin(), p[s].end());
    std::fprintf(stderr, "%llu contents written in %.1fs\n", (unsigned long long)contents, Since(t0));
    for (size_t s = 0; s < ids.size(); s++) {
      std::vector<DirEntry> folders;
      for (size_t f = 0; f * kFilesPerFolder < ids[s].size(); f++) {
        std::vector<DirEntry> files;
        for (size_t k = f * kFilesPerFolder; k < std::min(ids[s].size(), (f + 1) * kFilesPerFolder); k++) {
          DirEntry e;
          e.name = "file" + std::to_string(k);
          e.kind = EntryKind::kFile;
          e.mode = 0644;
          e.size = kContentSize;
          e.object = ObjectID::Direct(ids[s][k]);
          files.push_back(std::move(e));
        }
        TAVIK_TRY(SortEntries(files));
        TAVIK_ASSIGN(ContentID lid,
                     repo->Contents().Write(ctx, EncodeListing(files), ContentKind::kMetadata));
        DirEntry d;
        d.name = "folder" + std::to_string(f);
        d.kind = EntryKind::kDir;
        d.mode = 0755;
        d.object = ObjectID::Direct(lid);
        d.summary = DirSummary{.totalFileSize = int64_t(files.size() * kContentSize),
                               .totalFileCount = int64_t(files.size())};
        folders.push_back(std::move(d));
      }
      TAVIK_TRY(SortEntries(folders));
      TAVIK_ASSIGN(ContentID root,
                   repo->Contents().Write(ctx, EncodeListing(folders), ContentKind::kMetadata));
      SnapshotManifest m;
      m.source = {"benchhost", "bench", "/generated/" + std::to_string(s)};
      m.startTime = m.endTime = std::chrono::system_clock::now();
      m.root.name = std::to_string(s);
      m.root.kind = EntryKind::kDir;
      m.root.mode = 0755;
      m.root.object = ObjectID::Direct(root);
      m.root.summary = DirSummary{};
      TAVIK_TRY(w.SaveSnapshot(ctx, m));
      if (s % 2 == 1) TAVIK_TRY(w.DeleteSnapshot(ctx, m.id));
    }
    return Ok();
  });
  if (!st2) return Fatal(st2.error());
  PrintIndexSize(ctx, *repo);
  if (auto c = repo->Close(ctx); !c) return Fatal(c.error());
  std::fprintf(stderr, "generated in %.1fs\n", Since(t0));
  return 0;
}

int OpenOnly(const fs::path& config) {
  Context ctx = Context::Background();
  auto t0 = std::chrono::steady_clock::now();
  auto r = Open(ctx, config, Pass());
  if (!r) return Fatal(r.error());
  std::fprintf(stderr, "opened in %.1fs\n", Since(t0));
  PrintIndexSize(ctx, **r);
  return (*r)->Close(ctx) ? 0 : 1;
}

int Maintain(const fs::path& config) {
  Context ctx = Context::Background();
  auto r = Open(ctx, config, Pass());
  if (!r) return Fatal(r.error());
  auto repo = *r;
  PrintIndexSize(ctx, *repo);
  auto t0 = std::chrono::steady_clock::now();
  MaintenanceResult res;
  Status st = repo->DirectWriteSession(ctx, {"maintenance"}, [&](RepositoryWriter& w) -> Status {
    TAVIK_ASSIGN(res, w.RunMaintenance(ctx, MaintenanceMode::kFull, MaintenanceSafety::None()));
    return Ok();
  });
  if (!st) return Fatal(st.error());
  std::printf(
      "maintenance %.1fs: %lld live contents, %llu packs deleted, %llu rewritten, %llu contents dropped\n",
      Since(t0), (long long)res.liveContents, (unsigned long long)res.gc.packsDeleted,
      (unsigned long long)res.gc.packsRewritten, (unsigned long long)res.gc.contentsDropped);
  PrintIndexSize(ctx, *repo);
  return repo->Close(ctx) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if ((a.size() == 4 || a.size() == 5) && a[0] == "gen")
    return Gen(a[1], a[2], std::stoull(a[3]), a.size() == 5 ? std::stoi(a[4]) : 8);
  if (a.size() == 2 && a[0] == "open") return OpenOnly(a[1]);
  if (a.size() == 2 && a[0] == "maintain") return Maintain(a[1]);
  std::fprintf(
      stderr,
      "usage: bench_maintenance gen STORE CONFIG CONTENTS [SNAPSHOTS] | open CONFIG | maintain CONFIG\n");
  return 2;
}
