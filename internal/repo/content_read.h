// Reading contents (part of the content layer, see content_internal.h).
//
// Contents still in memory (an open or sealed pack) are served from there;
// metadata packs are fetched whole into the cache on first use (one request
// per pack, concurrent readers wait for the same fetch); data contents are
// read by range. ReadMany merges the wanted contents of a data pack into
// ranges (gaps up to 256 KiB, at most 16 MiB each) and runs up to 4 range
// reads at once, decoding and calling back from those threads.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_set>

#include "repo/content_internal.h"
#include "repo/pack_writer.h"

namespace tavik::repo {

class ContentReader {
 public:
  ContentReader(ContentCore& core, PackWriter& writer) : core_(core), writer_(writer) {}

  Result<Bytes> Read(const Context& ctx, const ContentID& id);
  Status ReadMany(const Context& ctx, std::span<const ContentID> ids,
                  const std::function<Status(const ContentID&, Result<Bytes>)>& cb,
                  const ContentManager::ReadManyOptions& o);

 private:
  // The sealed bytes of one content; `fromCache` tells where they came from.
  Status readSealed(const Context& ctx, const IndexEntry& e, Bytes& out, bool& fromCache, bool skipCache);
  // Fetches a metadata pack into the cache (once, however many readers ask).
  Status fetchToCache(const Context& ctx, const BlobID& id);

  ContentCore& core_;
  PackWriter& writer_;

  std::mutex fetchMu_;
  std::condition_variable fetchCv_;  // a fetch ended
  // State below is protected by fetchMu_.
  std::unordered_set<BlobID> fetching_;
};

}  // namespace tavik::repo
