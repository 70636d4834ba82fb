// Signed requests per second the coordinator serves: 64 devices (one client
// and connection each) send hellos, then status reports, as fast as the
// answers come, against SQLite and against a throw-away PostgreSQL server.
//
//   build/cmd/tavik-coordinator/bench_coordinator [--seconds 5] [--devices 64] [--db sqlite|postgres|both]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/testutil.h"
#include "coordclient/coordclient.h"
#include "coorddb/pgtest.h"
#include "coordserver/coordserver.h"

using namespace tavik;
using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

namespace {

struct Figures {
  int64_t ok = 0, failed = 0;
  double seconds = 0;
  std::vector<double> micros;
};

double Pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, size_t(p * double(v.size())));
  std::nth_element(v.begin(), v.begin() + long(i), v.end());
  return v[i];
}

void Print(const char* db, const char* op, int devices, Figures f) {
  std::printf("%-9s %-7s %7d %9lld %9.0f %8.2f %8.2f %8.2f %8.2f %6lld\n", db, op, devices, (long long)f.ok,
              double(f.ok) / f.seconds, Pct(f.micros, 0.50) / 1000, Pct(f.micros, 0.90) / 1000,
              Pct(f.micros, 0.99) / 1000, Pct(f.micros, 0.9999999) / 1000, (long long)f.failed);
  std::fflush(stdout);
}

coordclient::StatusReport Report(int i) {
  coordclient::StatusReport r{.health = "green",
                              .reasons = {},
                              .lastBackupAt = std::chrono::system_clock::now(),
                              .backedUpBytes = int64_t(i) << 30,
                              .hostedBytes = 5LL << 30,
                              .sources = 3,
                              .buddies = 2};
  r.storage = coordclient::Storage{
      .location = "/srv/tavik",
      .candidates = {"/srv/tavik", "/mnt/disk"},
      .freeBytes = 900LL << 30,
      .usableBytes = 800LL << 30,
      .buddies = {{"b1", "anna-pc", 100LL << 30, 20LL << 30}, {"b2", "bert-pc", 200LL << 30, 90LL << 30}}};
  return r;
}

template <class F>
Figures Drive(std::vector<std::shared_ptr<coordclient::Client>>& clients, std::chrono::seconds d, F&& op) {
  std::atomic<bool> stop{false};
  std::vector<Figures> per(clients.size());
  std::vector<std::thread> ts;
  auto start = Clk::now();
  for (size_t i = 0; i < clients.size(); ++i) {
    ts.emplace_back([&, i] {
      Figures& f = per[i];
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clk::now();
        Status st = op(*clients[i], int(i));
        f.micros.push_back(std::chrono::duration<double, std::micro>(Clk::now() - t0).count());
        st ? ++f.ok : ++f.failed;
      }
    });
  }
  std::this_thread::sleep_for(d);
  stop = true;
  for (auto& t : ts) t.join();
  Figures all;
  all.seconds = std::chrono::duration<double>(Clk::now() - start).count();
  for (auto& f : per) {
    all.ok += f.ok;
    all.failed += f.failed;
    all.micros.insert(all.micros.end(), f.micros.begin(), f.micros.end());
  }
  return all;
}

int RunOne(const std::string& driver, int devices, std::chrono::seconds d) {
  testutil::TempDir tmp;
  std::unique_ptr<coorddb::testing::PostgresServer> pg;
  coordserver::Config cfg;
  cfg.listen = "127.0.0.1:0";
  cfg.dataDir = tmp.path().string();
  cfg.dbDriver = driver;
  if (driver == "postgres") {
    auto s = coorddb::testing::PostgresServer::Start();
    if (!s) {
      std::printf("%-9s skipped: %s\n", driver.c_str(), s.error().Message().c_str());
      return 0;
    }
    pg = std::move(*s);
    auto info = pg->CreateDatabase("bench");
    if (!info) {
      std::printf("postgres: %s\n", info.error().Message().c_str());
      return 1;
    }
    cfg.dbSource = *info;
  }
  auto svc = coordserver::Service::New(Context::Background(), cfg);
  if (!svc) {
    std::printf("%s: %s\n", driver.c_str(), svc.error().Message().c_str());
    return 1;
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread run([&, ctx = ctx] { (*svc)->Run(ctx).IgnoreError(); });
  while ((*svc)->Addr().empty()) std::this_thread::sleep_for(5ms);
  std::string url = "http://" + (*svc)->Addr();

  std::vector<std::shared_ptr<coordclient::Client>> clients;
  for (int i = 0; i < devices; ++i)
    clients.push_back(*coordclient::Client::New(url, *identity::Identity::Generate()));
  auto bg = Context::Background();
  // Each device says hello once so the status reports find it.
  for (int i = 0; i < devices; ++i) clients[i]->Hello(bg, {.name = "warm-up"}).IgnoreError();

  Print(driver.c_str(), "hello", devices, Drive(clients, d, [&](coordclient::Client& c, int i) -> Status {
          auto r = c.Hello(bg, {.name = "device-" + std::to_string(i),
                                .platform = "linux",
                                .version = "v0.9.0",
                                .peerId = "12D3KooW" + std::to_string(i),
                                .addresses = {"/ip4/192.0.2.1/udp/7422/quic-v1", "/ip4/192.0.2.1/tcp/7422"}});
          if (!r) return Fail(r.error());
          return Ok();
        }));
  std::vector<coordclient::StatusReport> reports;
  for (int i = 0; i < devices; ++i) reports.push_back(Report(i));
  Print(driver.c_str(), "status", devices, Drive(clients, d, [&](coordclient::Client& c, int i) {
          return c.ReportStatus(bg, reports[size_t(i)]);
        }));
  cancel();
  run.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5, devices = 64;
  std::string db = "both";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--devices")) devices = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--db")) db = argv[i + 1];
  }
  std::printf("%-9s %-7s %7s %9s %9s %8s %8s %8s %8s %6s\n", "db", "request", "devices", "answered", "per s",
              "p50 ms", "p90 ms", "p99 ms", "max ms", "failed");
  int rc = 0;
  if (db == "sqlite" || db == "both") rc |= RunOne("sqlite", devices, std::chrono::seconds(seconds));
  if (db == "postgres" || db == "both") rc |= RunOne("postgres", devices, std::chrono::seconds(seconds));
  return rc;
}
