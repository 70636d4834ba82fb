// Benchmarks of the shared folder engine (not a test):
//
//   bench_share scan [--files 100000] [--dir DIR]
//       first scan of a folder of small files, then an unchanged rescan in
//       the same process and one with a new Folder (index read from disk).
//   bench_share pull [--files 10000] [--mib 1024] [--dir DIR] [--rounds 2] [--flush on|off|both]
//                    [--devices 2|3]
//       a pull of a whole folder from a member over the LAN transport on
//       loopback (TLS 1.3), next to `rsync -a` of the same folder between two
//       local folders, alternating, best of the rounds; prints the ratio (and
//       that of the same pull inside one process, without the network).
//       Each round also times rsync with a sync after it (the copy on
//       stable storage, as a pull leaves it). --flush off
//       leaves out bringing the received files to stable storage before
//       the index is written (each file's write-back and the final sync); both measures either way in each
//       round, to show what the flush costs. Each round also times writing
//       the same bytes to one file and fdatasync: the least a pull that
//       leaves its files on stable storage needs on this disk. --devices 3: a group of three, the fresh
//       member's run going on to a second member that holds the same folder.
//
// DIR (default /var/tmp) must hold the data: about twice --mib plus the copies.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "share/folder.h"
#include "share/lan_test_util.h"

using namespace tavik;
using namespace tavik::share;
namespace fs = std::filesystem;
using Mono = std::chrono::steady_clock;

