// The host blob protocol over the real LAN transport on loopback: a host
// device and callers with their own identities.
#include <algorithm>
#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "base/testutil.h"
#include "base/timefmt.h"
#include "host/protocol.h"
#include "host/testutil.h"

namespace tavik::host {
namespace {

namespace fs = std::filesystem;
using testing::Device;
using testing::Directory;
using testing::HostDevice;

// The smallest reserve that DiskSpace::Reserve keeps free, so the tests can put the disk exactly
// at that limit or a few bytes above it.
constexpr int64_t kOneGiB = int64_t{1} << 30;

// A response reduced to plain values. The status stays 0 when the request got no response, so it
// matches none of the expected codes.
struct Answer {
  int status = 0;
  http::Header header;
  std::string body;
};

// One running host and four callers: `a` and `b` hold a grant of 1 GiB, `noGrant` has an identity
// but no agreement, and `stranger` is the caller that the gate answers with 401.
class ProtocolTest : public ::testing::Test {
 protected:
  ProtocolTest() {
    dir = std::make_shared<Directory>();
    host = std::make_unique<HostDevice>(dir, tmp.path() / "Tavik", log);
    // The host reads the disk figures on its request threads while a test may change them through
    // setDisk, so both sides take diskMu.
    host->store->SetDiskMeter([this](const fs::path&) -> Result<DiskSpace> {
      std::lock_guard lk(diskMu);
      return disk;
    });
    // Every request of an unknown key reaches the handler (as the pairing
    // route does), so the gate's own refusal of callers without an ID shows.
    host->LAN().allowUnpaired = [](const http::Request&) { return true; };
    a = std::make_unique<Device>(dir);
    b = std::make_unique<Device>(dir);
    stranger = std::make_unique<Device>(dir, false);
    noGrant = std::make_unique<Device>(dir);
    host->SetGrant(a->ID(), Grant{kOneGiB, false});
    host->SetGrant(b->ID(), Grant{kOneGiB, false});
    EXPECT_TRUE(host->Start());
  }

  // Sends one request as `from` and collects the answer. The length is separate from the body, so
  // a test can announce more than it sends, or announce nothing.
  Answer call(Device& from, std::string method, std::string path, std::string body = {},
              std::optional<uint64_t> length = std::nullopt, http::BodyReader reader = nullptr) {
    auto pc = from.ClientFor(*host);
    EXPECT_TRUE(pc);
    http::ClientRequest req{.method = std::move(method), .url = pc->baseURL + path};
    req.body = std::move(body);
    req.bodyReader = std::move(reader);
    req.contentLength = length;
    auto resp = pc->client->Do(ctx, std::move(req));
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().Message());
    if (!resp) return {};
    // A body that can't be read becomes a marker text, so the test fails on its comparison instead
    // of on an empty result.
    Answer a{resp->status, resp->header, resp->ReadAll(1 << 20).value_or("<unreadable>")};
    return a;
  }
  Answer put(Device& from, const std::string& id, std::string body, std::string query = "") {
    // The size is taken before the call below: the order in which arguments are set up is
    // unspecified, so body.size() beside the move could see an emptied string.
    auto n = body.size();
    return call(from, "PUT", "/v1/blobs/" + id + query, std::move(body), n);
  }

