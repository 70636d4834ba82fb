// Storage wrappers for tests: counting calls and injecting faults.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "repo/blob.h"

namespace tavik::repo::testutil {

// Passes every call to `inner`, counting reads and writes per blob prefix, and
// lets a test fail puts or gets whose ID matches a predicate.
class CountingStorage final : public BlobStorage {
 public:
  explicit CountingStorage(std::shared_ptr<BlobStorage> inner) : inner_(std::move(inner)) {}

  std::atomic<int> gets{0}, puts{0}, lists{0}, metas{0}, deletes{0};
  std::atomic<int64_t> bytesRead{0};

  // Counts of GetBlob calls whose ID starts with `prefix`.
  int GetsWithPrefix(char prefix) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& id : getIDs_) n += !id.empty() && id[0] == prefix;
    return n;
  }
  void ResetCounts() {
    gets = puts = lists = metas = deletes = 0;
    bytesRead = 0;
    std::lock_guard lock(mu_);
    getIDs_.clear();
  }
  void FailPutsWhere(std::function<bool(const BlobID&)> f) {
    std::lock_guard lock(mu_);
    failPut_ = std::move(f);
  }

  Status GetBlob(const Context& ctx, const BlobID& id, int64_t offset, int64_t length, Bytes& out) override {
    gets++;
    {
      std::lock_guard lock(mu_);
      getIDs_.push_back(id);
    }
    auto st = inner_->GetBlob(ctx, id, offset, length, out);
    if (st) bytesRead += static_cast<int64_t>(out.size());
    return st;
  }
  Result<BlobMetadata> GetMetadata(const Context& ctx, const BlobID& id) override {
    metas++;
    return inner_->GetMetadata(ctx, id);
  }
  Status PutBlob(const Context& ctx, const BlobID& id, std::span<const uint8_t> data,
                 const PutOptions& o) override {
    puts++;
    {
      std::lock_guard lock(mu_);
      if (failPut_ && failPut_(id)) return Fail(Errorf("injected failure storing {}", id));
    }
    return inner_->PutBlob(ctx, id, data, o);
  }
  Status DeleteBlob(const Context& ctx, const BlobID& id) override {
    deletes++;
    return inner_->DeleteBlob(ctx, id);
  }
  Status ListBlobs(const Context& ctx, std::string_view prefix, const ListCallback& cb) override {
    lists++;
    return inner_->ListBlobs(ctx, prefix, cb);
  }
  repo::ConnectionInfo ConnectionInfo() const override { return inner_->ConnectionInfo(); }
  std::string DisplayName() const override { return inner_->DisplayName(); }
  Status Close(const Context& ctx) override { return inner_->Close(ctx); }
  Status FlushCaches(const Context& ctx) override { return inner_->FlushCaches(ctx); }
  Status ExtendBlobRetention(const Context& ctx, const BlobID& id, RetentionMode m,
                             std::chrono::seconds p) override {
    return inner_->ExtendBlobRetention(ctx, id, m, p);
  }
  Result<Capacity> GetCapacity(const Context& ctx) override { return inner_->GetCapacity(ctx); }
  bool IsReadOnly() const override { return inner_->IsReadOnly(); }

 private:
  std::shared_ptr<BlobStorage> inner_;
  mutable std::mutex mu_;
  std::vector<BlobID> getIDs_;
  std::function<bool(const BlobID&)> failPut_;
};

}  // namespace tavik::repo::testutil
