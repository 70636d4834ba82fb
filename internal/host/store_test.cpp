// The hosted blob store on real files in a temporary folder, with a fake
// disk meter and a fake clock.

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <latch>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/file.h"
#include "base/testutil.h"
#include "base/timefmt.h"
#include "host/store.h"

namespace tavik::host {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kMiB = int64_t{1} << 20;
// Both owners meet the owner rule (16 characters 0-9a-f), so the tests that use them get past the
// owner check.
const std::string kOwner = "0123456789abcdef";
const std::string kOther = "fedcba9876543210";

// The text and the read position sit behind shared pointers because a Reader is a copyable
// std::function: all copies go on from the same position. A reader is therefore used up after one
// pass.
Reader fromString(std::string s) {
  auto data = std::make_shared<std::string>(std::move(s));
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](std::span<uint8_t> buf) -> Result<size_t> {
    // At the end of the data this is 0, which is how a Reader says that the body is over.
    size_t n = std::min(buf.size(), data->size() - *pos);
    std::copy_n(data->data() + *pos, n, buf.data());
    *pos += n;
    return n;
  };
}

// `n` zero bytes.
Reader zeros(int64_t n) {
  // Only the count of bytes still due is kept, so a 256 MiB body needs no memory of its own. `n`
  // must be 0 or more.
  auto left = std::make_shared<int64_t>(n);
  return [left](std::span<uint8_t> buf) -> Result<size_t> {
    size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), *left));
    std::fill_n(buf.data(), k, 0);
    *left -= static_cast<int64_t>(k);
    return k;
  };
}

