#include "repo/cache.h"

#include <algorithm>
#include <vector>

#include "base/file.h"

namespace tavik::repo {

namespace fs = std::filesystem;

BlobCache::BlobCache(fs::path dir, uint64_t maxBytes) : dir_(std::move(dir)), maxBytes_(maxBytes) {
  if (dir_.empty()) return;
  if (!MakeDirs(dir_ / "blobs", 0700)) {
    dir_.clear();  // unusable folder: fall back to memory
    if (maxBytes_ > (64u << 20)) maxBytes_ = 64u << 20;
    return;
  }
  Chmod(dir_, 0700).IgnoreError();  // made by an earlier version with other bits: still usable
  // Index what is there, oldest first, so trimming removes the least recent.
  struct Found {
    BlobID id;
    uint64_t size;
    int64_t mtimeNs;
  };
  std::vector<Found> found;
  const fs::path blobs = dir_ / "blobs";
  // A cache folder that can't be read entirely starts with what was found.
  Walk(
      Context::Background(), blobs,
      [&](const std::string& rel, const StatEntry& e) -> Result<WalkStep> {
        if (!e.info || e.info->type != FileType::kRegular) return WalkStep::kContinue;
        if (!ValidBlobID(e.name)) {
          tavik::Remove(blobs / rel).IgnoreError();  // a temporary file left by a crash
        } else {
          found.push_back({e.name, static_cast<uint64_t>(e.info->size), e.info->mtimeNs});
        }
        return WalkStep::kContinue;
      },
      [](const std::string&, const Error&) { return Ok(); })
      .IgnoreError();
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.mtimeNs < b.mtimeNs; });
  for (auto& f : found) {
    order_.push_back(f.id);
    items_[f.id] = Item{f.size, std::prev(order_.end()), nullptr};
    total_ += f.size;
  }
  std::lock_guard lock(mu_);
  trimLocked();
}

fs::path BlobCache::pathOf(const BlobID& id) const {
  return dir_ / "blobs" / id.substr(0, std::min<size_t>(3, id.size())) / id;
}

bool BlobCache::Get(const BlobID& id, Bytes& out) {
  std::unique_lock lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return false;
  order_.splice(order_.end(), order_, it->second.pos);
  if (!OnDisk()) {
    out = *it->second.data;
    return true;
  }
  uint64_t size = it->second.size;
  lock.unlock();
  // Read straight into `out`: index blobs are tens of MiB in all.
  auto f = File::Open(pathOf(id), OpenFlags::kRead);
  auto st = f ? f->Stat() : Result<FileInfo>(Fail(f.error()));
  if (st && static_cast<uint64_t>(st->size) == size) {
    out.resize(size);
    auto n = f->ReadAt(out, 0);
    if (n && *n == size) return true;
  }
  out.clear();
  Remove(id);
  return false;
}

bool BlobCache::GetRange(const BlobID& id, uint64_t offset, uint32_t length, Bytes& out) {
  std::unique_lock lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end() || offset + length > it->second.size) return false;
  order_.splice(order_.end(), order_, it->second.pos);
  if (!OnDisk()) {
    const Bytes& d = *it->second.data;
    out.assign(d.begin() + static_cast<ptrdiff_t>(offset),
               d.begin() + static_cast<ptrdiff_t>(offset + length));
    return true;
  }
  lock.unlock();
  auto f = File::Open(pathOf(id), OpenFlags::kRead);
  out.resize(length);
  auto n = f ? f->ReadAt(out, static_cast<int64_t>(offset)) : Result<size_t>(Fail(f.error()));
  if (!n || *n != length) {
    Remove(id);
    return false;
  }
  return true;
}

bool BlobCache::Has(const BlobID& id) {
  std::lock_guard lock(mu_);
  return items_.contains(id);
}

void BlobCache::Put(const BlobID& id, std::span<const uint8_t> data) {
  if (data.size() > maxBytes_) return;
  if (OnDisk()) {
    auto p = pathOf(id);
    if (!MakeDirs(p.parent_path(), 0700)) return;
    // No fsync: a cache entry lost in a crash is fetched again, a damaged one
    // fails authentication and is removed.
    if (!WriteFileAtomic(p, data, {.mode = 0600, .sync = false})) return;
  }
  std::lock_guard lock(mu_);
  auto it = items_.find(id);
  if (it != items_.end()) {
    total_ -= it->second.size;
    order_.erase(it->second.pos);
    items_.erase(it);
  }
  order_.push_back(id);
  Item item{data.size(), std::prev(order_.end()), nullptr};
  if (!OnDisk()) item.data = std::make_shared<const Bytes>(data.begin(), data.end());
  items_[id] = std::move(item);
  total_ += data.size();
  trimLocked();
}

void BlobCache::Remove(const BlobID& id) {
  {
    std::lock_guard lock(mu_);
    auto it = items_.find(id);
    if (it == items_.end()) return;
    total_ -= it->second.size;
    order_.erase(it->second.pos);
    items_.erase(it);
  }
  if (OnDisk()) tavik::Remove(pathOf(id)).IgnoreError();  // a leftover is removed at the next open
}

void BlobCache::RetainOnly(char prefix, const std::unordered_set<BlobID>& keep) {
  std::vector<BlobID> gone;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, item] : items_) {
      if (!id.empty() && id[0] == prefix && !keep.contains(id)) gone.push_back(id);
    }
  }
  for (const auto& id : gone) Remove(id);
}

void BlobCache::trimLocked() {
  while (total_ > maxBytes_ && !order_.empty()) {
    BlobID id = order_.front();
    order_.pop_front();
    auto it = items_.find(id);
    if (it != items_.end()) {
      total_ -= it->second.size;
      items_.erase(it);
    }
    if (OnDisk()) tavik::Remove(pathOf(id)).IgnoreError();  // a leftover is removed at the next open
  }
}

}  // namespace tavik::repo