namespace {

const std::string kShare = "0123456789abcdef0123456789abcdef";

double Seconds(Mono::time_point since) { return std::chrono::duration<double>(Mono::now() - since).count(); }

void Die(const std::string& what) {
  std::fprintf(stderr, "bench_share: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}
void Must(Status s, const char* what) {
  if (!s) Die(std::string(what) + ": " + s.error().Message());
}

// Writes `files` files of `size` bytes below dir (100 per folder).
void MakeFiles(const fs::path& dir, int files, size_t size) {
  std::mt19937_64 rng(42);
  std::string buf(size, '\0');
  for (int i = 0; i < files; i++) {
    fs::path p = dir / fmt::format("d{:03}", i / 100) / fmt::format("f{:05}.bin", i);
    if (i % 100 == 0) fs::create_directories(p.parent_path());
    for (size_t k = 0; k < size; k += 8) {
      uint64_t v = rng();
      std::memcpy(buf.data() + k, &v, std::min<size_t>(8, size - k));
    }
    std::ofstream(p, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(size));
  }
}

int Scan(const fs::path& base, int files) {
  fs::path root = base / "tavik-bench-scan";
  fs::remove_all(root);
  fs::path dir = root / "folder", state = root / "state";
  std::printf("creating %d files of 1 KiB in %s\n", files, dir.c_str());
  MakeFiles(dir, files, 1024);
  Must(Init(kShare, dir), "init");
  auto ctx = Context::Background();
  Folder f(kShare, dir, state);
  auto t = Mono::now();
  auto idx = Must(f.Scan(ctx), "first scan");
  double first = Seconds(t);
  t = Mono::now();
  Must(f.Scan(ctx), "rescan");
  double again = Seconds(t);
  Folder fresh(kShare, dir, state);
  t = Mono::now();
  Must(fresh.Scan(ctx), "rescan");
  double cold = Seconds(t);
  std::printf(
      "scan of %zu files: first %.3f s, unchanged rescan %.3f s, unchanged rescan with a new Folder %.3f s\n",
      idx.entries.size(), first, again, cold);
  fs::remove_all(root);
  return 0;
}

// rsync's time, and (second) with the copy then flushed to stable storage
// as a pull does.
std::pair<double, double> Rsync(const fs::path& src, const fs::path& dst) {
  fs::remove_all(dst);
  ::sync();
  std::string cmd = fmt::format("rsync -a --exclude=.tavik '{}/' '{}/'", src.string(), dst.string());
  auto t = Mono::now();
  int rc = std::system(cmd.c_str());
  double s = Seconds(t);
  if (rc != 0) Die("rsync failed: " + cmd);
  ::sync();
  return {s, Seconds(t)};
}

// The time to bring the same number of bytes to stable storage in one file
// (written, then fdatasync): what this disk needs at least for a pull that
// leaves its files on stable storage, whatever the network does.
double DurableWrite(const fs::path& file, int64_t bytes) {
  fs::remove(file);
  ::sync();
  std::vector<uint8_t> buf(1 << 20);
  std::mt19937_64 rng(7);
  for (size_t k = 0; k + 8 <= buf.size(); k += 8) {
    uint64_t v = rng();
    std::memcpy(buf.data() + k, &v, 8);
  }
  auto t = Mono::now();
  tavik::File f = Must(
      tavik::File::Open(file, OpenFlags::kWrite | OpenFlags::kCreate | OpenFlags::kTruncate, 0600), "open");
  for (int64_t left = bytes; left > 0;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    Must(f.Write(std::span<const uint8_t>(buf.data(), n)), "write");
    left -= static_cast<int64_t>(n);
  }
  Must(f.DataSync(), "fdatasync");
  Must(f.Close(), "close");
  double s = Seconds(t);
  fs::remove(file);
  return s;
}

// The member's folder read in this process (the same file and index reads
// as the routes, no network): shows what the transport adds.
class LocalRemote final : public Remote {
 public:
  explicit LocalRemote(Folder& f) : f_(f) {}
  Result<std::unique_ptr<Reader>> Fetch(const Context&, std::string_view rel) override {
    TAVIK_ASSIGN(auto of, f_.OpenFile(rel));
    return std::unique_ptr<Reader>(std::move(of.file));
  }
  Status Index(const Context& ctx, const std::function<Status(Entry&&)>& each) override {
    TAVIK_ASSIGN(auto idx, f_.Fresh(ctx, std::chrono::seconds(30)));
    for (auto& [p, e] : idx.entries) TAVIK_TRY(each(Entry(e)));
    return Ok();
  }

 private:
  Folder& f_;
};

// A fresh folder's synchronisation run with each of `members` in turn over
// the LAN transport (none: with `memberFolder` in this process).
double Pull(testing::LanDevice* puller, const std::vector<testing::LanDevice*>& members, Folder& memberFolder,
            const fs::path& dir, const fs::path& state, bool flush = true) {
  fs::remove_all(dir);
  fs::remove_all(state);
  Must(Init(kShare, dir), "init");
  // Leave no dirty pages of the last round for this one's flush to write.
  ::sync();
  Folder f(kShare, dir, state);
  if (!flush) {
    f.SetFlush([](const fs::path&) { return Ok(); });
    f.SetWriteBack([](const std::string&) { return Ok(); });
  }
  std::vector<std::unique_ptr<Remote>> remotes;
  if (puller) {
    for (auto* m : members) remotes.push_back(Must(puller->ClientFor(*m), "client").Remote(kShare));
  } else {
    remotes.push_back(std::make_unique<LocalRemote>(memberFolder));
  }
  auto t = Mono::now();
  SyncResult all;
  for (size_t i = 0; i < remotes.size(); i++) {
    auto [res, st] = f.SyncWith(Context::Background(), fmt::format("member{}", i), *remotes[i], {});
    Must(st, "pull");
    if (res.failed != 0) Die(fmt::format("pull: {} files failed", res.failed));
    all.downloaded += res.downloaded;
    all.bytes += res.bytes;
  }
  double s = Seconds(t);
  std::printf("  pulled %lld files, %lld bytes\n", static_cast<long long>(all.downloaded),
              static_cast<long long>(all.bytes));
  return s;
}

int PullBench(const fs::path& base, int files, int64_t mib, int rounds, const std::string& flush,
              int devices) {
  fs::path root = base / "tavik-bench-pull";
  fs::remove_all(root);
  fs::path src = root / "member", srcState = root / "member-state";
  size_t size = static_cast<size_t>((mib << 20) / files);
  std::printf("creating %d files of %zu bytes in %s\n", files, size, src.c_str());
  MakeFiles(src, files, size);
  Must(Init(kShare, src), "init");
  auto member = std::make_shared<Folder>(kShare, src, srcState);
  Must(member->Scan(Context::Background()), "member scan");

  auto buddies = std::make_shared<testing::Buddies>();
  testing::LanDevice serving("member", buddies), pulling("puller", buddies);
  serving.provider->Set(kShare, {member, "Bench", {"puller"}});
  Must(serving.Start(), "serve");
  std::vector<testing::LanDevice*> members{&serving};
  // A group of three: a second member holding the same folder (its own
  // copy, times kept), which the fresh member's run compares with second.
  testing::LanDevice second("member2", buddies);
  if (devices == 3) {
    fs::path copy = root / "member2";
    Rsync(src, copy);
    Must(Init(kShare, copy), "init");
    auto folder2 = std::make_shared<Folder>(kShare, copy, root / "member2-state");
    Must(folder2->Scan(Context::Background()), "member scan");
    second.provider->Set(kShare, {folder2, "Bench", {"puller"}});
    Must(second.Start(), "serve");
    members.push_back(&second);
    std::printf("a group of three: each pull runs with the first member, then with the second\n");
  }

  const bool withFlush = flush != "off", withoutFlush = flush != "on";
  double bestPull = 1e9, bestRsync = 1e9, bestSynced = 1e9, bestLocal = 1e9, bestUnflushed = 1e9,
         bestDisk = 1e9;
  for (int i = 0; i < rounds; i++) {
    double p = 0, u = 0;
    if (withFlush) p = Pull(&pulling, members, *member, root / "pulled", root / "pulled-state");
    auto [r, synced] = Rsync(src, root / "rsynced");
    if (withoutFlush) u = Pull(&pulling, members, *member, root / "pulled", root / "pulled-state", false);
    double l = Pull(nullptr, {}, *member, root / "pulled", root / "pulled-state", withFlush);
    double d = DurableWrite(root / "durable-write", static_cast<int64_t>(size) * files);
    std::printf(
        "round %d: pull %.2f s, pull without flush %.2f s, rsync %.2f s, rsync + sync %.2f s, "
        "pull in process %.2f s, durable write of the bytes %.2f s\n",
        i + 1, p, u, r, synced, l, d);
    bestDisk = std::min(bestDisk, d);
    if (withFlush) bestPull = std::min(bestPull, p);
    if (withoutFlush) bestUnflushed = std::min(bestUnflushed, u);
    bestRsync = std::min(bestRsync, r);
    bestSynced = std::min(bestSynced, synced);
    bestLocal = std::min(bestLocal, l);
  }
  auto rate = [&](double s) { return static_cast<double>(mib) / s; };
  std::printf(
      "best: rsync -a %.2f s (%.0f MiB/s), rsync -a then sync %.2f s, the bytes written to stable storage "
      "in one file %.2f s\n",
      bestRsync, rate(bestRsync), bestSynced, bestDisk);
  if (withFlush)
    std::printf(
        "      pull over LAN transport %.2f s (%.0f MiB/s), pull/rsync = %.2f, to rsync + sync %.2f, "
        "to the durable write %.2f\n",
        bestPull, rate(bestPull), bestPull / bestRsync, bestPull / bestSynced, bestPull / bestDisk);
  if (withoutFlush)
    std::printf("      pull without flush %.2f s (%.0f MiB/s), pull/rsync = %.2f\n", bestUnflushed,
                rate(bestUnflushed), bestUnflushed / bestRsync);
  std::printf("      pull in process (no network) %.2f s, its ratio to rsync %.2f\n", bestLocal,
              bestLocal / bestRsync);
  serving.Stop();
  second.Stop();
  fs::remove_all(root);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    Die("usage: bench_share scan|pull [--files N] [--mib N] [--dir DIR] [--rounds N] [--flush on|off|both] "
        "[--devices 2|3]");
  std::string mode = argv[1];
  fs::path dir = "/var/tmp";
  int files = mode == "scan" ? 100000 : 10000;
  int64_t mib = 1024;
  int rounds = 2;
  std::string flush = "on";
  int devices = 2;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--files") {
      files = std::stoi(v);
    } else if (k == "--mib") {
      mib = std::stoll(v);
    } else if (k == "--dir") {
      dir = v;
    } else if (k == "--rounds") {
      rounds = std::stoi(v);
    } else if (k == "--devices") {
      devices = std::stoi(v);
      if (devices != 2 && devices != 3) Die("--devices takes 2 or 3");
    } else if (k == "--flush") {
      if (v != "on" && v != "off" && v != "both") Die("--flush takes on, off or both");
      flush = v;
    } else {
      Die("unknown option " + k);
    }
  }
  if (mode == "scan") return Scan(dir, files);
  if (mode == "pull") return PullBench(dir, files, mib, rounds, flush, devices);
  Die("unknown mode " + mode);
}