  testutil::TempDir tmp;
  // Kept as a member so that a test can search the host's log lines. It has to stand before `log`,
  // whose initializer uses it.
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  Logger log{sink, Level::kDebug};
  void setDisk(DiskSpace d) {
    std::lock_guard lk(diskMu);
    disk = d;
  }
  // Guards `disk`. Both are declared before `host` and so outlive it, which the meter needs
  // because it reads them through `this`.
  std::mutex diskMu;
  // 100 GiB free of 1000 GiB: 2% would be 20 GiB, the reserve is capped at 10 GiB, and 90 GiB stay
  // usable. Tests that don't call setDisk are thus not limited by the disk.
  DiskSpace disk{100 * kOneGiB, 1000 * kOneGiB};
  std::shared_ptr<Directory> dir;
  std::unique_ptr<HostDevice> host;
  std::unique_ptr<Device> a, b, stranger, noGrant;
  Context ctx = Context::Background();
};

struct Route {
  std::string method, path, body;
};
// One well-formed request for each route, so that a refusal comes from the gate or the grant and
// not from the request. PausedHosting runs the challenge after the DELETE and still finds p1,
// because the DELETE is refused.
const std::vector<Route> kRoutes = {
    {"GET", "/v1/ping", ""},
    {"GET", "/v1/blobs", ""},
    {"HEAD", "/v1/blobs/p1", ""},
    {"GET", "/v1/blobs/p1", ""},
    {"PUT", "/v1/blobs/p1", "data"},
    {"DELETE", "/v1/blobs/p1", ""},
    {"POST", "/v1/blobs/p1/challenge", R"({"nonce":"AAAAAAAAAAAAAAAAAAAAAA=="})"},
};

TEST_F(ProtocolTest, Gate) {
  // With p1 in place, a request that slipped past the gate would have something to read or delete.
  ASSERT_EQ(put(*a, "p1", "data").status, 201);
  for (const auto& r : kRoutes) {
    auto noID = call(*stranger, r.method, r.path, r.body, r.body.size());
    EXPECT_EQ(noID.status, 401) << r.method << " " << r.path;
    // An answer to HEAD carries no body, so only its status can be checked.
    if (r.method != "HEAD") {
      EXPECT_EQ(noID.body, "unauthenticated\n") << r.path;
    }
    auto none = call(*noGrant, r.method, r.path, r.body, r.body.size());
    EXPECT_EQ(none.status, 403) << r.method << " " << r.path;
    if (r.method != "HEAD") {
      EXPECT_EQ(none.body, "no hosting agreement\n") << r.path;
    }
  }
  EXPECT_TRUE(fs::exists(host->store->Root() / a->ID() / "blobs" / "p1"));
  // The owner folder is first made inside Put or Delete, so its absence shows that the refused
  // requests did not get as far as the store.
  EXPECT_FALSE(fs::exists(host->store->Root() / noGrant->ID()));
  // A peer with a grant gets the router's own answers: 404 for an unknown path, 405 for a known
  // path with an unsupported method.
  EXPECT_EQ(call(*a, "GET", "/v1/nothing").status, 404);
  EXPECT_EQ(call(*a, "PATCH", "/v1/blobs/p1").status, 405);
}

TEST_F(ProtocolTest, PausedHosting) {
  ASSERT_EQ(put(*a, "p1", "data").status, 201);
  // The grant changes while the host is running and takes effect on the next request, because it
  // is looked up for each one.
  host->SetGrant(a->ID(), Grant{kOneGiB, true});
  for (const auto& r : kRoutes) {
    auto ans = call(*a, r.method, r.path, r.body, r.body.size());
    if (r.method == "PUT" || r.method == "DELETE") {
      EXPECT_EQ(ans.status, 403) << r.method;
      EXPECT_EQ(ans.body, "hosting paused\n");
    } else {
      EXPECT_EQ(ans.status, 200) << r.method << " " << r.path;
    }
  }
  // The refused DELETE left the file where it was, not in `retained`.
  EXPECT_TRUE(fs::exists(host->store->Root() / a->ID() / "blobs" / "p1"));
}

TEST_F(ProtocolTest, Upload) {
  auto first = put(*a, "p1", "hello");
  ASSERT_EQ(first.status, 201);
  EXPECT_EQ(first.header.Get("X-Blob-Length"), "5");
  auto st = host->store->Stat(ctx, a->ID(), "p1");
  ASSERT_TRUE(st);
  // The header carries the same modification time that the store reads from the file, so a client
  // needs no second request for it.
  EXPECT_EQ(first.header.Get("X-Blob-Modtime"), FormatRFC3339Nano(st->modTime));
  EXPECT_EQ(first.body, "");

  // Only the value 1 turns do-not-recreate on.
  auto conflict = put(*a, "p1", "again", "?doNotRecreate=1");
  // The refused upload leaves "hello" in place; the one below replaces it, since "true" is not the
  // value 1.
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, "Conflict\n");
  EXPECT_EQ(put(*a, "p1", "again", "?doNotRecreate=true").status, 201);
  EXPECT_EQ(call(*a, "GET", "/v1/blobs/p1").body, "again");

  // No declared length (chunked): 411.
  auto chunks = std::make_shared<int>(2);
  // The reader gives two pieces of one byte and then 0, which ends the body. With no length given,
  // the host can't reserve space for it.
  auto chunked =
      call(*a, "PUT", "/v1/blobs/p2", "", std::nullopt, [chunks](std::span<uint8_t> buf) -> Result<size_t> {
        if ((*chunks)-- <= 0) return size_t{0};
        buf[0] = 'x';
        return size_t{1};
      });
  EXPECT_EQ(chunked.status, 411);
  EXPECT_EQ(chunked.body, "Content-Length required\n");