// A file that can't be opened reads as an empty string, so comparing with "" would not prove that
// it exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Sorted, because directory iteration has no defined order. The error code turns a missing folder
// into an empty list, so an empty result means either "nothing in it" or "not there".
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Holds one store on a temporary folder with a clock that moves only when a test advances it and a
// disk whose free space never changes by itself. Tests work through the store and then look at the
// files under `dir()` directly, so they pin the layout on disk as well as the answers.
class StoreTest : public ::testing::Test {
 protected:
  // The int64_t makes the product 64 bits wide: 1790000000 * 1000000000 is 1.79e18, far beyond a
  // 32-bit int but within int64_t.
  StoreTest() : clock(std::make_shared<FakeClock>(FromUnixNanos(int64_t{1790000000} * 1000000000))) {
    // The root is a subfolder that doesn't exist yet, so a test can tell whether an operation
    // created anything.
    store = std::make_unique<Store>(tmp.path() / "Tavik", kDefaultGrace, clock);
    // 2 % of 1000 GiB is 20 GiB, capped at a reserve of 10 GiB. That leaves 90 GiB usable, so the
    // disk test stays out of the way unless a test sets other numbers.
    setDisk(100 * kGiB, 1000 * kGiB);
  }
  // The meter answers with the same numbers whatever has been written. Finished uploads thus don't
  // lower the free space here; only bytes in flight do.
  void setDisk(int64_t free, int64_t total) {
    store->SetDiskMeter([free, total](const fs::path&) -> Result<DiskSpace> {
      return DiskSpace{free, total};
    });
  }
  // Announces exactly the size of `data`, so a body that is too short has to go through
  // `store->Put` directly.
  Result<Meta> put(const std::string& id, const std::string& data, int64_t quota = kGiB, PutOptions o = {},
                   const std::string& owner = kOwner) {
    return store->Put(ctx, owner, id, fromString(data), static_cast<int64_t>(data.size()), quota, o);
  }
  // A failed read is recorded as a test failure but doesn't stop the test; the bytes received
  // until then are returned.
  std::string get(const std::string& id, int64_t off = 0, int64_t len = -1) {
    std::string out;
    auto st = store->Get(ctx, kOwner, id, off, len, [&](std::span<const uint8_t> b) {
      out.append(AsText(b));
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }
  // Gives -1 on failure, which no real usage can equal, so the caller's comparison fails too.
  int64_t usage(const std::string& owner = kOwner) {
    auto u = store->Usage(ctx, owner);
    EXPECT_TRUE(u) << u.error().Message();
    return u.value_or(-1);
  }
  fs::path dir(const std::string& owner = kOwner) { return tmp.path() / "Tavik" / owner; }

  // Declared first and so destroyed last: the folder outlives the store that works in it.
  TempDir tmp;
  std::shared_ptr<FakeClock> clock;
  std::unique_ptr<Store> store;
  Context ctx = Context::Background();
};

TEST(ValidIDTest, Rules) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The accepted cases mark the edges of the device name rule: COM0 and COM10 lie outside COM1-9,
  // "conx" only begins with a reserved name, and in "x.con" the reserved name comes after the
  // first dot. 200 characters pass, 201 don't.
  const std::vector<Case> cases = {
      {"con", false},     {"Com1.tmp", false},
      {"a..b", false},    {"x.", false},
      {"", false},        {std::string(201, 'a'), false},
      {"-x", false},      {".x", false},
      {"a/b", false},     {"a\\b", false},
      {"lpt9", false},    {"NUL.txt", false},
      {"aux", false},     {"a b", false},
      {"COM0", true},     {"_x", true},
      {"a.b-c", true},    {std::string(200, 'a'), true},
      {"COM10", true},    {"conx", true},
      {"p0123abc", true}, {"tavik.repository", true},
      {"x.con", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidID(c.id), c.ok) << c.id;
  // The refused IDs are upper case, 15 characters, 17 characters, a "g", and a path. The path is
  // exactly 16 characters long, so only the character check can refuse it.
  for (auto [id, ok] : std::vector<std::pair<std::string, bool>>{{kOwner, true},
                                                                 {"0123456789ABCDEF", false},
                                                                 {"0123456789abcde", false},
                                                                 {"0123456789abcdef0", false},
                                                                 {"0123456789abcdeg", false},
                                                                 {"../3456789abcdef", false}}) {
    EXPECT_EQ(ValidOwnerID(id), ok) << id;
  }
}

TEST(DiskSpaceTest, ReserveAndUsable) {
  struct Case {
    int64_t free, total, reserve, usable;
    bool low;
  };
  // The reserve by numbers: 100 GiB / 50 is 2 GiB and is used as it is; 1024 GiB / 50 is about
  // 20.5 GiB and drops to 10; 10 GiB / 50 is 0.2 GiB and rises to 1. The last two rows differ by
  // one byte and show that exactly 64 MiB usable is not low.
  const std::vector<Case> cases = {
      {3 * kGiB, 100 * kGiB, 2 * kGiB, 1 * kGiB, false},                 // 2 %
      {20 * kGiB, 1024 * kGiB, 10 * kGiB, 10 * kGiB, false},             // capped at 10 GiB
      {5 * kGiB, 10 * kGiB, 1 * kGiB, 4 * kGiB, false},                  // at least 1 GiB
      {kGiB / 2, 10 * kGiB, 1 * kGiB, 0, true},                          // never negative
      {kGiB + 64 * kMiB - 1, 10 * kGiB, 1 * kGiB, 64 * kMiB - 1, true},  // just below 64 MiB
      {kGiB + 64 * kMiB, 10 * kGiB, 1 * kGiB, 64 * kMiB, false},
  };
  for (const auto& c : cases) {
    DiskSpace d{c.free, c.total};
    EXPECT_EQ(d.Reserve(), c.reserve) << c.total;
    EXPECT_EQ(d.Usable(), c.usable) << c.free << "/" << c.total;
    EXPECT_EQ(d.Low(), c.low) << c.free << "/" << c.total;
  }
}

TEST(MeasureDiskTest, NearestExistingAncestor) {
  TempDir tmp;
  auto here = MeasureDisk(tmp.path());
  ASSERT_TRUE(here) << here.error().Message();
  EXPECT_GT(here->total, 0);
  // None of the three folders exists, so the search has to climb three levels to reach the
  // temporary folder.
  auto deep = MeasureDisk(tmp.path() / "not" / "there" / "yet");
  ASSERT_TRUE(deep) << deep.error().Message();
  // Compares the totals and not the free bytes, which other processes may change between the two
  // calls.
  EXPECT_EQ(deep->total, here->total);
  // A stat error other than "does not exist" is returned.
  auto file = tmp.Write("file", "x");
  // A path below a regular file gives ENOTDIR. The search must stop there and not climb on to the
  // file's parent, and the errno must survive the added "disk space: " prefix.
  auto bad = MeasureDisk(fs::path(file) / "sub");
  ASSERT_FALSE(bad);
  EXPECT_EQ(ErrnoOf(bad.error()), ENOTDIR);
  EXPECT_TRUE(bad.error().Message().starts_with("disk space: ")) << bad.error().Message();
}

TEST_F(StoreTest, PutGetStatAndLayout) {
  auto m = put("p01", "hello world");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->id, "p01");
  EXPECT_EQ(m->length, 11);
  EXPECT_EQ(readFile(dir() / "blobs" / "p01"), "hello world");
  EXPECT_EQ(get("p01"), "hello world");
  // "world" is bytes 6 to 10 of the 11.
  EXPECT_EQ(get("p01", 6, 5), "world");
  // An empty range right at the end of the blob is valid; an offset one further is not (see
  // ReadErrors).
  EXPECT_EQ(get("p01", 11, 0), "");
  auto s = store->Stat(ctx, kOwner, "p01");
  ASSERT_TRUE(s);
  // The comparison includes the modification time, so Put has to report the time that a later Stat
  // reads from the file.
  EXPECT_EQ(*s, *m);

  // Folders 0750, manifest 0600 with its three members in order.
  auto mode = [](const fs::path& p) { return tavik::Stat(p).value().mode & 0777; };
  // `mode` masks with 0777 to drop the file type bits that stat delivers along with the
  // permissions.
  EXPECT_EQ(mode(dir()), 0750u);
  for (auto sub : {"blobs", "retained", "tmp"}) EXPECT_EQ(mode(dir() / sub), 0750u) << sub;
  EXPECT_EQ(mode(dir() / "manifest.json"), 0600u);
  std::string manifest = readFile(dir() / "manifest.json");
  // Compared byte for byte: two-space indent, this member order, no newline at the end. The time
  // can be predicted because the fake clock hasn't moved since the upload.
  EXPECT_EQ(manifest, "{\n  \"format\": \"tavik-host-v1\",\n  \"owner\": \"" + kOwner +
                          "\",\n  \"created\": \"" + FormatRFC3339Nano(clock->Now()) + "\"\n}");
  EXPECT_TRUE(names(dir() / "tmp").empty());
}

// A body arrives in pieces (over TLS a record at a time): pieces that don't
// line up with the copy buffer still land byte for byte, and a body that
// ends early is still too short.
TEST_F(StoreTest, BodyInPieces) {
  std::string data(3 * 256 * 1024 + 4321, '\0');
  // `i * 31` alone repeats every 256 bytes, so a piece shifted or swapped by a multiple of 256
  // would go unnoticed. The slow term `i / 977` breaks that pattern.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 31 + i / 977);
  auto pieces = [](std::string d) {
    auto inner = fromString(std::move(d));
    // 16411 is odd, so the ends of the pieces keep drifting against any power-of-two buffer size.
    // A read that fills only part of the buffer doesn't mean the end; only 0 does.
    return [inner](std::span<uint8_t> buf) { return inner(buf.first(std::min<size_t>(buf.size(), 16411))); };
  };
  auto m = store->Put(ctx, kOwner, "p1", pieces(data), static_cast<int64_t>(data.size()), kGiB, {});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(readFile(dir() / "blobs" / "p1"), data);
  // Announces one byte more than the body has, so the end comes with a single byte missing.
  auto shortBody =
      store->Put(ctx, kOwner, "p2", pieces(data), static_cast<int64_t>(data.size()) + 1, kGiB, {});
  ASSERT_FALSE(shortBody);
  EXPECT_TRUE(shortBody.error().Is(ErrBodyTooShort));
  EXPECT_TRUE(names(dir() / "tmp").empty());
}

TEST_F(StoreTest, ReadErrors) {
  ASSERT_TRUE(put("b", "0123456789ab"));
  auto range = [&](int64_t off, int64_t len) {
    return store->Get(ctx, kOwner, "b", off, len, [](std::span<const uint8_t>) { return Ok(); });
  };
  // The blob has 12 bytes. 5+10 ends at 15, -1 starts before the blob, 13 starts behind it even
  // for an empty range, and 0+13 ends one byte too far.
  for (auto [off, len] : std::vector<std::pair<int64_t, int64_t>>{{5, 10}, {-1, 2}, {13, 0}, {0, 13}}) {
    auto st = range(off, len);
    ASSERT_FALSE(st) << off << "+" << len;
    EXPECT_TRUE(st.error().Is(ErrInvalidRange)) << st.error().Message();
  }
  EXPECT_TRUE(range(12, 0));
  // The writer is an empty std::function and would throw if called, so the missing blob must be
  // noticed before any output.
  EXPECT_TRUE(store->Get(ctx, kOwner, "missing", 0, -1, {}).error().Is(ErrBlobNotFound));
  EXPECT_TRUE(store->Stat(ctx, kOwner, "missing").error().Is(ErrBlobNotFound));
  // The ID rule comes before the lookup: a reserved name is invalid, not just missing.
  EXPECT_TRUE(store->Stat(ctx, kOwner, "con").error().Is(ErrInvalidBlobID));
}

TEST_F(StoreTest, InvalidOwnerTouchesNothing) {
  // Used as a folder name, this would lead out of the root.
  const std::string bad = "../../etc/passw";
  auto any = [](std::span<const uint8_t>) { return Ok(); };
  std::vector<Error> errs = {
      put("p1", "x", kGiB, {}, bad).error(),
      store->Get(ctx, bad, "p1", 0, -1, any).error(),
      store->Stat(ctx, bad, "p1").error(),
      store->List(ctx, bad, "", [](const Meta&) { return Ok(); }).error(),
      store->Delete(ctx, bad, "p1").error(),
      store->Challenge(ctx, bad, "p1", Bytes(32)).error(),
      store->Usage(ctx, bad).error(),
      store->Purge(ctx, bad).second.error(),
  };
  for (const auto& e : errs) EXPECT_TRUE(e.Is(ErrInvalidOwnerID)) << e.Message();
  // Put and Delete set up the folder of a valid owner, so a root that is still missing shows that
  // the owner check came first.
  EXPECT_FALSE(fs::exists(tmp.path() / "Tavik"));
}

TEST_F(StoreTest, SizeLimit) {
  // Streams and stores a full 256 MiB, the largest size allowed.
  auto exact = store->Put(ctx, kOwner, "big", zeros(kMaxBlobSize), kMaxBlobSize, kGiB, {});
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->length, kMaxBlobSize);
  // The quota of 4 GiB exceeds both lengths, so only the size rule can refuse them.
  for (int64_t n : {kMaxBlobSize + 1, int64_t{-1}}) {
    auto r = store->Put(ctx, kOwner, "big2", zeros(0), n, 4 * kGiB, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrBlobTooLarge)) << n;
  }
}

