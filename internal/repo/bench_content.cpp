// Content layer throughput on the filesystem storage: Write (+ Flush) with N
// threads on random and compressible data, then Read with N threads and
// ReadMany from one thread, each on a fresh open (cold process cache, warm page
// cache).
//
//   bench_content [--dir /tmp/x] [--mib 1024] [--chunk-kib 1024] [--threads 1,2,4,8] [--sync]
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// Peak and current resident memory in MiB (from /proc/self/status).
std::pair<long, long> memoryMiB() {
  // Both figures stay 0 when the file can't be opened.
  FILE* f = std::fopen("/proc/self/status", "r");
  long hwm = 0, rss = 0;
  char line[256];
  while (f && std::fgets(line, sizeof line, f)) {
    // A line that doesn't match leaves the variable as it was, so every line can be tried against
    // both patterns. The kernel's kB are units of 1024 bytes, hence the division by 1024 below.
    std::sscanf(line, "VmHWM: %ld kB", &hwm);
    std::sscanf(line, "VmRSS: %ld kB", &rss);
  }
  if (f) std::fclose(f);
  return {hwm / 1024, rss / 1024};
}

double seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// A deterministic data set, made before the clock starts: random bytes
// (xorshift) or text-like bytes (words from a small table).
Bytes makeData(size_t size, bool compressible) {
  Bytes b(size);
  // The seed must not be zero: xorshift would then return zero forever. Fixed seeds give every
  // thread count the same input.
  uint64_t x = compressible ? 0x9E3779B97F4A7C15ull : 0xD1B54A32D192ED03ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  if (!compressible) {
    // Fills whole 8-byte words only. The caller's size is a multiple of 1024, so no tail is left
    // over here.
    for (size_t i = 0; i + 8 <= size; i += 8) {
      uint64_t v = next();
      std::memcpy(b.data() + i, &v, 8);
    }
    return b;
  }
  static const std::string_view words[] = {"alpha ",  "beta ",    "gamma ", "delta ",
                                           "backup ", "folder\n", "12345 ", "tavik "};
  size_t i = 0;
  while (i < size) {
    // The modulus must match the number of entries in the table.
    std::string_view w = words[next() % 8];
    // Cuts the last word short so that the copy ends exactly at size.
    size_t n = std::min(w.size(), size - i);
    std::memcpy(b.data() + i, w.data(), n);
    i += n;
  }
  return b;
}

