/*
 * Runs RetryingStorage over a FlakyStorage, which itself sits over a filesystem store in a
 * temporary folder. A test arms faults in the middle layer, calls an operation through the top
 * one, and then compares the result, the number of calls that reached the middle and the log of
 * pauses. Faults have to be armed before the call they should hit and are used up as calls come
 * in. The call counters run on until SetUp builds a new FlakyStorage.
 */
#include "repo/retry.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/testutil.h"
#include "repo/fsstorage.h"
#include "repo/testutil_status.h"

namespace tavik::repo {
namespace {

using namespace std::chrono_literals;

// Not one of the sentinels of blob.h, so the default predicate takes it for transient. Is() still
// finds it below a Wrap.
const Error ErrFlaky = Error::Sentinel("connection reset");

// Fails the first calls of each operation as told, then passes them on.
class FlakyStorage final : public StorageWrapper {
 public:
  using StorageWrapper::StorageWrapper;

  // The first `n` calls of `op` fail with `err`.
  void FailFirst(const std::string& op, int n, Error err = ErrFlaky) {
    std::lock_guard lock(mu_);
    // Replaces what is left of an earlier plan for the same operation instead of adding to it.
    fail_.insert_or_assign(op, std::pair<int, Error>{n, std::move(err)});
  }
  // The first listing fails after passing `n` blobs on.
  void BreakListingAfter(int n) { breakListAfter_ = n; }
  // The first put stores the blob and then fails (its answer was lost).
  void LoseFirstPutAnswer() { loseFirstPut_ = true; }
  int Calls(const std::string& op) {
    std::lock_guard lock(mu_);
    // An operation that was never called gets a zero entry here, so the answer is 0.
    return calls_[op];
  }

  Status GetBlob(const Context& ctx, const BlobID& id, int64_t offset, int64_t length, Bytes& out) override {
    // The fault comes before the target is asked, so an injected failure leaves the store as it
    // was. The other operations do the same.
    TAVIK_TRY(enter("get"));
    return StorageWrapper::GetBlob(ctx, id, offset, length, out);
  }
  Result<BlobMetadata> GetMetadata(const Context& ctx, const BlobID& id) override {
    TAVIK_TRY(enter("stat"));
    return StorageWrapper::GetMetadata(ctx, id);
  }
  Status PutBlob(const Context& ctx, const BlobID& id, std::span<const uint8_t> data,
                 const PutOptions& o) override {
    TAVIK_TRY(enter("put"));
    Status st = StorageWrapper::PutBlob(ctx, id, data, o);
    // The flag is tested after the status, so a put that fails by itself does not use it up.
    if (st && loseFirstPut_.exchange(false)) return Fail(ErrFlaky);
    return st;
  }
  Status DeleteBlob(const Context& ctx, const BlobID& id) override {
    TAVIK_TRY(enter("delete"));
    return StorageWrapper::DeleteBlob(ctx, id);
  }
  Status ListBlobs(const Context& ctx, std::string_view prefix, const ListCallback& cb) override {
    TAVIK_TRY(enter("list"));
    // Taking the limit disarms it, so the next listing runs through. With -1 the counter goes on
    // to -2, -3 and so on and never meets the 0 that breaks the listing.
    int left = breakListAfter_.exchange(-1);
    return StorageWrapper::ListBlobs(ctx, prefix, [&](const BlobMetadata& m) -> Status {
      // With a limit of 3 three blobs are passed on and the fourth fails. A listing of three blobs
      // or fewer ends without a fault.
      if (left == 0) return Fail(ErrFlaky);
      left--;
      return cb(m);
    });
  }
  Result<Capacity> GetCapacity(const Context& ctx) override {
    TAVIK_TRY(enter("capacity"));
    return StorageWrapper::GetCapacity(ctx);
  }

 private:
  Status enter(const std::string& op) {
    std::lock_guard lock(mu_);
    // Counted before the fault is looked up, so failed attempts count as well.
    calls_[op]++;
    auto it = fail_.find(op);
    if (it != fail_.end() && it->second.first > 0) {
      it->second.first--;
      return Fail(it->second.second);
    }
    return Ok();
  }

