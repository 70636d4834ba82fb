// A BlobStorage that passes every call to another one: the base of storage
// decorators (retries, counting, latency, rate limits). Override only what
// the decorator changes.
//
//   class Logged final : public StorageWrapper {
//    public:
//     using StorageWrapper::StorageWrapper;
//     Status DeleteBlob(const Context& ctx, const BlobID& id) override {
//       log.Info("delete", {{"blob", id}});
//       return StorageWrapper::DeleteBlob(ctx, id);
//     }
//   };
#pragma once

#include <memory>

#include "repo/blob.h"

namespace tavik::repo {

class StorageWrapper : public BlobStorage {
 public:
  explicit StorageWrapper(std::shared_ptr<BlobStorage> target) : target_(std::move(target)) {}

  BlobStorage& Target() const { return *target_; }

  Status GetBlob(const Context& ctx, const BlobID& id, int64_t offset, int64_t length, Bytes& out) override {
    return target_->GetBlob(ctx, id, offset, length, out);
  }
  Result<BlobMetadata> GetMetadata(const Context& ctx, const BlobID& id) override {
    return target_->GetMetadata(ctx, id);
  }
  Status PutBlob(const Context& ctx, const BlobID& id, std::span<const uint8_t> data,
                 const PutOptions& opts) override {
    return target_->PutBlob(ctx, id, data, opts);
  }
  Status DeleteBlob(const Context& ctx, const BlobID& id) override { return target_->DeleteBlob(ctx, id); }
  Status ListBlobs(const Context& ctx, std::string_view prefix, const ListCallback& cb) override {
    return target_->ListBlobs(ctx, prefix, cb);
  }
  repo::ConnectionInfo ConnectionInfo() const override { return target_->ConnectionInfo(); }
  std::string DisplayName() const override { return target_->DisplayName(); }
  Status Close(const Context& ctx) override { return target_->Close(ctx); }
  Status FlushCaches(const Context& ctx) override { return target_->FlushCaches(ctx); }
  Status ExtendBlobRetention(const Context& ctx, const BlobID& id, RetentionMode mode,
                             std::chrono::seconds period) override {
    return target_->ExtendBlobRetention(ctx, id, mode, period);
  }
  Result<Capacity> GetCapacity(const Context& ctx) override { return target_->GetCapacity(ctx); }
  bool IsReadOnly() const override { return target_->IsReadOnly(); }

 private:
  std::shared_ptr<BlobStorage> target_;
};

}  // namespace tavik::repo
