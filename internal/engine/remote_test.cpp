// The buddy blob storage client on its own: addresses, answers and their
// errors, retries, challenge bookkeeping, ping and the upload limiter.
// A plain HTTP server on loopback serves a real hosted store (the caller set
// as the peer) unless a test scripts the answer.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/testutil.h"
#include "engine/internal.h"
#include "engine/testutil.h"
#include "host/server.h"
#include "transport/transport.h"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the storage from peerStorage against a loopback HTTP server that passes requests to a real
// host handler and store. The server logs each method and target, so tests can compare the
// requests sent with those they expect; after setScript it gives the fixed answer instead and the
// store is not reached. MemChallenges is shared by the Target and the fixture, which lets tests
// inspect what uploads recorded. The upload limiter is process-wide and outlives a fixture, so a
// test that sets it must also clear it.
const std::string kOwner = "0123456789abcdef";

// Challenges in memory.
class MemChallenges final : public ChallengeStore {
 public:
  // Keyed by blob ID alone, so a second upload of a blob replaces its challenge.
  Status AddChallenge(const Context&, std::string_view, const Challenge& c) override {
    std::lock_guard lk(mu);
    byBlob[c.blobID] = c;
    return Ok();
  }
  // Takes the first `count` in ID order instead of a random choice, which keeps the results
  // repeatable.
  Result<std::vector<Challenge>> RandomChallenges(const Context&, std::string_view, int count) override {
    std::lock_guard lk(mu);
    std::vector<Challenge> out;
    for (const auto& [id, c] : byBlob) {
      if (static_cast<int>(out.size()) < count) out.push_back(c);
    }
    return out;
  }
  Status RemoveChallenge(const Context&, std::string_view, std::string_view blob) override {
    std::lock_guard lk(mu);
    byBlob.erase(std::string(blob));
    return Ok();
  }
  std::mutex mu;
  std::map<std::string, Challenge> byBlob;
};

struct Scripted {
  // Zero means no script: requests go to the real handler.
  int status = 0;
  std::string body;
};

class RemoteTest : public ::testing::Test {
 protected:
  RemoteTest() {
    store = std::make_shared<host::Store>(tmp.path() / "Tavik");
    store->SetDiskMeter(testing::PlentyOfDisk());
    handler = host::NewHandler(
        store,
        [](const Context&, std::string_view) -> Result<host::Grant> {
          // 1 << 30 bytes is 1 GiB, the quota that the Ping test reads back.
          return host::Grant{1 << 30, false};
        },
        nullptr, Logger::Discard());
    server = std::make_unique<http::Server>([this](http::Request& r, http::ResponseWriter& w) {
      {
        // Requests arrive on server threads while the test sets the script and takes the log. The
        // block ends before ServeHTTP, so the real handler runs without the lock.
        std::lock_guard lk(mu);
        targets.push_back(r.Method() + " " + r.Target());
        if (script.status) {
          w.WriteHeader(script.status);
          w.Write(script.body).IgnoreError();
          return;
        }
      }
      // Plain HTTP brings no peer identity, so it is set by hand. The store keeps the blobs under
      // this owner, which is why tests ask it for kOwner.
      r.SetCtx(transport::WithPeerID(r.Ctx(), kOwner));
      handler->ServeHTTP(r, w);
    });
    // Port 0 lets the system choose a free port, so parallel runs do not collide; Addr then tells
    // which.
    auto ln = http::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln);
    addr = ln->Addr();
    // Started in the constructor's body, when the mutex, log and script that the handler uses
    // already exist. The lambda is mutable so that it can move the listener on into Serve.
    serving = std::thread(
        [this, ln = std::move(*ln)]() mutable { server->Serve(ctx, std::move(ln)).IgnoreError(); });
    t = Target{"fedcba9876543210", std::make_shared<http::Client>(), "http://" + addr, challenges};
    storage_ = peerStorage(t);  // as the library gets it: behind the retry decorator
  }
  ~RemoteTest() override {
    // Close must come before join, because the thread ends only when Serve returns. Joining here,
    // before the members are destroyed, also keeps the server from using dead ones.
    server->Close();
    serving.join();
  }
  void setScript(int status, std::string body) {
    std::lock_guard lk(mu);
    script = {status, std::move(body)};
  }
  // Returns the log and empties it in one step under the lock, so each check sees only the
  // requests since the one before.
  std::vector<std::string> takeTargets() {
    std::lock_guard lk(mu);
    return std::exchange(targets, {});
  }
  Status put(const std::string& id, std::string_view data, repo::PutOptions o = {}) {
    return st().PutBlob(ctx, id, AsBytes(data), o);
  }
  repo::BlobStorage& st() { return *storage_; }

  testutil::TempDir tmp;
  Context ctx = Context::Background();
  std::shared_ptr<host::Store> store;
  std::shared_ptr<host::Handler> handler;
  std::unique_ptr<http::Server> server;
  std::string addr;
  std::thread serving;
  std::mutex mu;
  std::vector<std::string> targets;
  Scripted script;
  std::shared_ptr<MemChallenges> challenges = std::make_shared<MemChallenges>();
  Target t;
  Engine engine{tmp.path() / "data", "laptop", [] { return Result<std::string>("pass"); }, Logger::Discard()};
  std::shared_ptr<repo::BlobStorage> storage_;
};