TEST_F(StoreTest, QuotaCountsBlobsAndRetained) {
  ASSERT_TRUE(put("a", std::string(60, 'a'), 100));
  ASSERT_TRUE(put("a", std::string(30, 'b'), 100));  // the first version stays counted
  EXPECT_EQ(usage(), 90);
  // 60 retained and 30 current bytes make 90; 11 more would be 101, over the quota of 100. The 10
  // bytes below land exactly on it.
  auto over = put("c", std::string(11, 'c'), 100);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrQuotaExceeded));
  ASSERT_TRUE(put("c", std::string(10, 'c'), 100));  // exactly the quota
  EXPECT_EQ(usage(), 100);
  // Counted from the folders by a fresh store too.
  Store again(tmp.path() / "Tavik", kDefaultGrace, clock);
  // The new store has no count yet and adds up the files: 30 + 10 current and 60 retained. The
  // manifest is not part of the sum.
  EXPECT_EQ(again.Usage(ctx, kOwner).value(), 100);
  // Another owner has its own quota.
  EXPECT_TRUE(put("a", std::string(100, 'x'), 100, {}, kOther));
}

TEST_F(StoreTest, DiskReserve) {
  setDisk(kGiB + 100, 10 * kGiB);  // 100 bytes usable
  EXPECT_TRUE(put("a", std::string(100, 'a')));
  // Refused because 101 is more than the 100 usable bytes; the blob "a" doesn't matter, since the
  // fake meter still reports the same free space.
  auto full = put("b", std::string(101, 'b'));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(ErrHostDiskFull));
  // A meter that fails skips the test.
  store->SetDiskMeter([](const fs::path&) -> Result<DiskSpace> { return Fail("no meter"); });
  EXPECT_TRUE(put("b", std::string(101, 'b')));
  // Put carries on without a measurement, but DiskSpace passes the meter's failure to its caller.
  EXPECT_FALSE(store->DiskSpace(ctx));
}