  // Guards fail_ and calls_; the two atomics are used without it.
  std::mutex mu_;
  std::map<std::string, std::pair<int, Error>> fail_;
  std::map<std::string, int> calls_;
  std::atomic<int> breakListAfter_{-1};
  std::atomic<bool> loseFirstPut_{false};
};

class RetryTest : public ::testing::Test {
 protected:
  // Tests that loop over cases call this again by hand: it puts back "pa1", which the delete case
  // removes, and starts with a FlakyStorage whose counters are zero.
  void SetUp() override {
    auto fs = NewFilesystemStorage({dir_.path() / "store", false});
    ASSERT_TRUE(fs);
    ASSERT_OK((*fs)->PutBlob(ctx_, "pa1", AsBytes("alpha"), {}));
    flaky_ = std::make_shared<FlakyStorage>(*fs);
  }
  // Retries with pauses short enough for a test, recording each pause.
  RetryPolicy policy(int attempts = 3) {
    RetryPolicy p;
    p.attempts = attempts;
    p.initialBackoff = 1ms;
    // Logs the attempt that failed, so "get#1" stands for the pause between the first and the
    // second try. The lambda holds the fixture's pointer.
    p.onRetry = [this](std::string_view op, std::string_view, const Error&, int attempt, Duration) {
      std::lock_guard lock(mu_);
      retries_.push_back(std::string(op) + "#" + std::to_string(attempt));
    };
    return p;
  }
  // Runs one operation of the storage by name.
  Status call(BlobStorage& st, const std::string& op) {
    Bytes out;
    if (op == "get") return st.GetBlob(ctx_, "pa1", 0, -1, out);
    if (op == "stat") {
      auto m = st.GetMetadata(ctx_, "pa1");
      // Drops the value so that all operations can be compared as a plain Status.
      return m ? Ok() : Status(Fail(m.error()));
    }
    if (op == "put") return st.PutBlob(ctx_, "pa2", AsBytes("beta"), {});
    if (op == "delete") return st.DeleteBlob(ctx_, "pa1");
    if (op == "list") return st.ListBlobs(ctx_, "p", [](const BlobMetadata&) -> Status { return Ok(); });
    if (op == "capacity") {
      auto c = st.GetCapacity(ctx_);
      return c ? Ok() : Status(Fail(c.error()));
    }
    return Fail("unknown op");
  }

  testutil::TempDir dir_;
  Context ctx_ = Context::Background();
  std::shared_ptr<FlakyStorage> flaky_;
  std::mutex mu_;
  std::vector<std::string> retries_;
};

TEST_F(RetryTest, TransientFailuresAreRetriedUntilTheOperationSucceeds) {
  for (std::string op : {"get", "stat", "put", "delete", "list", "capacity"}) {
    SCOPED_TRACE(op);
    SetUp();
    retries_.clear();
    flaky_->FailFirst(op, 2);
    RetryingStorage st(flaky_, policy(3));
    EXPECT_OK(call(st, op));
    // Two failures and one success make three calls, but only the failures are followed by a
    // pause, hence two log entries.
    EXPECT_EQ(flaky_->Calls(op), 3);
    EXPECT_EQ(retries_, (std::vector<std::string>{op + "#1", op + "#2"}));
  }
}

TEST_F(RetryTest, UsedUpAttemptsGiveTheLastErrorThroughOnGiveUp) {
  // More faults than attempts, so the limit of three ends the operation and not a lack of faults.
  flaky_->FailFirst("get", 5);
  RetryPolicy p = policy(3);
  p.onGiveUp = [](const Error& e) { return Wrap(e, "buddy not reachable"); };
  RetryingStorage st(flaky_, p);
  auto r = call(st, "get");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrFlaky));
  EXPECT_EQ(r.error().Message(), "buddy not reachable: connection reset");
  EXPECT_EQ(flaky_->Calls("get"), 3);
}

TEST_F(RetryTest, DefiniteAnswersOfTheStorageAreNotRetried) {
  for (const Error* definite : {&ErrBlobNotFound, &ErrBlobAlreadyExists, &ErrInvalidOffsetOrLength,
                                &ErrUnsupportedPutOption, &ErrUnsupportedMethod, &ErrCanceled}) {
    SCOPED_TRACE(definite->Message());
    SetUp();
    // Wrapped, so the sentinel has to be recognised below another message. With one fault armed a
    // wrong retry would succeed and show in both checks.
    flaky_->FailFirst("get", 1, Wrap(*definite, "storage says"));
    RetryingStorage st(flaky_, policy(3));
    EXPECT_ERROR_IS(call(st, "get"), *definite);
    EXPECT_EQ(flaky_->Calls("get"), 1);
  }
}

TEST_F(RetryTest, TheTransientPredicateDecidesWhatIsRetried) {
  const Error ErrProtocol = Error::Sentinel("buddy answered 500");
  RetryPolicy p = policy(3);
  // Replaces the default predicate, which would have retried ErrProtocol since it is no sentinel
  // of blob.h.
  p.transient = [](const Error& e) { return e.Is(ErrFlaky); };
  RetryingStorage st(flaky_, p);
  flaky_->FailFirst("get", 1, ErrProtocol);
  EXPECT_ERROR_IS(call(st, "get"), ErrProtocol);
  EXPECT_EQ(flaky_->Calls("get"), 1);
  flaky_->FailFirst("get", 1, ErrFlaky);
  EXPECT_OK(call(st, "get"));
  // The counter still holds the call from above: 1, then a failure and a success, makes 3.
  EXPECT_EQ(flaky_->Calls("get"), 3);
}