TEST_F(RemoteTest, BlobOperations) {
  Time mod{};
  ASSERT_TRUE(put("p1", "0123456789", {.getModTime = &mod}));
  // The time came with the upload's own answer: the request list below has no HEAD before the
  // reads.
  EXPECT_EQ(mod, store->Stat(ctx, kOwner, "p1")->modTime);
  Bytes out;
  ASSERT_TRUE(st().GetBlob(ctx, "p1", 0, -1, out));
  EXPECT_EQ(AsText(out), "0123456789");
  ASSERT_TRUE(st().GetBlob(ctx, "p1", 3, 4, out));
  EXPECT_EQ(AsText(out), "3456");
  // The read-ahead declines a length of 0, so even an empty range costs a request.
  ASSERT_TRUE(st().GetBlob(ctx, "p1", 0, 0, out));
  EXPECT_TRUE(out.empty());
  auto m = st().GetMetadata(ctx, "p1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->length, 10);
  EXPECT_EQ(m->modTime, mod);
  // The upload made the length of p1 known, but the ranged read is the first of its run and
  // therefore goes out with exactly the range asked for.
  EXPECT_EQ(takeTargets(), (std::vector<std::string>{
                               "PUT /v1/blobs/p1", "GET /v1/blobs/p1", "GET /v1/blobs/p1?length=4&offset=3",
                               "GET /v1/blobs/p1?length=0&offset=0", "HEAD /v1/blobs/p1"}));

  // A negative offset fails without a request.
  auto neg = st().GetBlob(ctx, "p1", -1, 2, out);
  ASSERT_FALSE(neg);
  EXPECT_TRUE(neg.error().Is(repo::ErrInvalidOffsetOrLength));
  EXPECT_TRUE(takeTargets().empty());

  // 8 + 4 passes the end of the 10-byte blob. The read-ahead declines such a range, so the error
  // comes from the request.
  EXPECT_TRUE(st().GetBlob(ctx, "p1", 8, 4, out).error().Is(repo::ErrInvalidOffsetOrLength));
  EXPECT_TRUE(st().GetBlob(ctx, "p2", 0, -1, out).error().Is(repo::ErrBlobNotFound));
  EXPECT_TRUE(st().GetMetadata(ctx, "p2").error().Is(repo::ErrBlobNotFound));
  EXPECT_TRUE(put("p1", "x", {.doNotRecreate = true}).error().Is(repo::ErrBlobAlreadyExists));
  // Like the setModTime case below, this is refused inside PutBlob before anything is sent.
  EXPECT_TRUE(put("p1", "x", {.retentionMode = repo::RetentionMode::kGovernance})
                  .error()
                  .Is(repo::ErrUnsupportedPutOption));
  EXPECT_TRUE(put("p1", "x", {.setModTime = mod}).error().Is(repo::ErrSetTimeUnsupported));
  takeTargets();

  ASSERT_TRUE(put("q1", "meta"));
  ASSERT_TRUE(put("s1", "snap"));
  std::vector<std::string> ids;
  ASSERT_TRUE(st().ListBlobs(ctx, "", [&](const repo::BlobMetadata& b) {
    ids.push_back(b.id);
    return Ok();
  }));
  // p2 is absent, since the refused calls above stored nothing.
  EXPECT_EQ(ids, (std::vector<std::string>{"p1", "q1", "s1"}));
  ASSERT_TRUE(st().ListBlobs(ctx, "q x", [](const repo::BlobMetadata&) { return Ok(); }));
  // The prefix must go out escaped, with the space as %20.
  EXPECT_EQ(takeTargets().back(), "GET /v1/blobs?prefix=q%20x");

  EXPECT_EQ(st().ConnectionInfo().kind, "tavik-peer");
  EXPECT_EQ(st().ConnectionInfo().options, (nlohmann::json{{"buddyId", "fedcba9876543210"}}));
  EXPECT_EQ(st().DisplayName(), "Buddy fedcba9876543210");
  EXPECT_TRUE(st().GetCapacity(ctx).error().Is(repo::ErrUnsupportedMethod));
  EXPECT_TRUE(st().ExtendBlobRetention(ctx, "p1", repo::RetentionMode::kNone, 0s)
                  .error()
                  .Is(repo::ErrObjectLockingUnsupported));
}

TEST_F(RemoteTest, ReadsThatContinueARunReadAhead) {
  // kFar is 7.5 MiB, or 7,864,320. The run built below ends near 6,165,000, too far away to be
  // continued by a read at kFar.
  const int64_t kMiB = 1 << 20, kFar = 7 * kMiB + kMiB / 2;
  std::string pack(static_cast<size_t>(kFar + 1000), '\0');
  // i * 7 alone repeats every 256 bytes, so a window misplaced by 256 would go unnoticed; i / 251
  // breaks that period.
  for (size_t i = 0; i < pack.size(); i++) pack[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_TRUE(put("p1", pack));
  ASSERT_TRUE(put("q1", pack));
  auto fresh = peerStorage(t);  // as at an open: lengths come from the listing
  ASSERT_TRUE(fresh->ListBlobs(ctx, "", [](const repo::BlobMetadata&) { return Ok(); }));
  takeTargets();
  struct Read {
    std::string id;
    int64_t offset, length;
    int64_t fetched;  // length of the request sent from `offset`; 0: served from memory
  };
  std::vector<Read> reads = {
      {"p1", 100, 10, 10},                         // a new run goes as asked
      {"p1", 5000, 10, 128 << 10},                 // it continues: 128 KiB from its offset
      {"p1", 100000, 1000, 0},                     // inside that window
      {"p1", 5000 + (128 << 10), 100, 256 << 10},  // past it: twice as much
  };
  // Reading on through each window doubles the next one, up to 2 MiB.
  int64_t at = 5000 + (128 << 10) + (256 << 10);
  // `at` is 398,216 here, the end of the 256 KiB window that began at 136,072. These are its last
  // 100 bytes, so no request is due.
  reads.push_back({"p1", at - 100, 100, 0});
  // The second 2 MiB shows that the doubling has reached its ceiling.
  for (int64_t ahead : {512 << 10, 1 << 20, 2 << 20, 2 << 20}) {
    // A read right at the end of a window continues the run and fetches the next one; the read
    // after it takes the last 100 bytes of that window from memory.
    reads.push_back({"p1", at, 100, ahead});
    reads.push_back({"p1", at + ahead - 100, 100, 0});
    at += ahead;
  }
  // The read at kFar opens a new run, so its continuation starts again from 128 KiB and is clipped
  // to the 980 bytes between kFar + 20 and the pack's end at kFar + 1000.
  const std::vector<Read> rest = {
      {"p1", kFar, 10, 10},                                       // far from every run: as asked
      {"p1", kFar + 20, 10, 980},                                 // a window ends with the pack
      {"p1", kFar + 500, 10, 0},  {"p1", 0, 2 * kMiB, 2 * kMiB},  // too large for a window
      {"q1", 100, 10, 10},        {"q1", 200, 10, 10},            // metadata packs: never
  };
  reads.insert(reads.end(), rest.begin(), rest.end());
  for (const auto& r : reads) {
    Bytes out;
    ASSERT_TRUE(fresh->GetBlob(ctx, r.id, r.offset, r.length, out)) << r.offset;
    EXPECT_EQ(AsText(out), std::string_view(pack).substr(r.offset, r.length)) << r.offset;
    auto sent = takeTargets();
    std::vector<std::string> want;
    if (r.fetched)
      want.push_back(fmt::format("GET /v1/blobs/{}?length={}&offset={}", r.id, r.fetched, r.offset));
    // An exact match: with `want` empty, a single request is enough to show that the read did not
    // come from memory.
    EXPECT_EQ(sent, want) << r.id << " " << r.offset;
  }
  // A deleted pack is forgotten.
  ASSERT_TRUE(fresh->DeleteBlob(ctx, "p1"));
  Bytes out;
  // Offset 300,000 lies in the window from 136,072 to 398,216 fetched above, so bytes still held
  // would be returned here instead of the error.
  EXPECT_TRUE(fresh->GetBlob(ctx, "p1", 300000, 10, out).error().Is(repo::ErrBlobNotFound));
  // Without a known length nothing is read ahead.
  auto unknown = peerStorage(t);
  // Uploaded through the fixture's storage, so `unknown` does not learn the length. The offsets 0,
  // 100 and 200 would otherwise form a run.
  ASSERT_TRUE(put("p2", pack));
  takeTargets();
  for (int i = 0; i < 3; i++) ASSERT_TRUE(unknown->GetBlob(ctx, "p2", 100 * i, 10, out));
  EXPECT_EQ(takeTargets().size(), 3u);
}

TEST_F(RemoteTest, AnswersBecomeErrors) {
  struct Case {
    int status;
    std::string body;
    Error want;  // or the text below
    std::string text;
  };
  // Fills the `want` field of cases that are checked by their text instead.
  Error none("");
  // The two 403 cases differ only in whether the body names not_paired, and the two 507 cases in
  // whether it names disk_full. The 600-byte body shows the cut at 512.
  const std::vector<Case> cases = {
      {403, R"({"error":{"code":"not_paired","message":"not paired"}})", ErrNotAccepted, ""},
      {403, "no hosting agreement\n", none, "buddy answered 403: no hosting agreement\n"},
      {404, "Not Found\n", repo::ErrBlobNotFound, ""},
      {409, "Conflict\n", repo::ErrBlobAlreadyExists, ""},
      {416, "", repo::ErrInvalidOffsetOrLength, ""},
      {507, R"({"error":{"code":"quota"}})", ErrBuddyQuotaFull, ""},
      {507, R"({"error":{"code":"disk_full"}})", ErrBuddyDiskFull, ""},
      {500, "Internal Server Error\n", none, "buddy answered 500: Internal Server Error\n"},
      {401, std::string(600, 'x'), none, "buddy answered 401: " + std::string(512, 'x')},
  };
  for (const auto& c : cases) {
    setScript(c.status, c.body);
    auto st = put("p1", "data");
    ASSERT_FALSE(st) << c.status;
    if (c.text.empty()) {
      EXPECT_TRUE(st.error().Is(c.want)) << c.status << ": " << st.error().Message();
    } else {
      EXPECT_EQ(st.error().Message(), c.text);
    }
    EXPECT_EQ(takeTargets().size(), 1u) << "answers are never retried";
  }
  setScript(503, "");
  // This goes out as a HEAD, whose answer has no body, so the message ends after the status.
  EXPECT_EQ(st().GetMetadata(ctx, "p1").error().Message(), "buddy answered 503");
}

TEST_F(RemoteTest, TransportFailuresAreRetried) {
  // Nobody listens: three attempts, 1 s and 2 s apart.
  Target gone{"fedcba9876543210", std::make_shared<http::Client>(), "http://127.0.0.1:1", nullptr};
  auto down = peerStorage(gone);
  auto start = std::chrono::steady_clock::now();
  Bytes out;
  auto st = down->GetBlob(ctx, "p1", 0, -1, out);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("buddy not reachable: GET ")) << st.error().Message();
  // The pauses alone make 1 s + 2 s; the upper bound leaves two seconds for the attempts
  // themselves.
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 5s);

  // An ended context stops the pauses.
  auto [c, cancel] = WithTimeout(ctx, 300ms);
  start = std::chrono::steady_clock::now();
  auto st2 = down->PutBlob(c, "p1", AsBytes("x"), {});
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().Is(ErrDeadlineExceeded)) << st2.error().Message();
  // The first pause would last 1 s, so finishing within 900 ms shows that the 300 ms deadline cut
  // it short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);

  // Ping tries once.
  start = std::chrono::steady_clock::now();
  auto p = engine.Ping(ctx, gone);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Message().starts_with("buddy not reachable: ")) << p.error().Message();
  // A retry would first pause for 1 s, so staying under 900 ms rules one out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