// A reader that blocks until released, after telling that it was entered.
struct GatedReader {
  std::string data;
  // Latches can't be copied or moved, so they are shared between this struct and the Reader made
  // from it.
  std::shared_ptr<std::latch> entered = std::make_shared<std::latch>(1);
  std::shared_ptr<std::latch> release = std::make_shared<std::latch>(1);
  Reader reader() {
    auto inner = fromString(data);
    return [inner, e = entered, r = release, first = std::make_shared<bool>(true)](std::span<uint8_t> b) {
      // Only the first read signals and waits. The latch starts at 1 and must not be counted down
      // again by later reads. The flag is behind a pointer so that copies of the Reader share it.
      if (*first) {
        *first = false;
        e->count_down();
        r->wait();
      }
      return inner(b);
    };
  }
};

TEST_F(StoreTest, InFlightUploadsAreReserved) {
  // Quota: an upload in flight holds its bytes for its owner.
  GatedReader slow{std::string(60, 's')};
  std::thread t([&] {
    auto m = store->Put(ctx, kOwner, "slow", slow.reader(), 60, 100, {});
    EXPECT_TRUE(m) << m.error().Message();
  });
  // Once the body is being read, the slow upload has reserved its 60 bytes. Without this wait the
  // next Put might come first and succeed. 60 + 41 is 101, one over the quota.
  slow.entered->wait();
  auto second = put("fast", std::string(41, 'f'), 100);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrQuotaExceeded));
  // Disk: it holds them against every owner's uploads.
  setDisk(kGiB + 100, 10 * kGiB);
  // 100 bytes are usable and 60 are in flight, which leaves 40: 41 is refused even for an owner
  // with plenty of quota, and 40 fits.
  auto other = put("x", std::string(41, 'x'), kGiB, {}, kOther);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrHostDiskFull));
  EXPECT_TRUE(put("x", std::string(40, 'x'), kGiB, {}, kOther));
  // Must come before the join, as the upload thread is blocked in its reader until then.
  slow.release->count_down();
  t.join();
  // The finished upload has turned from a reservation into usage and is counted once, not twice.
  EXPECT_EQ(usage(), 60);
  EXPECT_TRUE(names(dir() / "tmp").empty());
}