TEST_F(RetryTest, TheContextEndingDuringAPauseEndsTheOperationAtOnce) {
  flaky_->FailFirst("get", 5);
  RetryPolicy p = policy(3);
  // Far longer than the 5 s allowed below, so finishing in time proves that the pause was cut
  // short.
  p.initialBackoff = 30s;
  RetryingStorage st(flaky_, p);
  auto [ctx, cancel] = WithCancel(ctx_);
  std::jthread canceler([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Bytes out;
  EXPECT_ERROR_IS(st.GetBlob(ctx, "pa1", 0, -1, out), ErrCanceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(flaky_->Calls("get"), 1);
}

TEST_F(RetryTest, NoAttemptFollowsATransientFailureOnceTheContextEnded) {
  auto [ctx, cancel] = WithCancel(ctx_);
  // The context has ended before the first call, yet one attempt is made, because the flaky layer
  // fails it without looking at the context. That failure is returned, not ErrCanceled.
  cancel();
  flaky_->FailFirst("get", 5);
  RetryPolicy p = policy(3);
  p.onGiveUp = [](const Error& e) { return Wrap(e, "buddy not reachable"); };
  RetryingStorage st(flaky_, p);
  Bytes out;
  auto r = st.GetBlob(ctx, "pa1", 0, -1, out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrFlaky)) << r.error().Message();
  EXPECT_EQ(flaky_->Calls("get"), 1);
}

TEST_F(RetryTest, BackoffGrowsByTheMultiplierUpToTheLimit) {
  RetryPolicy p;
  p.initialBackoff = 1s;
  p.backoffMultiplier = 2;
  p.maxBackoff = 5s;
  // The pause is 1 s doubled once per further attempt: 1, 2, 4, then 8 cut to the limit of 5.
  // Attempt 10 would give 512 s without the limit.
  struct Case {
    int attempt;
    Duration want;
  } cases[] = {{1, 1s}, {2, 2s}, {3, 4s}, {4, 5s}, {10, 5s}};
  for (const auto& c : cases) EXPECT_EQ(p.Backoff(c.attempt), c.want) << c.attempt;
}

TEST_F(RetryTest, ABrokenListingIsResumedWithoutPassingABlobTwice) {
  for (std::string id : {"pa2", "pa3", "pa4", "pa5"})
    ASSERT_OK(flaky_->Target().PutBlob(ctx_, id, AsBytes(id), {}));
  // The first listing passes three of the five blobs and breaks at the fourth. The second starts
  // from the beginning, so the first three have to be held back.
  flaky_->BreakListingAfter(3);
  RetryingStorage st(flaky_, policy(3));
  std::map<std::string, int> seen;
  ASSERT_OK(st.ListBlobs(ctx_, "p", [&](const BlobMetadata& m) -> Status {
    seen[m.id]++;
    return Ok();
  }));
  EXPECT_EQ(seen, (std::map<std::string, int>{{"pa1", 1}, {"pa2", 1}, {"pa3", 1}, {"pa4", 1}, {"pa5", 1}}));
  EXPECT_EQ(flaky_->Calls("list"), 2);
}

TEST_F(RetryTest, AnErrorOfTheListingCallbackIsReturnedAndNotRetried) {
  RetryingStorage st(flaky_, policy(3));
  // The very error that is retried when the storage gives it, so its coming from the callback is
  // what has to stop the retry.
  auto r = st.ListBlobs(ctx_, "p", [&](const BlobMetadata&) -> Status { return Fail(ErrFlaky); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrFlaky));
  EXPECT_EQ(flaky_->Calls("list"), 1);
}

// A do-not-recreate put whose first answer was lost finds its own blob.
TEST_F(RetryTest, ARepeatedCreateOnlyPutSucceedsWhenTheBlobHoldsItsBytes) {
  flaky_->LoseFirstPutAnswer();
  RetryingStorage st(flaky_, policy(3));
  EXPECT_OK(st.PutBlob(ctx_, "pnew", AsBytes("mine"), {.doNotRecreate = true}));
  EXPECT_EQ(flaky_->Calls("put"), 2);
}

TEST_F(RetryTest, ARepeatedCreateOnlyPutFailsWhenAnotherBlobIsThere) {
  RetryingStorage st(flaky_, policy(3));
  // This fault strikes before the store is reached, so "pa1" still holds "alpha" when the second
  // attempt finds it and the comparison fails.
  flaky_->FailFirst("put", 1);
  EXPECT_ERROR_IS(st.PutBlob(ctx_, "pa1", AsBytes("not alpha"), {.doNotRecreate = true}),
                  ErrBlobAlreadyExists);
  Bytes out;
  ASSERT_OK(flaky_->GetBlob(ctx_, "pa1", 0, -1, out));
  EXPECT_EQ(AsText(out), "alpha");
}

}  // namespace
}  // namespace tavik::repo