TEST_F(RemoteTest, ChallengeBookkeeping) {
  // Five blobs go up, but only the IDs starting with 'p' and 'q' leave a challenge.
  for (auto id : {"p1", "q1", "i1", "s1", "tavik.repository"})
    ASSERT_TRUE(put(id, std::string("content of ") + id));
  {
    std::lock_guard lk(challenges->mu);
    std::vector<std::string> ids;
    for (const auto& [id, c] : challenges->byBlob) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string>{"p1", "q1"}));
    const Challenge& c = challenges->byBlob["p1"];
    EXPECT_EQ(c.nonce.size(), 32u);
    std::string joined(c.nonce.begin(), c.nonce.end());
    // The hash is computed again independently, nonce before content. The order must match
    // recordChallenge, and the host's answer as well, or the run below would fail.
    auto h = Sha256(joined + "content of p1");
    EXPECT_EQ(c.hash, Bytes(h.begin(), h.end()));
  }
  // Asks for up to 10 but only two exist, so both are run.
  auto [n, err] = engine.RunChallenges(ctx, t, 10);
  EXPECT_TRUE(err);
  EXPECT_EQ(n, 2);

  // An upload again replaces the challenge; a deletion removes it.
  Bytes before = challenges->byBlob["p1"].nonce;
  ASSERT_TRUE(put("p1", "new content"));
  // Each upload draws a new nonce, so the entry must differ from the one saved above.
  EXPECT_NE(challenges->byBlob["p1"].nonce, before);
  ASSERT_TRUE(st().DeleteBlob(ctx, "q1"));
  EXPECT_EQ(challenges->byBlob.count("q1"), 0u);
  auto [n2, err2] = engine.RunChallenges(ctx, t, 10);
  EXPECT_TRUE(err2);
  EXPECT_EQ(n2, 1);

  // No challenges at all, or no table: nothing to run.
  ASSERT_TRUE(st().DeleteBlob(ctx, "p1"));
  EXPECT_EQ(engine.RunChallenges(ctx, t, 10).first, 0);
  EXPECT_TRUE(engine.RunChallenges(ctx, t, 10).second);
  Target noTable = t;
  noTable.challenges = nullptr;
  EXPECT_EQ(engine.RunChallenges(ctx, noTable, 10).first, 0);

  // An answer that is no challenge answer.
  ASSERT_TRUE(put("p2", "x"));
  // The challenge for p2 is already stored; from here on the server answers it with a 500, which
  // ends the run with none passed.
  setScript(500, "");
  auto [n3, err3] = engine.RunChallenges(ctx, t, 10);
  EXPECT_EQ(n3, 0);
  EXPECT_EQ(err3.error().Message(), "challenge for p2: buddy answered 500");
}

