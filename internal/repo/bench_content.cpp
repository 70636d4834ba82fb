// Content layer throughput on the filesystem storage: Write (+ Flush) with N
// threads on random and compressible data, then Read with N threads and
// ReadMany from one thread, each on a fresh open (cold process cache, warm page
// cache).
//
//   bench_content [--dir /tmp/x] [--mib 1024] [--chunk-kib 1024] [--threads 1,2,4,8] [--sync]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "repo/content.h"
#include "repo/fsstorage.h"

using namespace tavik;
using namespace tavik::repo;
namespace fs = std::filesystem;

namespace {

double seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// Deterministic chunk i of a data set (random or text-like).
void makeChunk(Bytes& b, size_t size, uint64_t seed, bool compressible) {
  b.resize(size);
  std::mt19937_64 rng(seed);
  if (!compressible) {
    for (size_t i = 0; i + 8 <= size; i += 8) {
      uint64_t v = rng();
      std::memcpy(b.data() + i, &v, 8);
    }
    return;
  }
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "backup ", "folder\n", "12345 ", "tavik "};
  size_t i = 0;
  while (i < size) {
    const char* w = words[rng() % 8];
    size_t n = std::min(std::strlen(w), size - i);
    std::memcpy(b.data() + i, w, n);
    i += n;
  }
}

std::vector<int> parseList(const std::string& s) {
  std::vector<int> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t c = s.find(',', pos);
    out.push_back(std::stoi(s.substr(pos, c - pos)));
    if (c == std::string::npos) break;
    pos = c + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = fs::temp_directory_path() / "tavik-bench-content";
  size_t mib = 1024, chunkKiB = 1024;
  std::vector<int> threads = {1, 2, 4, 8};
  bool sync = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--dir") base = next();
    else if (a == "--mib") mib = std::stoul(next());
    else if (a == "--chunk-kib") chunkKiB = std::stoul(next());
    else if (a == "--threads") threads = parseList(next());
    else if (a == "--sync") sync = true;
    else {
      std::fprintf(stderr, "usage: %s [--dir D] [--mib N] [--chunk-kib N] [--threads 1,2,4] [--sync]\n", argv[0]);
      return 2;
    }
  }
  Context ctx = Context::Background();
  size_t chunk = chunkKiB << 10;
  size_t count = (mib << 20) / chunk;
  std::printf("content layer: %zu MiB in %zu chunks of %zu KiB, storage %s (sync %s), %u cores\n", mib, count,
              chunkKiB, base.c_str(), sync ? "on" : "off", std::thread::hardware_concurrency());
  std::printf("%-13s %7s %12s %12s %12s %14s\n", "data", "threads", "write MB/s", "read MB/s", "readmany MB/s",
              "stored/input");
  for (bool compressible : {false, true}) {
    for (int t : threads) {
      fs::remove_all(base);
      auto storage = NewFilesystemStorage({base / "repo", sync});
      if (!storage) {
        std::fprintf(stderr, "%s\n", storage.error().Message().c_str());
        return 1;
      }
      FormatOptions fo;
      auto format = CreateFormat(ctx, **storage, "bench", fo);
      if (!format) {
        std::fprintf(stderr, "%s\n", format.error().Message().c_str());
        return 1;
      }
      ContentOptions co;
      co.cacheDir = base / "cache";
      co.uploadParallelism = std::max(2, t);
      std::vector<ContentID> ids(count);
      double writeSecs;
      uint64_t stored;
      {
        auto cm = *ContentManager::Open(ctx, *storage, *format, co);
        auto t0 = std::chrono::steady_clock::now();
        std::atomic<size_t> next{0};
        std::vector<std::thread> ws;
        for (int w = 0; w < t; w++) {
          ws.emplace_back([&] {
            Bytes b;
            for (size_t i; (i = next++) < count;) {
              makeChunk(b, chunk, i * 7919 + (compressible ? 1 : 0), compressible);
              auto id = cm->Write(ctx, b, ContentKind::kData);
              if (!id) {
                std::fprintf(stderr, "write: %s\n", id.error().Message().c_str());
                std::exit(1);
              }
              ids[i] = *id;
            }
          });
        }
        for (auto& w : ws) w.join();
        if (auto st = cm->Flush(ctx); !st) {
          std::fprintf(stderr, "flush: %s\n", st.error().Message().c_str());
          return 1;
        }
        writeSecs = seconds(t0);
        stored = cm->Stats().bytesUploaded;
      }
      // Chunk generation is part of the write loop; measure it alone to subtract.
      auto g0 = std::chrono::steady_clock::now();
      {
        std::atomic<size_t> next{0};
        std::vector<std::thread> ws;
        for (int w = 0; w < t; w++) {
          ws.emplace_back([&] {
            Bytes b;
            for (size_t i; (i = next++) < count;) makeChunk(b, chunk, i * 7919 + (compressible ? 1 : 0), compressible);
          });
        }
        for (auto& w : ws) w.join();
      }
      double genSecs = seconds(g0);
      double readSecs, manySecs;
      {
        auto cm = *ContentManager::Open(ctx, *storage, *format, co);
        auto t0 = std::chrono::steady_clock::now();
        std::atomic<size_t> next{0};
        std::vector<std::thread> rs;
        for (int w = 0; w < t; w++) {
          rs.emplace_back([&] {
            for (size_t i; (i = next++) < count;) {
              auto r = cm->Read(ctx, ids[i]);
              if (!r || r->size() != chunk) {
                std::fprintf(stderr, "read failed\n");
                std::exit(1);
              }
            }
          });
        }
        for (auto& r : rs) r.join();
        readSecs = seconds(t0);
        t0 = std::chrono::steady_clock::now();
        size_t n = 0;
        auto st = cm->ReadMany(ctx, ids, [&](const ContentID&, Result<Bytes> r) -> Status {
          if (!r) return tavik::Fail(r.error());
          n++;
          return Ok();
        });
        if (!st || n != count) {
          std::fprintf(stderr, "readmany failed\n");
          return 1;
        }
        manySecs = seconds(t0);
      }
      double mb = static_cast<double>(count * chunk) / 1e6;
      std::printf("%-13s %7d %12.0f %12.0f %12.0f %14.3f\n", compressible ? "compressible" : "random", t,
                  mb / std::max(1e-9, writeSecs - genSecs), mb / readSecs, mb / manySecs,
                  static_cast<double>(stored) / static_cast<double>(count * chunk));
      std::fflush(stdout);
    }
  }
  fs::remove_all(base);
  return 0;
}