TEST_F(StoreTest, ConcurrentUploadsOverQuota) {
  // Two uploads that together pass the quota, started at the same moment:
  // exactly one fails, and nothing is left in scratch.
  for (int round = 0; round < 20; round++) {
    // A new root for each round, so that every round starts with a usage of 0. This store keeps
    // the default meter and measures the real volume.
    Store s(tmp.path() / ("r" + std::to_string(round)), kDefaultGrace, clock);
    std::latch start(2);
    std::atomic<int> ok{0}, quota{0};
    auto run = [&](std::string id) {
      start.arrive_and_wait();
      // One upload of 600 fits into 1000, two make 1200. Testing the quota and reserving the bytes
      // must be one step, or both would pass.
      auto m = s.Put(ctx, kOwner, id, zeros(600), 600, 1000, {});
      if (m) {
        ok++;
      } else if (m.error().Is(ErrQuotaExceeded)) {
        quota++;
      }
    };
    std::thread a(run, "a"), b(run, "b");
    a.join();
    b.join();
    // Any other error raises neither counter, so the two checks together also rule out an
    // unexpected failure.
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(quota.load(), 1);
    EXPECT_TRUE(names(tmp.path() / ("r" + std::to_string(round)) / kOwner / "tmp").empty());
    EXPECT_EQ(s.Usage(ctx, kOwner).value(), 600);
  }
}