TEST_F(RemoteTest, Ping) {
  ASSERT_TRUE(put("p1", "12345"));
  auto p = engine.Ping(ctx, t);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->quotaBytes, 1 << 30);
  // Exactly the five bytes of p1 stored above.
  EXPECT_EQ(p->usedBytes, 5);
  setScript(403, std::string(transport::kRefusalBody));
  // Holds only while the transport's refusal body names not_paired in quotes, which is what
  // statusErr looks for.
  EXPECT_TRUE(engine.Ping(ctx, t).error().Is(ErrNotAccepted));
  setScript(200, "{not json");
  EXPECT_TRUE(engine.Ping(ctx, t).error().Message().starts_with("decode ping: "));
  Target noClient = t;
  noClient.client = nullptr;
  // No "buddy not reachable" in front: send returns before doRequest, so onGiveUp is not called.
  EXPECT_EQ(engine.Ping(ctx, noClient).error().Message(), "build request: no HTTP client for the buddy");
}

TEST_F(RemoteTest, UploadLimit) {
  // 1000 bytes per second still lets one read take 65,536 bytes (the bucket
  // starts full); the next upload waits for the tokens.
  engine.SetUploadLimit(1000);
  auto start = std::chrono::steady_clock::now();
  // Exactly the burst for this limit, so the upload passes without waiting and leaves the bucket
  // about empty.
  ASSERT_TRUE(put("p1", std::string(65536, 'a')));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  auto [c, cancel] = WithTimeout(ctx, 300ms);
  // 1,000 bytes need about a second's tokens at this rate, far more than the 300 ms the context
  // allows.
  auto slow = st().PutBlob(c, "p2", AsBytes(std::string(1000, 'b')), {});
  EXPECT_FALSE(slow);
  // Clears the process-wide limiter. With it still set, the 1 MiB upload below would take over 17
  // minutes.
  engine.SetUploadLimit(0);
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(put("p3", std::string(1 << 20, 'c')));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // The bucket's rate holds over many reads.
  TokenBucket b(1 << 20, 65536);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < 24; i++) ASSERT_TRUE(b.Wait(ctx, 65536));  // 1.5 MiB, 64 KiB of it free
  auto took = std::chrono::steady_clock::now() - start;
  // After the free 64 KiB, 1,507,328 bytes remain at 1,048,576 per second, which takes about 1.44
  // s. The lower bound sits just under that.
  EXPECT_GE(took, 1300ms);
  EXPECT_LT(took, 2500ms);
}

}  // namespace
}  // namespace tavik::engine
