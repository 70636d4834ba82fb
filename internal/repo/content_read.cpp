/*
 * Finds contents through the index and returns them opened, either one at a time or many with
 * merged range reads. Read looks the entry up, lets readSealed try memory, cache and storage in
 * that order, and opens the bytes; bytes from the cache that do not open are fetched again from
 * the storage. ReadMany sends whatever is not in a stored data pack through Read and spreads the
 * rest over threads, which share a counter for the next range, a stop flag and the first error.
 * Its callback can therefore run on several threads at once.
 */
#include "repo/content_read.h"

#include <algorithm>
#include <map>
#include <thread>

#include "base/format.h"

namespace tavik::repo {

namespace {

// Range reads of one data pack are merged when the gap between two wanted
// contents is at most this, up to the options' maxRange bytes per request
// (the storage may be a peer across a network: few requests, several in
// flight).
constexpr uint64_t kMaxGap = 256 << 10;

Error shortPack(const BlobID& id) {
  return Wrap(ErrCorruptPack, fmt::format("pack {} is shorter than its index says", id));
}

}  // namespace

// The first reader to find `id` absent from `fetching_` enters it and reads the blob with the lock
// released; the others wait. Once woken they look in the cache first, so after a failed fetch, or
// for a pack the cache did not keep, the next one fetches again. The ID has to be erased on
// failure too, or those waiters would sleep on.
Status ContentReader::fetchToCache(const Context& ctx, const BlobID& id) {
  {
    std::unique_lock lock(fetchMu_);
    fetchCv_.wait(lock, [&] { return !fetching_.contains(id); });
    if (core_.cache.Has(id)) return Ok();
    fetching_.insert(id);
  }
  Bytes b;
  core_.stats.storageReads++;
  auto st = core_.storage->GetBlob(ctx, id, 0, -1, b);
  if (st) {
    core_.stats.storageBytesRead += b.size();
    core_.cache.Put(id, b);
  }
  {
    std::lock_guard lock(fetchMu_);
    fetching_.erase(id);
  }
  fetchCv_.notify_all();
  return st;
}

Status ContentReader::readSealed(const Context& ctx, const IndexEntry& e, Bytes& out, bool& fromCache,
                                 bool skipCache) {
  fromCache = false;
  // The copy of the pack record shares ownership of `data`, so the bytes outlive an upload that
  // ends meanwhile.
  auto fromMemory = [&](const PackTable::Pack& p) {
    if (p.state != PackState::kSealed || !p.data) return false;
    auto sl = p.data->Slice(e.offset, e.packedLength);
    out.assign(sl.begin(), sl.end());
    return true;
  };
  PackTable::Pack p = core_.packs.Get(e.pack);
  if (fromMemory(p)) return Ok();
  if (p.state == PackState::kDropped)
    return Fail(Wrap(ErrContentNotFound, fmt::format("pack {} was not stored", p.id)));
  if (writer_.ReadOpen(p.kind, e.pack, e.offset, e.packedLength, out)) return Ok();
  // Sealed between the two looks above.
  if (fromMemory(core_.packs.Get(e.pack))) return Ok();
  if (p.kind == ContentKind::kMetadata && !skipCache) {
    if (core_.cache.GetRange(p.id, e.offset, e.packedLength, out)) {
      core_.stats.cacheHits++;
      fromCache = true;
      return Ok();
    }
    auto st = fetchToCache(ctx, p.id);
    if (!st) return Fail(Wrap(st.error(), fmt::format("read pack {}", p.id)));
    if (core_.cache.GetRange(p.id, e.offset, e.packedLength, out)) {
      fromCache = true;
      return Ok();
    }
    // Too big for the cache or the pack is shorter than indexed: read directly.
  }
  core_.stats.storageReads++;
  auto st = core_.storage->GetBlob(ctx, p.id, e.offset, e.packedLength, out);
  if (!st) {
    // The storage refusing the range means that the pack ends before the indexed content does,
    // which is damage and not a storage fault.
    if (st.error().Is(ErrInvalidOffsetOrLength)) return Fail(shortPack(p.id));
    return Fail(Wrap(st.error(), fmt::format("read pack {}", p.id)));
  }
  core_.stats.storageBytesRead += out.size();
  return Ok();
}

Result<Bytes> ContentReader::Read(const Context& ctx, const ContentID& id) {
  IndexEntry e;
  if (!core_.index.Get(id, e)) return Fail(Wrap(ErrContentNotFound, id.String()));
  Bytes sealed;
  bool fromCache = false;
  TAVIK_TRY(readSealed(ctx, e, sealed, fromCache, false));
  auto r = OpenContent(core_.keys, id, e.flags, e.originalLength, sealed, core_.opts.verifyOnRead);
  if (!r && fromCache) {
    // A damaged cache file: drop it and read from the storage.
    core_.cache.Remove(core_.packs.ID(e.pack));
    TAVIK_TRY(readSealed(ctx, e, sealed, fromCache, true));
    r = OpenContent(core_.keys, id, e.flags, e.originalLength, sealed, core_.opts.verifyOnRead);
  }
  if (r) {
    core_.stats.contentsRead++;
    core_.stats.bytesRead += r->size();
  }
  return r;
}

// Callbacks come in three stages: unknown IDs while grouping, then the single reads, both on the
// calling thread, then the ranges in no fixed order. An ID given twice is called back twice. An
// error from `cb` ends the call; a failed read alone does not.
Status ContentReader::ReadMany(const Context& ctx, std::span<const ContentID> ids,
                               const std::function<Status(const ContentID&, Result<Bytes>)>& cb,
                               const ContentManager::ReadManyOptions& opts) {
  const uint64_t maxRange = std::max<uint64_t>(opts.maxRange, 1);
  // Group stored data contents by pack; everything else is read one by one
  // (in memory, or metadata through the cache).
  std::map<uint32_t, std::vector<std::pair<ContentID, IndexEntry>>> byPack;
  std::vector<ContentID> single;
  for (const auto& id : ids) {
    IndexEntry e;
    if (!core_.index.Get(id, e)) {
      TAVIK_TRY(cb(id, Fail(Wrap(ErrContentNotFound, id.String()))));
      continue;
    }
    auto h = core_.packs.HeadOf(e.pack);
    bool ranged =
        h.kind == ContentKind::kData && (h.state == PackState::kIndexed || h.state == PackState::kStored);
    if (ranged) {
      byPack[e.pack].emplace_back(id, e);
    } else {
      single.push_back(id);
    }
  }
  for (const auto& id : single) {
    TAVIK_TRY(ctx.Err());
    TAVIK_TRY(cb(id, Read(ctx, id)));
  }
  // Ranges of data packs, each one GetBlob, decoded where they were read.
  struct Range {
    BlobID pack;
    uint64_t start = 0, end = 0;
    std::span<const std::pair<ContentID, IndexEntry>> items;
  };
  std::vector<Range> ranges;
  for (auto& [n, list] : byPack) {
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a.second.offset < b.second.offset; });
    BlobID pid = core_.packs.ID(n);
    size_t i = 0;
    while (i < list.size()) {
      uint64_t start = list[i].second.offset;
      uint64_t end = start + list[i].second.packedLength;
      size_t j = i + 1;
      while (j < list.size()) {
        uint64_t o = list[j].second.offset, e = o + list[j].second.packedLength;
        // A gap is fetched and thrown away to save a request. With 100,000 bytes at offset 0 and a
        // content at 300,000, the gap of 200,000 is below 262,144 and both share a range, maxRange
        // permitting; at 400,000 a new one starts. A content larger than maxRange still gets a
        // range of its own.
        if (o > end + kMaxGap || std::max(end, e) - start > maxRange) break;
        end = std::max(end, e);
        j++;
      }
      ranges.push_back(Range{pid, start, end, std::span(list).subspan(i, j - i)});
      i = j;
    }
  }
  std::atomic<size_t> next{0};
  std::mutex errMu;
  std::optional<Error> firstErr;
  std::atomic<bool> stop{false};
  auto fail = [&](Error e) {
    std::lock_guard lock(errMu);
    if (!firstErr) firstErr = std::move(e);
    stop = true;
  };
  auto work = [&] {
    Bytes buf;
    // The atomic increment gives each range to one thread. `stop` is looked at only between
    // ranges, so a range already begun is finished unless its own callback fails.
    for (size_t r; !stop && (r = next++) < ranges.size();) {
      if (ctx.Done()) {
        fail(ctx.Cause());
        return;
      }
      const Range& rg = ranges[r];
      core_.stats.storageReads++;
      auto st = core_.storage->GetBlob(ctx, rg.pack, static_cast<int64_t>(rg.start),
                                       static_cast<int64_t>(rg.end - rg.start), buf);
      if (!st) {
        Error err = st.error().Is(ErrInvalidOffsetOrLength)
                        ? shortPack(rg.pack)
                        : Wrap(st.error(), fmt::format("read pack {}", rg.pack));
        // A failed range is reported for each of its contents and the other ranges go on; whether
        // to give up is left to `cb`.
        for (const auto& it : rg.items) {
          if (auto c = cb(it.first, Fail(err)); !c) return fail(c.error());
        }
        continue;
      }
      core_.stats.storageBytesRead += buf.size();
      for (const auto& [id, e] : rg.items) {
        auto sealed = std::span<const uint8_t>(buf).subspan(e.offset - rg.start, e.packedLength);
        auto r2 = OpenContent(core_.keys, id, e.flags, e.originalLength, sealed, core_.opts.verifyOnRead);
        if (r2) {
          core_.stats.contentsRead++;
          core_.stats.bytesRead += r2->size();
        }
        if (auto c = cb(id, std::move(r2)); !c) return fail(c.error());
      }
    }
  };
  std::vector<std::thread> helpers;
  // The calling thread works as well: with 4 threads and 10 ranges 3 helpers start, with one range
  // or none no helper does.
  for (size_t t = 1; t < std::min(std::max<size_t>(opts.threads, 1), ranges.size()); t++)
    helpers.emplace_back(work);
  work();
  for (auto& h : helpers) h.join();
  if (firstErr) return Fail(*firstErr);
  return Ok();
}

}  // namespace tavik::repo