TEST_F(StoreTest, FailedUploadLeavesNoTrace) {
  struct Case {
    std::string name;
    Reader body;
    int64_t length;
    Error want;
  };
  std::vector<Case> cases;
  cases.push_back({"short body", fromString("abc"), 10, ErrBodyTooShort});
  Error broken("connection reset");
  cases.push_back(
      {"read error", [broken](std::span<uint8_t>) -> Result<size_t> { return Fail(broken); }, 10, broken});
  for (auto& c : cases) {
    // Length and quota are both 10, so each attempt needs the whole quota. A reservation left over
    // from the case before would show up here as ErrQuotaExceeded.
    auto r = store->Put(ctx, kOwner, "p1", c.body, c.length, 10, {});
    ASSERT_FALSE(r) << c.name;
    // `Is` must still find the original error beneath the "write blob: " prefix.
    EXPECT_TRUE(r.error().Is(c.want)) << c.name << ": " << r.error().Message();
    EXPECT_TRUE(r.error().Message().starts_with("write blob: ")) << r.error().Message();
    EXPECT_TRUE(names(dir() / "tmp").empty()) << c.name;
    EXPECT_FALSE(fs::exists(dir() / "blobs" / "p1")) << c.name;
  }
  // The reservations were released: the whole quota is still there.
  EXPECT_TRUE(put("p1", std::string(10, 'x'), 10));
  // A cancelled upload is no different.
  auto [cctx, cancel] = WithCancel(ctx);
  // The context is cancelled before Put even starts.
  cancel();
  auto r = store->Put(cctx, kOwner, "p2", zeros(10), 10, kGiB, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  EXPECT_TRUE(names(dir() / "tmp").empty());
}

TEST_F(StoreTest, ReplaceAndDeleteRetain) {
  ASSERT_TRUE(put("p1", "first"));
  const int64_t t1 = UnixNanos(clock->Now());
  ASSERT_TRUE(put("p1", "second!"));
  EXPECT_EQ(get("p1"), "second!");
  // The name carries the time of the replacement in nanoseconds, not that of the first upload;
  // here the two are equal because the clock stands still.
  EXPECT_EQ(names(dir() / "retained"), std::vector<std::string>{std::to_string(t1) + "-ovw-p1"});
  EXPECT_EQ(readFile(dir() / "retained" / (std::to_string(t1) + "-ovw-p1")), "first");
  // "first" (5) in `retained` plus "second!" (7) as the current blob.
  EXPECT_EQ(usage(), 12);

  // Do-not-recreate refuses an existing blob and leaves it.
  auto again = put("p1", "third", kGiB, {.doNotRecreate = true});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrBlobExists));
  EXPECT_EQ(get("p1"), "second!");

  // A second replacement within the same clock tick keeps both old versions.
  ASSERT_TRUE(put("p1", "third"));
  // Time, reason and ID are the same for both, so the store has to choose a different name instead
  // of overwriting the first version.
  EXPECT_EQ(names(dir() / "retained").size(), 2u);

  clock->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(store->Delete(ctx, kOwner, "p1"));
  EXPECT_FALSE(fs::exists(dir() / "blobs" / "p1"));
  EXPECT_TRUE(fs::exists(dir() / "retained" / (std::to_string(UnixNanos(clock->Now())) + "-del-p1")));
  // 5 + 7 + 5 for "first", "second!" and "third", all in `retained` now. The refused upload added
  // nothing.
  EXPECT_EQ(usage(), 17);
  EXPECT_TRUE(store->Delete(ctx, kOwner, "p1"));       // missing: deleted already
  EXPECT_TRUE(store->Delete(ctx, kOther, "nothing"));  // sets up the owner's folder
  EXPECT_TRUE(fs::exists(dir(kOther) / "manifest.json"));
}