  // Declared 256 MiB + 1: 413 before the body is read.
  std::atomic<int64_t> sent{0};
  // This reader has no end and counts what the client takes from it, which shows how early the
  // host answered.
  auto big = call(*a, "PUT", "/v1/blobs/p3", "", uint64_t(kMaxBlobSize) + 1, [&](std::span<uint8_t> buf) {
    std::fill(buf.begin(), buf.end(), 0);
    sent += static_cast<int64_t>(buf.size());
    return Result<size_t>(buf.size());
  });
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "Request Entity Too Large\n");
  // The bound is 64 MiB, a quarter of the limit. It leaves room for data already buffered on the
  // way when the refusal arrives.
  EXPECT_LT(sent.load(), kMaxBlobSize / 4);

  // A body shorter than announced: the client breaks off; nothing stays.
  auto pc = a->ClientFor(*host);
  ASSERT_TRUE(pc);
  auto sentOne = std::make_shared<bool>(false);
  // Built by hand because call() expects a response, and here the client's own reader fails after
  // 1 of 100 bytes.
  http::ClientRequest req{.method = "PUT", .url = pc->baseURL + "/v1/blobs/p4"};
  req.contentLength = 100;
  req.bodyReader = [sentOne](std::span<uint8_t> buf) -> Result<size_t> {
    if (*sentOne) return Fail("gone");
    *sentOne = true;
    buf[0] = 'x';
    return size_t{1};
  };
  EXPECT_FALSE(pc->client->Do(ctx, std::move(req)));
  // The host notices the broken connection on its own thread, so the check waits up to 100 times
  // 20 ms, 2 seconds in all, for the scratch file to go.
  for (int i = 0; i < 100 && !fs::is_empty(host->store->Root() / a->ID() / "tmp"); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(fs::exists(host->store->Root() / a->ID() / "blobs" / "p4"));
  EXPECT_TRUE(fs::is_empty(host->store->Root() / a->ID() / "tmp"));

  // ValidID refuses Windows device names in upper or lower case and on every platform, so "con" is
  // a bad request here too.
  EXPECT_EQ(put(*a, "con", "x").status, 400);
}

