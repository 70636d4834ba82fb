// ContentManager::Impl: the parts of the content layer put together (see
// content_internal.h for the map of files and the lock order).
#pragma once

#include <atomic>
#include <mutex>

#include "repo/content_internal.h"
#include "repo/content_read.h"
#include "repo/index_set.h"
#include "repo/pack_writer.h"

namespace tavik::repo {

struct ContentManager::Impl {
  Impl(std::shared_ptr<BlobStorage> st, const Format& f, ContentOptions o)
      : core(std::move(st), f, std::move(o)), writer(core), indexes(core), reader(core, writer) {}

  ContentCore core;
  PackWriter writer;
  IndexSet indexes;
  ContentReader reader;

  // One Flush, compaction or garbage collection step at a time (outermost lock).
  std::mutex flushMu;
  std::atomic<bool> closed{false};

  // Stores every pending pack, then one index blob for the packs stored since
  // the last flush. The caller holds flushMu.
  Status flushLocked(const Context& ctx);
  Status flush(const Context& ctx) {
    std::lock_guard lock(flushMu);
    return flushLocked(ctx);
  }
  Status refresh(const Context& ctx);
  Result<std::vector<PackInfo>> listPacks(const Context& ctx);
};

}  // namespace tavik::repo
