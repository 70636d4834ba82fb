// Retries as a storage decorator: every operation that reaches the storage is
// tried again after a transient failure (a dropped connection, a timeout, an
// I/O hiccup), with a growing pause between attempts. Definite answers of the
// storage (the sentinels of blob.h: not found, already exists, bad range,
// unsupported) are returned at once, and so is the end of the context: a wait
// between attempts ends early with the context's error.
//
//   RetryPolicy p{.attempts = 3, .initialBackoff = 1s};       // waits 1 s, then 2 s
//   p.transient = [](const Error& e) { return e.Is(ErrTransport); };
//   p.onGiveUp = [](const Error& e) { return Wrap(e, "buddy not reachable"); };
//   auto storage = std::make_shared<RetryingStorage>(remote, p);
//
// Operations that are not idempotent are made safe to repeat:
// - PutBlob with doNotRecreate: when a later attempt finds the blob present,
//   the stored bytes are compared with ours; equal bytes mean an earlier
//   attempt stored it (success), others give ErrBlobAlreadyExists.
// - ListBlobs: a listing that fails midway is started again and blobs already
//   passed to the callback are not passed again. An error of the callback
//   itself is never retried.
// - DeleteBlob: ErrBlobNotFound after an earlier failed attempt is returned as
//   it is (callers treat it as success).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "repo/storage_wrapper.h"

namespace tavik::repo {

// True for errors worth another attempt: anything but the storage sentinels
// of blob.h and the end of a context.
bool IsTransientStorageError(const Error& e);

struct RetryPolicy {
  // Tries per operation, the first included (1: no retries).
  int attempts = 3;
  // The pause before the second attempt; each further pause is
  // `backoffMultiplier` times longer, at most `maxBackoff`.
  Duration initialBackoff = std::chrono::milliseconds(200);
  double backoffMultiplier = 2;
  Duration maxBackoff = std::chrono::seconds(30);
  // Which errors are retried; empty: IsTransientStorageError.
  std::function<bool(const Error&)> transient;
  // Called before each pause (for logging): the operation ("get", "put",
  // ...), the blob ID (empty for a listing or capacity), the error and the
  // number of the attempt that failed (from 1).
  std::function<void(std::string_view op, std::string_view id, const Error& err, int attempt, Duration pause)>
      onRetry;
  // Maps the last transient error when the attempts are used up (or the
  // context ended after a transient failure); empty: returned unchanged.
  std::function<Error(const Error& last)> onGiveUp;

  // The pause after the failed attempt number `attempt` (from 1).
  Duration Backoff(int attempt) const;
};

class RetryingStorage final : public StorageWrapper {
 public:
  RetryingStorage(std::shared_ptr<BlobStorage> target, RetryPolicy policy);

  const RetryPolicy& Policy() const { return policy_; }

  Status GetBlob(const Context& ctx, const BlobID& id, int64_t offset, int64_t length, Bytes& out) override;
  Result<BlobMetadata> GetMetadata(const Context& ctx, const BlobID& id) override;
  Status PutBlob(const Context& ctx, const BlobID& id, std::span<const uint8_t> data,
                 const PutOptions& opts) override;
  Status DeleteBlob(const Context& ctx, const BlobID& id) override;
  Status ListBlobs(const Context& ctx, std::string_view prefix, const ListCallback& cb) override;
  Status ExtendBlobRetention(const Context& ctx, const BlobID& id, RetentionMode mode,
                             std::chrono::seconds period) override;
  Result<Capacity> GetCapacity(const Context& ctx) override;

 private:
  // Runs `attempt(n)` (returning Status or Result<T>) under the policy; a
  // failure is final, whatever the error, once `*final` is true.
  template <class F>
  auto run(const Context& ctx, std::string_view op, std::string_view id, F&& attempt,
           const bool* final = nullptr) -> decltype(attempt(0));
  bool transient(const Error& e) const;

  RetryPolicy policy_;
};

}  // namespace tavik::repo