TEST_F(ProtocolTest, StorageErrors) {
  // One byte over the quota of 10 is refused although the disk has plenty of room.
  host->SetGrant(a->ID(), Grant{10, false});
  auto quota = put(*a, "p1", std::string(11, 'x'));
  EXPECT_EQ(quota.status, 507);
  EXPECT_EQ(quota.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(quota.body, "{\"error\":{\"code\":\"quota\"}}\n");

  std::atomic<int> diskFullCalls{0};
  std::string diskFullPeer;
  host->handler->onDiskFull = [&](const Context&, std::string_view peer) {
    diskFullPeer = peer;
    diskFullCalls++;
  };
  // The reserve for a 10 GiB disk is 1 GiB, so 5 bytes are usable. The 10-byte upload exactly
  // meets the quota, which is checked first, and then fails on the disk.
  setDisk({kOneGiB + 5, 10 * kOneGiB});
  auto full = put(*a, "p1", std::string(10, 'x'));
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(full.body, "{\"error\":{\"code\":\"disk_full\"}}\n");
  EXPECT_EQ(diskFullCalls.load(), 1);
  EXPECT_EQ(diskFullPeer, a->ID());

  // An unexpected failure: logged, and the peer is not told the cause.
  fs::create_directories(host->store->Root() / b->ID());
  // A plain file where the `blobs` folder belongs makes ensureDirs fail, with an error that is
  // none of the store's named ones.
  std::ofstream(host->store->Root() / b->ID() / "blobs") << "in the way";
  auto internal = put(*b, "p1", "x");
  EXPECT_EQ(internal.status, 500);
  EXPECT_EQ(internal.body, "Internal Server Error\n");
  EXPECT_TRUE(sink->Has("host request failed"));
}

TEST_F(ProtocolTest, Ping) {
  host->SetGrant(a->ID(), Grant{12345, false});
  ASSERT_EQ(put(*a, "p1", "12345").status, 201);
  auto ans = call(*a, "GET", "/v1/ping");
  EXPECT_EQ(ans.status, 200);
  EXPECT_EQ(ans.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(ans.body, "{\"quotaBytes\":12345,\"usedBytes\":5,\"diskFull\":false}\n");
  // Free space equals the 1 GiB reserve, so nothing is usable, and anything under 64 MiB counts as
  // low.
  setDisk({kOneGiB, 10 * kOneGiB});
  EXPECT_EQ(DecodePing(call(*a, "GET", "/v1/ping").body)->diskFull, true);
  // A disk that can't be measured is reported as not full.
  host->store->SetDiskMeter([](const fs::path&) -> Result<DiskSpace> { return Fail("no meter"); });
  EXPECT_EQ(DecodePing(call(*a, "GET", "/v1/ping").body)->diskFull, false);
}

TEST_F(ProtocolTest, ReadsAndRanges) {
  ASSERT_EQ(put(*a, "p1", "0123456789ab").status, 201);
  // The content length is compared only for answers with status 200; the error cases leave it
  // empty.
  struct Case {
    std::string query;
    int status;
    std::string body, contentLength;
  };
  // The ranges are tried on 12 bytes. Offset 12 with length 0 is the empty range at the end and is
  // valid; offset 5 with length 10 is refused because just 7 bytes follow.
  const std::vector<Case> cases = {
      {"", 200, "0123456789ab", "12"},
      {"?offset=2&length=3", 200, "234", "3"},
      {"?offset=0&length=0", 200, "", "0"},
      {"?offset=12&length=0", 200, "", "0"},
      {"?length=10", 416, "Requested Range Not Satisfiable\n", ""},
      {"?offset=5&length=10", 416, "Requested Range Not Satisfiable\n", ""},
      {"?offset=-1&length=2", 416, "Requested Range Not Satisfiable\n", ""},
      {"?offset=0&length=-1", 416, "Requested Range Not Satisfiable\n", ""},
      {"?offset=x&length=1", 416, "Requested Range Not Satisfiable\n", ""},
      {"?offset=3&length=", 200, "0123456789ab", "12"},  // an empty length: the whole blob
  };
  for (const auto& c : cases) {
    auto ans = call(*a, "GET", "/v1/blobs/p1" + c.query);
    EXPECT_EQ(ans.status, c.status) << c.query;
    EXPECT_EQ(ans.body, c.body) << c.query;
    if (c.status == 200) {
      EXPECT_EQ(ans.header.Get("Content-Length"), c.contentLength) << c.query;
      EXPECT_EQ(ans.header.Get("X-Blob-Length"), "12") << c.query;
      EXPECT_EQ(ans.header.Get("Content-Type"), "application/octet-stream");
    }
  }
  auto head = call(*a, "HEAD", "/v1/blobs/p1");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("X-Blob-Length"), "12");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(call(*a, "HEAD", "/v1/blobs/p9").status, 404);
  auto missing = call(*a, "GET", "/v1/blobs/p9");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Not Found\n");

  ASSERT_EQ(put(*a, "q1", "x").status, 201);
  EXPECT_EQ(DecodeMetaList(call(*a, "GET", "/v1/blobs").body)->size(), 2u);
  auto list = DecodeMetaList(call(*a, "GET", "/v1/blobs?prefix=q").body);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, "q1");
  EXPECT_EQ((*list)[0].length, 1);
  auto none = call(*a, "GET", "/v1/blobs?prefix=zz");
  // A prefix without matches is an empty list with status 200, not a 404.
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]\n");

  EXPECT_EQ(call(*a, "DELETE", "/v1/blobs/q1").status, 204);
  // Deleting again succeeds as well, so a client can repeat a DELETE whose answer it lost.
  EXPECT_EQ(call(*a, "DELETE", "/v1/blobs/q1").status, 204);
  EXPECT_EQ(call(*a, "HEAD", "/v1/blobs/q1").status, 404);
}

