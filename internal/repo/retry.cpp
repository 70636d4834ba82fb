/*
 * Repeats failed blob storage calls with growing pauses between attempts. Each storage method
 * passes its call as a lambda to `run`, which alone decides whether to return, wait or give up.
 * Puts and listings need more than a plain repeat, since a failed attempt may already have stored
 * the blob or passed on part of the list.
 */
#include "repo/retry.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <unordered_set>

namespace tavik::repo {

// Works by exclusion: an error that matches none of these counts as transient, so a new kind of
// definite error has to be added here or it will be retried.
bool IsTransientStorageError(const Error& e) {
  for (const Error* definite :
       {&ErrBlobNotFound, &ErrBlobAlreadyExists, &ErrInvalidOffsetOrLength, &ErrUnsupportedPutOption,
        &ErrSetTimeUnsupported, &ErrObjectLockingUnsupported, &ErrUnsupportedMethod, &ErrCanceled,
        &ErrDeadlineExceeded}) {
    if (e.Is(*definite)) return false;
  }
  return true;
}

Duration RetryPolicy::Backoff(int attempt) const {
  // The first retry has exponent 0. With an initial 100 ms, multiplier 2 and maximum 300 ms,
  // attempts 1, 2 and 3 give 100, 200 and 300 ms. The cap is applied while still in double, so a
  // huge power can't overflow the integer cast.
  double ns =
      static_cast<double>(initialBackoff.count()) * std::pow(backoffMultiplier, std::max(0, attempt - 1));
  double cap = static_cast<double>(maxBackoff.count());
  return Duration(static_cast<Duration::rep>(std::min(ns, cap)));
}

RetryingStorage::RetryingStorage(std::shared_ptr<BlobStorage> target, RetryPolicy policy)
    : StorageWrapper(std::move(target)), policy_(std::move(policy)) {}

bool RetryingStorage::transient(const Error& e) const {
  return policy_.transient ? policy_.transient(e) : IsTransientStorageError(e);
}

template <class F>
auto RetryingStorage::run(const Context& ctx, std::string_view op, std::string_view id, F&& attempt,
                          const bool* final) -> decltype(attempt(0)) {
  // Counts all calls, the first included; zero or less still makes one call.
  const int attempts = std::max(1, policy_.attempts);
  for (int n = 0;; n++) {
    auto r = attempt(n);
    // `final` is read after the attempt, which may have just set it.
    if (r || (final && *final)) return r;
    Error err = r.error();
    // Cancellation is checked again because a policy's own `transient` may accept it.
    if (!transient(err) || err.Is(ErrCanceled) || err.Is(ErrDeadlineExceeded)) return r;
    // With 3 attempts this is reached at n = 2, after two pauses.
    if (n + 1 >= attempts || ctx.Done()) {
      if (policy_.onGiveUp) return Fail(policy_.onGiveUp(err));
      return r;
    }
    Duration pause = policy_.Backoff(n + 1);
    if (policy_.onRetry) policy_.onRetry(op, id, err, n + 1, pause);
    if (ctx.WaitFor(pause)) return Fail(ctx.Cause());
  }
}

Status RetryingStorage::GetBlob(const Context& ctx, const BlobID& id, int64_t offset, int64_t length,
                                Bytes& out) {
  return run(ctx, "get", id, [&](int) { return StorageWrapper::GetBlob(ctx, id, offset, length, out); });
}

Result<BlobMetadata> RetryingStorage::GetMetadata(const Context& ctx, const BlobID& id) {
  return run(ctx, "stat", id, [&](int) { return StorageWrapper::GetMetadata(ctx, id); });
}

Status RetryingStorage::PutBlob(const Context& ctx, const BlobID& id, std::span<const uint8_t> data,
                                const PutOptions& opts) {
  return run(ctx, "put", id, [&](int n) -> Status {
    Status st = StorageWrapper::PutBlob(ctx, id, data, opts);
    // On the first attempt an existing blob can't come from this call, so the error stands.
    if (st || n == 0 || !opts.doNotRecreate || !st.error().Is(ErrBlobAlreadyExists)) return st;
    // An earlier attempt may have stored the blob before its answer was lost.
    Bytes stored;
    Status got = StorageWrapper::GetBlob(ctx, id, 0, -1, stored);
    // If this error is transient, `run` repeats the put, and n stays above 0, so the comparison is
    // tried again.
    if (!got) return got;
    // Other content under this id means a real conflict.
    if (!std::equal(stored.begin(), stored.end(), data.begin(), data.end())) return st;
    if (opts.getModTime) {
      TAVIK_ASSIGN(BlobMetadata m, StorageWrapper::GetMetadata(ctx, id));
      *opts.getModTime = m.modTime;
    }
    return Ok();
  });
}

Status RetryingStorage::DeleteBlob(const Context& ctx, const BlobID& id) {
  return run(ctx, "delete", id, [&](int) { return StorageWrapper::DeleteBlob(ctx, id); });
}

Status RetryingStorage::ListBlobs(const Context& ctx, std::string_view prefix, const ListCallback& cb) {
  // Blobs already passed on, so that a repeated listing doesn't pass them twice.
  std::unordered_set<BlobID> seen;
  std::optional<Error> cbErr;
  bool callerFailed = false;  // the caller's own error is never retried
  return run(
      ctx, "list", prefix,
      [&](int) -> Status {
        Status st = StorageWrapper::ListBlobs(ctx, prefix, [&](const BlobMetadata& m) -> Status {
          if (!seen.insert(m.id).second) return Ok();
          Status c = cb(m);
          if (!c) cbErr = c.error();
          return c;
        });
        // Returns the callback's own error, whatever the listing made of it, and stops `run` even
        // if that error looks transient.
        if (!st && cbErr) {
          callerFailed = true;
          return Fail(*cbErr);
        }
        return st;
      },
      &callerFailed);
}

Status RetryingStorage::ExtendBlobRetention(const Context& ctx, const BlobID& id, RetentionMode mode,
                                            std::chrono::seconds period) {
  return run(ctx, "extend retention", id,
             [&](int) { return StorageWrapper::ExtendBlobRetention(ctx, id, mode, period); });
}

Result<Capacity> RetryingStorage::GetCapacity(const Context& ctx) {
  return run(ctx, "capacity", "", [&](int) { return StorageWrapper::GetCapacity(ctx); });
}

}  // namespace tavik::repo
