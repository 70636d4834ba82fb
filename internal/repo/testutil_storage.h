// Storage decorators for tests: counting calls and injecting faults.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "repo/storage_wrapper.h"

namespace tavik::repo::testutil {

// Passes every call on, counting reads and writes per blob prefix, and lets a
// test fail puts whose ID matches a predicate.
class CountingStorage final : public StorageWrapper {
 public:
  using StorageWrapper::StorageWrapper;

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
    auto st = StorageWrapper::GetBlob(ctx, id, offset, length, out);
    if (st) bytesRead += static_cast<int64_t>(out.size());
    return st;
  }
  Result<BlobMetadata> GetMetadata(const Context& ctx, const BlobID& id) override {
    metas++;
    return StorageWrapper::GetMetadata(ctx, id);
  }
  Status PutBlob(const Context& ctx, const BlobID& id, std::span<const uint8_t> data,
                 const PutOptions& o) override {
    puts++;
    {
      std::lock_guard lock(mu_);
      if (failPut_ && failPut_(id)) return Fail(Errorf("injected failure storing {}", id));
    }
    return StorageWrapper::PutBlob(ctx, id, data, o);
  }
  Status DeleteBlob(const Context& ctx, const BlobID& id) override {
    deletes++;
    return StorageWrapper::DeleteBlob(ctx, id);
  }
  Status ListBlobs(const Context& ctx, std::string_view prefix, const ListCallback& cb) override {
    lists++;
    return StorageWrapper::ListBlobs(ctx, prefix, cb);
  }

 private:
  mutable std::mutex mu_;
  std::vector<BlobID> getIDs_;
  std::function<bool(const BlobID&)> failPut_;
};

// A storage across a slow network: every GetBlob waits `latency` first. Counts
// how many reads of each blob prefix run at once at most. Its connection
// names the kind "slow-test" (register it with RegisterSlowStorageKind), so
// that a repository connected through it opens through it again.
class SlowStorage final : public StorageWrapper {
 public:
  SlowStorage(std::shared_ptr<BlobStorage> inner, Duration latency)
      : StorageWrapper(std::move(inner)), latency_(latency) {}

  // Most reads of blobs starting with `prefix` in flight at once.
  int MaxConcurrentReads(char prefix) const {
    std::lock_guard lock(mu_);
    auto it = maxInFlight_.find(prefix);
    return it == maxInFlight_.end() ? 0 : it->second;
  }
  void ResetCounts() {
    std::lock_guard lock(mu_);
    maxInFlight_.clear();
  }

  Status GetBlob(const Context& ctx, const BlobID& id, int64_t offset, int64_t length, Bytes& out) override {
    char prefix = id.empty() ? 0 : id[0];
    {
      std::lock_guard lock(mu_);
      int n = ++inFlight_[prefix];
      maxInFlight_[prefix] = std::max(maxInFlight_[prefix], n);
    }
    ctx.WaitFor(latency_);
    auto st = StorageWrapper::GetBlob(ctx, id, offset, length, out);
    std::lock_guard lock(mu_);
    --inFlight_[prefix];
    return st;
  }
  repo::ConnectionInfo ConnectionInfo() const override {
    auto inner = StorageWrapper::ConnectionInfo();
    return {"slow-test",
            {{"inner", {{"kind", inner.kind}, {"options", inner.options}}},
             {"latencyMs", std::chrono::duration_cast<std::chrono::milliseconds>(latency_).count()}}};
  }

 private:
  Duration latency_;
  mutable std::mutex mu_;
  std::map<char, int> inFlight_, maxInFlight_;
};

inline void RegisterSlowStorageKind() {
  RegisterStorageKind("slow-test", [](const nlohmann::json& o) -> Result<std::shared_ptr<BlobStorage>> {
    TAVIK_ASSIGN(auto inner,
                 OpenStorage({o.at("inner").at("kind").get<std::string>(), o.at("inner").at("options")}));
    return std::shared_ptr<BlobStorage>(
        std::make_shared<SlowStorage>(inner, std::chrono::milliseconds(o.at("latencyMs").get<int64_t>())));
  });
}

}  // namespace tavik::repo::testutil
