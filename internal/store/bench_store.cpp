// Throughput of the agent database: events appended per second and session
// look-ups per second, with 1 and with 4 threads, on a real file.
//   bench_store [seconds per measurement, default 2] [directory, default /tmp]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "store/store.h"

using namespace tavik;
using namespace std::chrono_literals;

namespace {

// Runs op on `threads` threads for `secs` seconds; gives operations per second.
template <class Op>
double measure(int threads, double secs, Op op) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> total{0}, failures{0};
  // The extra count is for the calling thread, so the clock starts only once the workers exist and
  // wait at the latch; the cost of creating threads stays out of the result.
  std::latch ready(threads + 1);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      ready.arrive_and_wait();
      int64_t n = 0;
      // Relaxed order is enough because stop carries no other data, and the joins below make the
      // totals visible. n also advances on a failed operation, so failures are part of the rate.
      for (int64_t i = 0; !stop.load(std::memory_order_relaxed); ++i, ++n) {
        if (!op(t, i)) ++failures;
      }
      // Added once per thread, so that the threads do not contend for a shared counter inside the
      // measured loop.
      total += n;
    });
  }
  ready.arrive_and_wait();
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  for (auto& t : ts) t.join();
  // Read after the joins, so the time covers operations still running when stop was set; dividing
  // by secs would give too high a rate.
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failures > 0)
    std::fprintf(stderr, "  %lld operations failed\n", static_cast<long long>(failures.load()));
  return static_cast<double>(total) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 2.0;
  std::filesystem::path dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path();
  // The process ID gives each running benchmark a directory of its own, which the removal at the
  // end relies on.
  dir /= "tavik-bench-store-" + std::to_string(::getpid());
  auto ctx = Context::Background();
  auto opened = store::Open(ctx, dir / "agent.db");
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().Message().c_str());
    return 1;
  }
  auto db = *opened;

  constexpr int kSessions = 1000;
  std::vector<Bytes> hashes;
  for (int i = 0; i < kSessions; ++i) {
    auto d = Sha256(std::to_string(i));
    hashes.emplace_back(d.begin(), d.end());
    if (!db->CreateSession(ctx, hashes.back(), "csrf", 24h)) return 1;
  }

  auto append = [&](int, int64_t i) {
    return db
        ->AppendEvent(ctx, store::Severity::kInfo, "backup", "backup_finished",
                      {{"buddy", "Anna"}, {"newBytes", std::to_string(i)}})
        .has_value();
  };
  // 7 and 1000 share no factor, so a thread visits all 1000 hashes before repeating one. Thread 2
  // at i = 200 reads index 1402 % 1000 = 402.
  auto lookup = [&](int t, int64_t i) {
    return db->SessionByHash(ctx, hashes[(i * 7 + t) % kSessions]).has_value();
  };

  std::printf("store benchmark, %.1f s per measurement, file %s\n", secs, (dir / "agent.db").c_str());
  double a1 = measure(1, secs, append);
  double a4 = measure(4, secs, append);
  double l1 = measure(1, secs, lookup);
  double l4 = measure(4, secs, lookup);
  std::printf("AppendEvent    1 thread : %10.0f /s\n", a1);
  std::printf("AppendEvent    4 threads: %10.0f /s  (%.2fx of 1 thread)\n", a4, a4 / a1);
  std::printf("SessionByHash  1 thread : %10.0f /s\n", l1);
  std::printf("SessionByHash  4 threads: %10.0f /s  (%.2fx of 1 thread)\n", l4, l4 / l1);

  db->Close().IgnoreError();
  db.reset();
  std::error_code ec;
  // Runs after the store is closed and released. With ec given, a failed removal does not throw.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
