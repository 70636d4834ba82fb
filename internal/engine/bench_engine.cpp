// Benchmark driver of backups to a buddy, used by bench.sh: the engine over
// the LAN transport on loopback next to the same library steps on a local
// disk. Each command is one process, so each step's time and peak memory can
// be measured on its own.
//
//   bench_engine host ROOT ADDRFILE          serve a hosted store under ROOT on
//                                            loopback (bound address to ADDRFILE,
//                                            the process ID to ADDRFILE.pid)
//                                            until SIGINT/SIGTERM
//   bench_engine backup ADDR DATA DIR        engine backup of DIR to the host at ADDR
//   bench_engine restore ADDR DATA DIR DEST  restore the newest snapshot of DIR into DEST
//   bench_engine local-backup REPO DIR       the same steps on a filesystem storage
//   bench_engine local-restore REPO DIR DEST
//
// Both devices' keys come from fixed seeds, so the host and the client
// processes know each other. The passphrase is TAVIK_BENCH_PASSWORD
// (default "bench").
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "host/server.h"
#include "repo/fsstorage.h"
#include "repo/repo.h"
#include "transport/transport.h"

namespace fs = std::filesystem;
using namespace tavik;

namespace {

// Runs one command per process: serve a store on loopback, back up or restore through the engine,
// or take the library's steps directly on a local folder. The serving and the connecting side both
// derive the two identities with deviceKey, so only the address has to pass between them, through
// a file. The local commands spell out by hand what the engine does around a backup, so a change
// to the engine's steps or policies has to be repeated here for the figures to stay comparable.
identity::Identity deviceKey(uint8_t n) {
  std::vector<uint8_t> seed(identity::kSeedSize, n);
  // The seed has exactly kSeedSize bytes, so the result is dereferenced without a check.
  return *identity::Identity::FromSeed(seed);
}
const identity::Identity& clientKey() {
  // Built once on first use, which C++ makes thread-safe, and valid until the process ends; the
  // peer callback in serveHost can therefore use it from the serving thread.
  static identity::Identity id = deviceKey(0xA1);
  return id;
}
const identity::Identity& hostKey() {
  static identity::Identity id = deviceKey(0xB2);
  return id;
}

std::string pass() {
  const char* p = std::getenv("TAVIK_BENCH_PASSWORD");
  // Only an unset variable falls back to the default. One that is set but empty stays empty, and
  // the engine answers that with ErrNoPassphrase.
  return p ? p : "bench";
}

// Does not end the process: it prints the message and hands back the exit code, which callers pass
// on with `return fatal(...)`.
int fatal(const Error& e) {
  std::fprintf(stderr, "error: %s\n", e.Message().c_str());
  return 1;
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ---- the buddy ----

int serveHost(const fs::path& root, const fs::path& addrFile) {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Threads inherit the signal mask, so this has to precede the creation of any thread. Otherwise
  // a signal could reach a thread that does not block it and end the process before the counts are
  // printed.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto store = std::make_shared<host::Store>(root);
  const std::string client = clientKey().ID();
  auto handler = host::NewHandler(
      store,
      [client](const Context&, std::string_view peer) -> Result<host::Grant> {
        // The handler judges by device ID, the LAN callback below by public key; both admit just
        // the one client derived from the fixed seed.
        if (peer != client) return Fail("no hosting agreement");
        return host::Grant{int64_t{1} << 40, false};
      },
      nullptr, Logger::Discard());
  auto lan = transport::NewLAN(
      hostKey(),
      [client](const Context&, const identity::PublicKey& k) -> Result<std::string> {
        if (k != clientKey().publicKey) return Fail(transport::ErrUnknownPeer);
        return client;
      },
      Logger::Discard());
  if (!lan) return fatal(lan.error());
  auto addr = (*lan)->Listen(Context::Background(), "127.0.0.1:0");
  if (!addr) return fatal(addr.error());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int64_t> requests{0};
  std::mutex countsMu;
  std::map<std::string, int64_t> byMethod;
  std::atomic<int64_t> rangeBytes{0};
  auto inner = handler->HTTP();
  // The context is copied by name because C++17 lambdas cannot capture a structured binding by
  // reference. The other locals are captured by reference, so they must live until the thread is
  // joined.
  std::thread serving([&, ctx = ctx] {
    auto served = (*lan)->Serve(ctx, [&](http::Request& r, http::ResponseWriter& w) {
      requests++;
      {
        std::lock_guard lk(countsMu);
        // Requests with a "length" parameter are tallied apart, so the summary can show "GET" next
        // to "GET range".
        byMethod[r.Method() + (r.HasQuery("length") ? " range" : "")]++;
      }
      // Adds up the lengths asked for, not the bytes sent.
      if (r.HasQuery("length")) rangeBytes += std::atoll(r.Query("length").c_str());
      inner(r, w);
    });
    if (!served) fatal(served.error());
  });
  // Each temporary stream is flushed and closed at the end of its statement, so the pid file is
  // complete before the address file is created. A script that waits for the address can then read
  // the process ID too.
  std::ofstream(addrFile.string() + ".pid") << ::getpid() << "\n";
  std::ofstream(addrFile) << *addr << "\n";
  int sig = 0;
  sigwait(&sigs, &sig);
  cancel();
  // Joined before byMethod is read without its lock and before the locals the thread refers to are
  // destroyed.
  serving.join();
  std::string counts;
  for (const auto& [m, n] : byMethod) counts += fmt::format(" {} {}", m, n);
  std::fprintf(stderr, "served %lld requests:%s, %.1f MB in ranges\n", (long long)requests.load(),
               counts.c_str(), double(rangeBytes.load()) / 1e6);
  return 0;
}

// ---- the engine over the LAN ----

struct Client {
  // Kept beside the target, whose HTTP client was obtained from this LAN object.
  std::shared_ptr<transport::LAN> lan;
  engine::Target target;
};

Result<Client> connect(const std::string& addr) {
  auto lan = transport::NewLAN(
      clientKey(),
      [](const Context&, const identity::PublicKey&) -> Result<std::string> {
        // This process only dials out, so it recognizes no incoming peer.
        return Fail(transport::ErrUnknownPeer);
      },
      Logger::Discard());
  if (!lan) return Fail(lan.error());
  TAVIK_ASSIGN(auto pc, (*lan)->Client(transport::Peer{hostKey().ID(), hostKey().publicKey, addr}));
  return Client{*lan, engine::Target{hostKey().ID(), pc.client, pc.baseURL, nullptr}};
}

int backup(const std::string& addr, const fs::path& data, const fs::path& dir) {
  auto c = connect(addr);
  if (!c) return fatal(c.error());
  engine::Engine e(
      data, "benchhost", [] { return Result<std::string>(pass()); }, Logger::Discard());
  // The clock starts after connect but before the engine opens the repository, so a first run also
  // counts creating it.
  auto t0 = std::chrono::steady_clock::now();
  auto [res, st] = e.Backup(Context::Background(), c->target, {{fs::absolute(dir).string(), {}}});
  if (!st) return fatal(st.error());
  std::fprintf(stderr, "backup: %lld files, %lld bytes, %lld new bytes at the buddy, %.2fs\n",
               (long long)res.files, (long long)res.bytesTotal, (long long)res.bytesNew, since(t0));
  return 0;
}

int restore(const std::string& addr, const fs::path& data, const fs::path& dir, const fs::path& dest) {
  auto c = connect(addr);
  if (!c) return fatal(c.error());
  engine::Engine e(
      data, "benchhost", [] { return Result<std::string>(pass()); }, Logger::Discard());
  Context ctx = Context::Background();
  auto snaps = e.Snapshots(ctx, c->target);
  if (!snaps) return fatal(snaps.error());
  // Sources are compared as text, so DIR has to take the form stored at backup: "../data" given in
  // /srv/x becomes "/srv/data".
  std::string src = fs::absolute(dir).lexically_normal().string();
  for (const auto& s : *snaps) {  // newest first
    if (s.source != src) continue;
    // The empty path selects the whole snapshot, which the engine places in DEST under the source
    // folder's own name.
    auto r = e.Restore(ctx, c->target, s.id, "", fs::absolute(dest), true);
    if (!r) return fatal(r.error());
    std::fprintf(stderr, "restored %lld files, %lld bytes to %s\n", (long long)r->files, (long long)r->bytes,
                 r->target.c_str());
    return 0;
  }
  return fatal(Error("no snapshot of " + src));
}

// ---- the same steps on a local disk ----

const repo::ClientOptions kLocalClient{"benchhost", "tavik", "Tavik"};

Result<std::shared_ptr<repo::Repository>> openLocal(const Context& ctx, const fs::path& dir) {
  fs::path config = dir / "repository.config";
  // REPO holds the configuration, the store and the cache side by side. Later runs find the
  // configuration and go straight to opening.
  if (!fs::exists(config)) {
    TAVIK_ASSIGN(auto st, repo::NewFilesystemStorage({dir / "store", true}));
    TAVIK_TRY(repo::CreateRepository(ctx, *st, pass()));
    TAVIK_TRY(repo::Connect(ctx, *st, config, pass(), {kLocalClient, dir / "cache"}));
    TAVIK_ASSIGN(auto r, repo::Open(ctx, config, pass()));
    TAVIK_TRY(r->WriteSession(ctx, {"init", false}, [&](repo::RepositoryWriter& w) -> Status {
      repo::Policy p = repo::Policy::Defaults();
      // The same counts as the engine's globalPolicy, given by position: 10 latest, 0 hourly, 7
      // daily, 4 weekly, 12 monthly, 0 annual.
      p.retention = {10, 0, 7, 4, 12, 0};
      TAVIK_TRY(w.SetGlobalPolicy(ctx, p));
      repo::MaintenanceParams mp;
      // Has to match the user and host names in kLocalClient, in the "user@host" form that the
      // engine builds from its client options.
      mp.owner = "tavik@benchhost";
      return w.SetMaintenanceParams(ctx, mp);
    }));
    return r;
  }
  return repo::Open(ctx, config, pass());
}

int localBackup(const fs::path& repoDir, const fs::path& dir) {
  Context ctx = Context::Background();
  // Started before the repository is opened and read after it is closed, so opening, maintenance
  // and closing are all part of the time.
  auto t0 = std::chrono::steady_clock::now();
  auto r = openLocal(ctx, repoDir);
  if (!r) return fatal(r.error());
  repo::SourceInfo src{"benchhost", "tavik", fs::absolute(dir).lexically_normal().string()};
  // Lives outside the session's callback, which fills it, because its totals are printed at the
  // end.
  repo::SnapshotManifest m;
  Status st = (*r)->WriteSession(ctx, {"backup"}, [&](repo::RepositoryWriter& w) -> Status {
    repo::Policy own;
    own.ignoreRules = std::vector<std::string>{};
    own.volumeShadowCopy = "when-available";
    TAVIK_TRY(w.SetSourcePolicy(ctx, src, own));
    TAVIK_ASSIGN(auto policy, (*r)->EffectivePolicy(ctx, src));
    TAVIK_ASSIGN(auto all, (*r)->ListSnapshots(ctx, src));
    repo::UploadOptions uo;
    uo.checkpointInterval = std::chrono::seconds(600);
    TAVIK_ASSIGN(m, w.Upload(ctx, src.path, src, policy, repo::PreviousSnapshots(all), uo));
    TAVIK_TRY(w.SaveSnapshot(ctx, m));
    TAVIK_TRY(w.ApplyRetention(ctx, src));
    return Ok();
  });
  if (!st) return fatal(st.error());
  // A maintenance failure ends the run here, whereas the engine only logs it.
  st = (*r)->DirectWriteSession(ctx, {"maintenance"}, [&](repo::RepositoryWriter& w) -> Status {
    TAVIK_TRY(w.RunMaintenance(ctx, repo::MaintenanceMode::kAuto));
    return Ok();
  });
  if (!st) return fatal(st.error());
  if (auto c = (*r)->Close(ctx); !c) return fatal(c.error());
  std::fprintf(stderr, "local backup: %lld files, %lld bytes, %.2fs\n", (long long)m.stats.totalFileCount,
               (long long)m.stats.totalFileSize, since(t0));
  return 0;
}

int localRestore(const fs::path& repoDir, const fs::path& dir, const fs::path& dest) {
  Context ctx = Context::Background();
  auto r = openLocal(ctx, repoDir);
  if (!r) return fatal(r.error());
  repo::SourceInfo src{"benchhost", "tavik", fs::absolute(dir).lexically_normal().string()};
  auto snaps = (*r)->ListSnapshots(ctx, src);
  if (!snaps) return fatal(snaps.error());
  if (snaps->empty()) return fatal(Error("no snapshot"));
  repo::RestoreOutputOptions out;
  out.overwriteFiles = true;
  repo::RestoreOptions ro{.parallel = 4, .incremental = false};
  // Mirrors the engine's layout: restoring /srv/data into /tmp/out writes to /tmp/out/data.
  fs::path target = fs::absolute(dest) / fs::path(src.path).filename();
  auto rs = (*r)->Restore(ctx, snaps->back().root, target, out, ro);
  if (!rs) return fatal(rs.error());
  std::fprintf(stderr, "restored %lld files, %lld bytes\n", (long long)rs->restoredFiles,
               (long long)rs->restoredBytes);
  return (*r)->Close(ctx) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The counts below include the command word, so "host ROOT ADDRFILE" is three. A known command
  // with the wrong number of arguments falls through to the usage text and exit code 2, while a
  // failed run gives 1.
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "host") return serveHost(a[1], a[2]);
  if (a.size() == 4 && a[0] == "backup") return backup(a[1], a[2], a[3]);
  if (a.size() == 5 && a[0] == "restore") return restore(a[1], a[2], a[3], a[4]);
  if (a.size() == 3 && a[0] == "local-backup") return localBackup(a[1], a[2]);
  if (a.size() == 4 && a[0] == "local-restore") return localRestore(a[1], a[2], a[3]);
  std::fprintf(
      stderr,
      "usage: bench_engine host ROOT ADDRFILE | backup ADDR DATA DIR | restore ADDR DATA DIR DEST |\n"
      "       local-backup REPO DIR | local-restore REPO DIR DEST\n");
  return 2;
}