TEST_F(StoreTest, RacingDoNotRecreate) {
  // Both pass the early test; the one finishing second finds the blob.
  GatedReader slow{"slow"};
  std::thread t([&] {
    auto m = store->Put(ctx, kOwner, "q1", slow.reader(), 4, kGiB, {.doNotRecreate = true});
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Is(ErrBlobExists));
  });
  // Makes sure that the slow upload is past its early test while the blob doesn't exist yet.
  // Otherwise that test could refuse it, and the check at the final rename would go untested.
  slow.entered->wait();
  ASSERT_TRUE(put("q1", "fast", kGiB, {.doNotRecreate = true}));
  slow.release->count_down();
  t.join();
  EXPECT_EQ(get("q1"), "fast");
  EXPECT_TRUE(names(dir() / "tmp").empty());
  // Only the 4 bytes of "fast" count; the loser's reservation is gone.
  EXPECT_EQ(usage(), 4);
}

TEST_F(StoreTest, List) {
  // Uploaded out of order, so the sorted result below comes from List.
  for (auto id : {"q2", "p2", "p1", "i1"}) ASSERT_TRUE(put(id, id));
  std::ofstream(dir() / "blobs" / "con") << "planted";  // not a valid ID: never listed
  auto list = [&](std::string prefix) {
    std::vector<std::string> ids;
    auto st = store->List(ctx, kOwner, prefix, [&](const Meta& m) {
      ids.push_back(m.id);
      return Ok();
    });
    EXPECT_TRUE(st);
    return ids;
  };
  EXPECT_EQ(list(""), (std::vector<std::string>{"i1", "p1", "p2", "q2"}));
  EXPECT_EQ(list("p"), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_TRUE(list("z").empty());
  Error stop("stop");
  int calls = 0;
  auto st = store->List(ctx, kOwner, "", [&](const Meta&) {
    calls++;
    return Fail(stop);
  });
  EXPECT_TRUE(st.error().Is(stop));
  EXPECT_EQ(calls, 1);
  // Unlike Delete, List must not set up the folder of an owner it doesn't know.
  EXPECT_TRUE(store->List(ctx, kOther, "", [](const Meta&) { return Ok(); }));  // no folder: nothing
  EXPECT_FALSE(fs::exists(dir(kOther)));
}

TEST_F(StoreTest, Purge) {
  ASSERT_TRUE(put("keep", "1234"));
  fs::path ret = dir() / "retained";
  // The newest time that counts as expired. A version stamped exactly 30 days ago goes, one
  // stamped a nanosecond later stays. Both files are written just now, so it is the number in the
  // name that decides, not the file's time.
  const int64_t cutoff = UnixNanos(clock->Now()) - std::chrono::nanoseconds(kDefaultGrace).count();
  std::ofstream(ret / (std::to_string(cutoff) + "-del-old")) << "old";
  std::ofstream(ret / (std::to_string(cutoff + 1) + "-ovw-young")) << "young";
  // This name and the next have no number in front, so their age is unknown and Purge must leave
  // them alone.
  std::ofstream(ret / "x-del-noname") << "never";
  std::ofstream(ret / "-del-empty") << "never";
  // Scratch files: one left by a crash two hours ago, one of a running upload.
  fs::path stale = dir() / "tmp" / "put-stale", fresh = dir() / "tmp" / "put-fresh";
  std::ofstream(stale) << "s";
  std::ofstream(fresh) << "f";
  // The age of scratch files is taken from their modification time, which has to be set in terms
  // of the fake clock.
  auto setMtime = [&](const fs::path& p, Time t) { ASSERT_TRUE(SetTimes(p, UnixNanos(t), UnixNanos(t))); };
  setMtime(stale, clock->Now() - std::chrono::hours(2));
  setMtime(fresh, clock->Now() - std::chrono::minutes(59));
  // The upload above already made the store count this owner, so the planted files don't show yet.
  EXPECT_EQ(usage(), 4);  // counted before the planted files

  auto [removed, st] = store->Purge(ctx, kOwner);
  ASSERT_TRUE(st) << st.error().Message();
  // Only the retained file is counted; the stale scratch file is removed without adding to the
  // number.
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(names(ret), (std::vector<std::string>{"-del-empty", std::to_string(cutoff + 1) + "-ovw-young",
                                                  "x-del-noname"}));
  EXPECT_EQ(names(dir() / "tmp"), std::vector<std::string>{"put-fresh"});
  // "1234" plus "young" and twice "never": 19. Purge has to drop the old count for the planted
  // files to appear.
  EXPECT_EQ(usage(), 4 + 5 + 5 + 5);              // recounted from the folders
  EXPECT_EQ(store->Purge(ctx, kOther).first, 0);  // no folder
}

TEST_F(StoreTest, SetRoot) {
  // The folder now holds a manifest but no blob, and that must not block the move.
  ASSERT_TRUE(store->Delete(ctx, kOwner, "x"));  // an empty owner folder
  fs::path next = tmp.path() / "elsewhere" / "Tavik";
  ASSERT_TRUE(store->SetRoot(ctx, next));
  EXPECT_EQ(store->Root(), next);
  EXPECT_TRUE(fs::is_directory(next));
  ASSERT_TRUE(put("p1", "x"));
  EXPECT_TRUE(fs::exists(next / kOwner / "blobs" / "p1"));
  // A single stored byte is enough to refuse the move.
  auto st = store->SetRoot(ctx, tmp.path() / "third");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrLocationInUse));
  EXPECT_EQ(store->Root(), next);
  // The refusal comes before the new folder is created.
  EXPECT_FALSE(fs::exists(tmp.path() / "third"));
  auto owners = store->Owners(ctx);
  ASSERT_TRUE(owners);
  EXPECT_EQ(*owners, std::vector<std::string>{kOwner});
}

TEST_F(StoreTest, Challenge) {
  ASSERT_TRUE(put("p1", "blob bytes"));
  // One byte below and one above the allowed 16 to 64, and an empty nonce.
  for (size_t n : {15, 65, 0}) {
    auto r = store->Challenge(ctx, kOwner, "p1", Bytes(n, 7));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrInvalidRange)) << n;
  }
  for (size_t n : {16, 64}) {
    Bytes nonce(n, 9);
    auto r = store->Challenge(ctx, kOwner, "p1", nonce);
    ASSERT_TRUE(r) << n;
    std::string joined(nonce.begin(), nonce.end());
    // One hash over both parts, nonce first and nothing between them, so whoever has the same
    // bytes can compute the same answer.
    EXPECT_EQ(*r, Sha256(joined + "blob bytes")) << n;
  }
  // The nonce is valid here, so the missing blob is the only reason to fail.
  EXPECT_TRUE(store->Challenge(ctx, kOwner, "p9", Bytes(32)).error().Is(ErrBlobNotFound));
}

}  // namespace
}  // namespace tavik::host
