// Benchmarks of the local API, each comparing figures measured in the same
// run (the machine is shared):
//
//   bench_api status [seconds]   requests/s of GET /api/v1/status, 8 keep-alive
//                                clients (wrk -t4 -c8), next to GET /api/v1/health
//   bench_api stream [events]    latency from recording an event to a stream
//                                reader receiving its frame (median, p90, p99)
//
// A whole agent (database, engine, LAN transport) stands behind the API, with
// one buddy and one source, so the status does its real work.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <thread>

#include "api/api.h"
#include "core/agent.h"
#include "core/testutil.h"
#include "http/http.h"

using namespace tavik;
using namespace std::chrono_literals;

namespace {

// Runs the API server on its own thread for as long as the object lives. The destructor body
// closes and joins it first, then the members go in reverse order of declaration, so the devices
// declared on top outlast the server and the API that use them.
struct Setup {
  core::testing::Device device{"bench"};
  core::testing::Device buddy{"buddy"};
  std::shared_ptr<api::Server> api;
  std::unique_ptr<http::Server> server;
  std::thread serving;
  std::string addr, cookie;

  Setup() {
    auto ctx = Context::Background();
    // Port 0 lets the system pick a free port. Addr() gives the one chosen, which the API's
    // configuration and the clients' URLs both need.
    auto ln = http::Listen("127.0.0.1:0");
    addr = ln->Addr();
    if (!device.agent->AddBuddy(ctx, device.BuddyRequest(buddy))) std::abort();
    if (!device.db->ReplaceSources(ctx, {{.path = "/srv/data"}})) std::abort();
    api = *api::New({.store = device.db,
                     .events = device.events,
                     .health = config::Default().health,
                     .listen = addr,
                     .log = Logger::Discard(),
                     .version = "v0.9.0",
                     .agent = device.agent});
    server = std::make_unique<http::Server>(
        api->Handler(),
        http::ServerOptions{
            .readHeaderTimeout = 10s, .readTimeout = 30s, .writeTimeout = 60s, .idleTimeout = 120s});
    server->RegisterOnShutdown([a = api] { a->EndStreams(); });
    // The listener moves into a shared_ptr because captures are const inside a lambda that is not
    // mutable: the pointer stays const while the listener behind it can still be moved into Serve.
    serving = std::thread([this, l = std::make_shared<http::Listener>(std::move(*ln))] {
      (void)server->Serve(Context::Background(), std::move(*l));
    });
    // The session goes straight into the store, so no login is needed. The store gets the hash of
    // the cookie, while the clients send the cookie itself.
    cookie = std::string(43, 'b');
    if (!device.db->CreateSession(ctx, Sha256(cookie), "csrf", 24h)) std::abort();
  }
  ~Setup() {
    // Close has to come before join, as the thread ends when Serve returns.
    server->Close();
    serving.join();
  }
};

// Returns the requests per second wrk reports, or 0 when it cannot be started or prints no such
// figure.
double wrk(const Setup& s, const std::string& path, int seconds) {
  std::string cmd = fmt::format("wrk -t4 -c8 -d{}s -H 'Cookie: tavik_session={}' http://{}{} 2>&1", seconds,
                                s.cookie, s.addr, path);
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return 0;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  ::pclose(f);
  std::cout << out;
  size_t at = out.find("Requests/sec:");
  if (out.find("Non-2xx") != std::string::npos) std::cout << "(some answers were not 2xx)\n";
  // The label is 13 characters long, and stod skips the blanks after it and stops at the line's
  // end: "Requests/sec:  5000.25" gives 5000.25.
  return at == std::string::npos ? 0 : std::stod(out.substr(at + 13));
}

int status(int seconds) {
  if (std::system("command -v wrk >/dev/null") != 0) {
    std::cerr << "wrk is missing (apt-get install wrk)\n";
    return 1;
  }
  Setup s;
  std::cout << "== GET /api/v1/status (signed in, an agent with a buddy and a source)\n";
  double st = wrk(s, "/api/v1/status", seconds);
  std::cout << "== GET /api/v1/health (no session, no database)\n";
  double h = wrk(s, "/api/v1/health", seconds);
  // With 5000 req/s for status and 20000 for health the ratio is 0.25. A health figure of 0 prints
  // 0 instead of dividing by it.
  std::cout << fmt::format("status {:.0f} req/s, health {:.0f} req/s, ratio {:.2f}\n", st, h,
                           h > 0 ? st / h : 0);
  return 0;
}

int stream(int events) {
  Setup s;
  http::Client client;
  http::ClientRequest req{.url = "http://" + s.addr + "/api/v1/events"};
  req.header.Set("Accept", "text/event-stream");
  req.header.Set("Cookie", "tavik_session=" + s.cookie);
  auto resp = client.Do(Context::Background(), std::move(req));
  if (!resp || resp->status != 200) {
    std::cerr << "no stream\n";
    return 1;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::steady_clock::time_point> received;
  // Splits the stream into frames and stamps the arrival of those that carry an event. It ends
  // when a read fails or returns 0 bytes.
  std::thread reader([&] {
    std::string pending;
    uint8_t buf[8192];
    for (;;) {
      auto n = resp->Read(buf);
      if (!n || *n == 0) return;
      pending.append(reinterpret_cast<char*>(buf), *n);
      // A blank line ends a frame. One read may bring several frames or part of one, so the
      // unfinished rest stays in pending for the next read.
      for (size_t at; (at = pending.find("\n\n")) != std::string::npos;) {
        // Frames that do not start with an ID are dropped without being counted.
        bool event = pending.compare(0, 4, "id: ") == 0;
        pending.erase(0, at + 2);
        if (event) {
          std::lock_guard lock(mu);
          received.push_back(std::chrono::steady_clock::now());
          cv.notify_all();
        }
      }
    }
  });
  std::vector<double> ms;
  for (int i = 0; i < events; ++i) {
    // Taken before recording, so the latency includes the database write.
    auto t0 = std::chrono::steady_clock::now();
    (void)s.device.events->RecordWith(Context::Background(), store::Severity::kInfo, "backup",
                                      "backup_progress", {{"i", std::to_string(i)}});
    std::unique_lock lock(mu);
    // Events go one at a time, and the wait ends at exactly i + 1 arrivals, so received.back() is
    // the stamp of event i.
    if (!cv.wait_for(lock, 5s, [&] { return received.size() == size_t(i + 1); })) {
      std::cerr << "event " << i << " did not arrive\n";
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(received.back() - t0).count());
    lock.unlock();
    std::this_thread::sleep_for(2ms);
  }
  // Closing the server ends the stream and with it the reader's loop; the join must come before
  // the locals the reader refers to go away.
  s.server->Close();
  reader.join();
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  auto pct = [&](double p) {
    // Of 1000 samples the median is sorted[500] and p90 is sorted[900]. The min keeps the index
    // inside the vector.
    return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, size_t(p * sorted.size()))];
  };
  // Recording alone (the database write), measured the same way, for the ratio.
  std::vector<double> rec;
  // Writes to the store directly, past the event recorder, and at most 200 times: 1000 events
  // still mean 200 writes here.
  for (int i = 0; i < std::min(events, 200); ++i) {
    auto t0 = std::chrono::steady_clock::now();
    (void)s.device.db->AppendEvent(Context::Background(), store::Severity::kInfo, "backup", "x");
    rec.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(rec.begin(), rec.end());
  std::cout << fmt::format(
      "{} events: record -> stream frame median {:.3f} ms, p90 {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms "
      "(goal: median under 5 ms); the database write alone: median {:.3f} ms\n",
      sorted.size(), pct(0.5), pct(0.9), pct(0.99), sorted.empty() ? 0 : sorted.back(), rec[rec.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  // The duration holds for each of the two wrk runs, so the default of 10 measures for about 20
  // seconds.
  if (what == "status") return status(argc > 2 ? std::atoi(argv[2]) : 10);
  if (what == "stream") return stream(argc > 2 ? std::atoi(argv[2]) : 1000);
  std::cerr << "usage: bench_api status [seconds] | stream [events]\n";
  return 2;
}