TEST_F(ProtocolTest, Challenge) {
  ASSERT_EQ(put(*a, "p1", "blob").status, 201);
  Bytes nonce(32, 5);
  auto ans = call(*a, "POST", "/v1/blobs/p1/challenge", EncodeChallengeRequest({nonce}));
  ASSERT_EQ(ans.status, 200);
  auto resp = DecodeChallengeResponse(ans.body);
  ASSERT_TRUE(resp);
  // The order matters: the hash covers the nonce first and then the blob, as Store::Challenge
  // feeds them.
  std::string joined(nonce.begin(), nonce.end());
  auto want = Sha256(joined + "blob");
  EXPECT_EQ(resp->hash, Bytes(want.begin(), want.end()));

  struct Case {
    std::string name, path, body;
    int status;
    std::string answer;
  };
  // In the first case 1100 spaces push the closing brace past the 1024 bytes that are read. The
  // 8-byte nonce decodes well but is under the store's minimum of 16, hence 416 and not 400.
  const std::vector<Case> cases = {
      {"object not ended within 1024 bytes", "p1",
       "{\"nonce\":\"" + Base64Encode(Bytes(32, 1)) + "\"" + std::string(1100, ' ') + "}", 400,
       "invalid body\n"},
      {"not JSON", "p1", "nonce", 400, "invalid body\n"},
      {"not base64", "p1", R"({"nonce":"!!"})", 400, "invalid body\n"},
      {"8-byte nonce", "p1", EncodeChallengeRequest({Bytes(8, 1)}), 416, "Requested Range Not Satisfiable\n"},
      {"missing blob", "p9", EncodeChallengeRequest({Bytes(32, 1)}), 404, "Not Found\n"},
  };
  for (const auto& c : cases) {
    auto r = call(*a, "POST", "/v1/blobs/" + c.path + "/challenge", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
}

TEST_F(ProtocolTest, NoRequestReachesAnotherOwner) {
  ASSERT_EQ(put(*a, "p1", "secret of a").status, 201);
  const std::string ownerA = a->ID();
  // b names a's blob every way it can; it never gets it, and never changes it.
  const std::vector<std::string> paths = {
      "/v1/blobs/p1",
      "/v1/blobs/p1?owner=" + ownerA,
      "/v1/blobs/..%2F" + ownerA + "%2Fblobs%2Fp1",
      "/v1/blobs/..%2f..%2f" + ownerA + "%2fblobs%2fp1",
      "/v1/blobs/%2E%2E%2F" + ownerA + "%2Fblobs%2Fp1",
      "/v1/blobs/" + ownerA + "%2Fblobs%2Fp1",
      "/v1/blobs/..%5C" + ownerA + "%5Cblobs%5Cp1",
      "/v1/blobs/../../" + ownerA + "/blobs/p1",
      "/v1/" + ownerA + "/blobs/p1",
      "/v1/blobs/%2E%2E",
  };
  for (const auto& p : paths) {
    for (std::string method : {"GET", "HEAD", "DELETE"}) {
      auto ans = call(*b, method, p);
      EXPECT_NE(ans.status, 200) << method << " " << p;  // (a DELETE of b's own missing blob is a 204)
      EXPECT_EQ(ans.body.find("secret"), std::string::npos) << p;
    }
    // A challenge would reveal whether `b` holds the same bytes as `a`, so it has to fail on these
    // paths as well.
    EXPECT_NE(call(*b, "POST", p + "/challenge", EncodeChallengeRequest({Bytes(32, 1)})).status, 200) << p;
  }
  // None of the reads, deletions and challenges above gave `b` a blob of its own.
  EXPECT_EQ(call(*b, "GET", "/v1/blobs").body, "[]\n");
  // Uploads land in b's own folder or nowhere.
  for (const auto& p : paths) call(*b, "PUT", p, "overwritten", 11);
  EXPECT_EQ(call(*a, "GET", "/v1/blobs/p1").body, "secret of a");
  // Overwriting and deleting both move the old file to `retained`, so an empty folder shows that
  // neither happened to the blob of `a`.
  EXPECT_TRUE(fs::is_empty(host->store->Root() / ownerA / "retained"));
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(host->store->Root()))
    top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  // Just the two owner folders may exist under the root; a path that climbed out of b's folder
  // could have left another entry here.
  std::vector<std::string> want = {ownerA, b->ID()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(top, want);
  std::vector<std::string> aBlobs;
  for (const auto& e : fs::directory_iterator(host->store->Root() / ownerA / "blobs")) {
    aBlobs.push_back(e.path().filename().string());
  }
  // Comparing the whole folder also catches a file added beside p1, which reading p1 alone would
  // miss.
  EXPECT_EQ(aBlobs, std::vector<std::string>{"p1"});
}

}  // namespace
}  // namespace tavik::host