// "1,2,4" gives {1, 2, 4}. For the last item c is npos, and substr clamps the huge count to the
// end of the string. An empty string gives an empty list, so no row is measured; an empty item, as
// in "1,,2", makes stoi throw.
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
    // Advances i past the value, so the loop doesn't take it for an option. A missing value
    // becomes an empty string.
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--dir")
      base = next();
    else if (a == "--mib")
      mib = std::stoul(next());
    else if (a == "--chunk-kib")
      chunkKiB = std::stoul(next());
    else if (a == "--threads")
      threads = parseList(next());
    else if (a == "--sync")
      sync = true;
    else {
      std::fprintf(stderr, "usage: %s [--dir D] [--mib N] [--chunk-kib N] [--threads 1,2,4] [--sync]\n",
                   argv[0]);
      return 2;
    }
  }
  Context ctx = Context::Background();
  size_t chunk = chunkKiB << 10;
  // Rounds down to whole chunks: 1 MiB in 300 KiB chunks is 3 chunks, 921,600 bytes. The rates and
  // the ratio below use count * chunk, not the requested size.
  size_t count = (mib << 20) / chunk;
  std::printf("content layer: %zu MiB in %zu chunks of %zu KiB, storage %s (sync %s), %u cores\n", mib, count,
              chunkKiB, base.c_str(), sync ? "on" : "off", std::thread::hardware_concurrency());
  std::printf("%-13s %7s %12s %12s %12s %14s\n", "data", "threads", "write MB/s", "read MB/s",
              "readmany MB/s", "stored/input");
  for (bool compressible : {false, true}) {
    for (int t : threads) {
      // Deletes everything under the --dir folder, so each row starts with an empty repository and
      // cache. The same happens once more at the end.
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
      // One writer thread still gets two parallel uploads; 8 threads get 8.
      co.uploadParallelism = std::max(2, t);
      // Sized in advance so that each thread can store into its own elements without a lock.
      std::vector<ContentID> ids(count);
      Bytes all = makeData(count * chunk, compressible);
      double writeSecs;
      uint64_t stored;
      {
        auto cm = *ContentManager::Open(ctx, *storage, *format, co);
        auto t0 = std::chrono::steady_clock::now();
        std::atomic<size_t> next{0};
        std::vector<std::thread> ws;
        for (int w = 0; w < t; w++) {
          ws.emplace_back([&] {
            // The shared counter hands each index to exactly one thread, and faster threads take
            // more. A thread stops at the first value that reaches count.
            for (size_t i; (i = next++) < count;) {
              auto id =
                  cm->Write(ctx, std::span<const uint8_t>(all).subspan(i * chunk, chunk), ContentKind::kData);
              if (!id) {
                std::fprintf(stderr, "write: %s\n", id.error().Message().c_str());
                std::exit(1);
              }
              ids[i] = *id;
            }
          });
        }
        // Flush must wait for all writers, and it belongs to the measured time because writes may
        // still be pending until then.
        for (auto& w : ws) w.join();
        if (auto st = cm->Flush(ctx); !st) {
          std::fprintf(stderr, "flush: %s\n", st.error().Message().c_str());
          return 1;
        }
        writeSecs = seconds(t0);
        // Comes after the clock was read, so it doesn't affect the result. The peak covers the
        // whole process, including the input buffer and earlier rows.
        if (std::getenv("BENCH_MEM"))
          std::fprintf(stderr, "after write: peak %ld MiB, now %ld MiB\n", memoryMiB().first,
                       memoryMiB().second);
        stored = cm->Stats().bytesUploaded;
      }
      double readSecs, manySecs;
      {
        // A new manager with the same options, including the cache folder that the write phase
        // used.
        auto cm = *ContentManager::Open(ctx, *storage, *format, co);
        auto t0 = std::chrono::steady_clock::now();
        std::atomic<size_t> next{0};
        std::vector<std::thread> rs;
        for (int w = 0; w < t; w++) {
          rs.emplace_back([&] {
            for (size_t i; (i = next++) < count;) {
              auto r = cm->Read(ctx, ids[i]);
              // Checks the length only; the bytes are not compared with the input.
              if (!r || r->size() != chunk) {
                std::fprintf(stderr, "read failed\n");
                std::exit(1);
              }
            }
          });
        }
        for (auto& r : rs) r.join();
        readSecs = seconds(t0);
        // ReadMany runs on the manager that the Read threads have just used, not on another fresh
        // open.
        t0 = std::chrono::steady_clock::now();
        std::atomic<size_t> n{0};  // the callback runs on several threads
        auto st = cm->ReadMany(ctx, ids, [&](const ContentID&, Result<Bytes> r) -> Status {
          if (!r) return tavik::Fail(r.error());
          n++;
          return Ok();
        });
        // The count also catches a call that succeeds without delivering every content.
        if (!st || n != count) {
          std::fprintf(stderr, "readmany failed: %s (%zu of %zu)\n", st ? "" : st.error().Message().c_str(),
                       n.load(), count);
          return 1;
        }
        manySecs = seconds(t0);
      }
      // Decimal megabytes: 1024 MiB count as about 1073.7 MB.
      double mb = static_cast<double>(count * chunk) / 1e6;
      std::printf("%-13s %7d %12.0f %12.0f %12.0f %14.3f\n", compressible ? "compressible" : "random", t,
                  mb / writeSecs, mb / readSecs, mb / manySecs,
                  static_cast<double>(stored) / static_cast<double>(count * chunk));
      // Shows each row at once even when the output goes to a pipe or file.
      std::fflush(stdout);
    }
  }
  fs::remove_all(base);
  return 0;
}
