#include "repo/gc.h"

#include <algorithm>
#include <unordered_set>

#include "base/format.h"

namespace tavik::repo {

namespace {

// A pack's own list of contents, in two range reads.
Result<PackTrailer> readTrailer(const Context& ctx, ContentCore& core, const BlobID& id, uint64_t length) {
  if (length < kPackFooterSize) return Fail(Wrap(ErrCorruptPack, fmt::format("pack {}: too short", id)));
  Bytes foot, sealed;
  core.stats.storageReads += 2;
  TAVIK_TRY_WRAP(
      core.storage->GetBlob(ctx, id, static_cast<int64_t>(length - kPackFooterSize), kPackFooterSize, foot),
      fmt::format("read pack {}", id));
  TAVIK_ASSIGN(uint32_t len, PackTrailerLength(id, foot, length));
  uint64_t dataEnd = length - kPackFooterSize - len;
  TAVIK_TRY_WRAP(core.storage->GetBlob(ctx, id, static_cast<int64_t>(dataEnd), len, sealed),
                 fmt::format("read pack {}", id));
  return DecodePackTrailer(core.keys, id, sealed, dataEnd);
}

}  // namespace

Result<GCPlan> PlanGarbageCollection(const Context& ctx, ContentManager::Impl& im, const ContentIDSet& live,
                                     const GCOptions& opts) {
  TAVIK_TRY(im.flush(ctx));
  TAVIK_TRY(im.refresh(ctx));
  // An unreadable index may list contents that are still needed: deleting
  // "unreferenced" packs now could destroy them.
  if (auto e = im.indexes.FirstUnreadable()) return Fail(Wrap(*e, "garbage collection refused"));
  TAVIK_ASSIGN(auto packs, im.listPacks(ctx));
  const Time cutoff = std::chrono::system_clock::now() - opts.minPackAge;
  GCPlan plan;
  GCResult& f = plan.figures;
  std::vector<const PackInfo*> unindexed;
  for (const auto& p : packs) {
    if (p.length < 0) continue;  // indexed but missing: nothing to delete
    bool old = p.modTime <= cutoff;
    if (p.contents.empty()) {
      if (old) unindexed.push_back(&p);
      continue;
    }
    if (!old) continue;
    uint64_t total = 0, dead = 0;
    size_t liveCount = 0;
    for (const auto& c : p.contents) {
      total += c.packedLength;
      if (live.contains(c.id)) {
        liveCount++;
      } else {
        dead += c.packedLength;
      }
    }
    if (liveCount == 0) {
      plan.remove.push_back(p.id);
      f.contentsDropped += p.contents.size();
      f.bytesFreed += static_cast<uint64_t>(p.length);
    } else if (static_cast<double>(dead) >= opts.rewriteThreshold * static_cast<double>(total) && dead > 0) {
      GCPlan::Rewrite rw{p.id, p.kind, {}};
      rw.keep.reserve(liveCount);
      for (const auto& c : p.contents) {
        if (live.contains(c.id)) {
          rw.keep.push_back(c);
        } else {
          f.contentsDropped++;
        }
      }
      f.bytesFreed += static_cast<uint64_t>(p.length);
      plan.rewrite.push_back(std::move(rw));
    }
  }
  // Unreferenced packs that hold live contents (their index blob was lost) are
  // indexed again instead of deleted; their trailers tell what they hold.
  ContentIDSet recovered;  // contents of the packs to recover so far
  for (const auto* p : unindexed) {
    TAVIK_TRY(ctx.Err());
    auto t = readTrailer(ctx, im.core, p->id, static_cast<uint64_t>(p->length));
    ContentKind kind = p->id[0] == kDataPackPrefix ? ContentKind::kData : ContentKind::kMetadata;
    bool needed = false;
    if (t) {
      needed = t->kind == kind && std::any_of(t->entries.begin(), t->entries.end(), [&](const PackEntry& e) {
                 return live.contains(e.id) && !im.core.index.Contains(e.id) && !recovered.contains(e.id);
               });
    } else if (!t.error().Is(ErrCorruptPack)) {
      return Fail(t.error());
    }
    if (needed) {
      for (const auto& e : t->entries) recovered.insert(e.id);
      plan.recover.push_back(GCPlan::Recover{p->id, kind, std::move(t->entries)});
    } else {
      plan.unreferenced.push_back(p->id);
      f.bytesFreed += static_cast<uint64_t>(p->length);
    }
  }
  f.packsDeleted = plan.remove.size();
  f.packsRewritten = plan.rewrite.size();
  f.unreferencedPacksDeleted = plan.unreferenced.size();
  f.packsRecovered = plan.recover.size();
  return plan;
}

Result<GCResult> ExecuteGarbageCollection(const Context& ctx, ContentManager::Impl& im, const GCPlan& plan) {
  ContentCore& core = im.core;
  GCResult res = plan.figures;
  // 1. Index the recovered packs again (with the next flush).
  for (const auto& r : plan.recover) {
    uint32_t n = core.packs.Add(r.pack, r.kind, PackState::kStored);
    for (const auto& e : r.entries) {
      core.index.TryInsert(e.id, IndexEntry{n, e.offset, e.packedLength, e.originalLength, e.flags});
    }
    core.packs.Recovered(n, r.entries);
  }
  // 2. Copy the live contents of packs to rewrite into new packs.
  Bytes blob;
  for (const auto& rw : plan.rewrite) {
    TAVIK_TRY(ctx.Err());
    core.stats.storageReads++;
    TAVIK_TRY_WRAP(core.storage->GetBlob(ctx, rw.pack, 0, -1, blob), fmt::format("read pack {}", rw.pack));
    core.stats.storageBytesRead += blob.size();
    for (const auto& c : rw.keep) {
      if (uint64_t{c.offset} + c.packedLength > blob.size()) {
        return Fail(Wrap(ErrCorruptPack, fmt::format("pack {} is shorter than its index says", rw.pack)));
      }
      auto sealed = std::span<const uint8_t>(blob).subspan(c.offset, c.packedLength);
      uint8_t flags = c.compressed ? kFlagCompressed : 0;
      // Check before copying: a damaged content must not be spread further.
      TAVIK_TRY(OpenContent(core.keys, c.id, flags, c.originalLength, sealed, false));
      TAVIK_TRY(im.writer.CopySealed(ctx, rw.kind, PackEntry{c.id, 0, 0, c.originalLength, flags}, sealed));
    }
  }
  // 3. Store the new packs and index them.
  TAVIK_TRY(im.flush(ctx));
  // 4. Forget the contents of deleted and rewritten packs (the live ones of
  //    rewritten packs point to their new packs now), then write one compact
  //    index that supersedes all others and delete those.
  std::unordered_set<BlobID> gone(plan.remove.begin(), plan.remove.end());
  for (const auto& rw : plan.rewrite) gone.insert(rw.pack);
  std::vector<uint8_t> goneNum;
  core.packs.ForEach(
      [&](uint32_t, const PackTable::Pack& p) { goneNum.push_back(gone.contains(p.id) ? 1 : 0); });
  core.index.EraseIf(
      [&](const ContentID&, const IndexEntry& e) { return e.pack < goneNum.size() && goneNum[e.pack]; });
  {
    std::lock_guard lock(im.flushMu);
    TAVIK_ASSIGN_WRAP(res.indexesCompacted, im.indexes.Compact(ctx), "compact indexes");
  }
  // 5. Only now delete packs: no index in effect names them any more.
  auto del = [&](const BlobID& id) -> Status {
    TAVIK_TRY_WRAP(DeleteBlobIfExists(ctx, *core.storage, id), fmt::format("delete pack {}", id));
    core.cache.Remove(id);
    return Ok();
  };
  for (const auto& id : plan.remove) TAVIK_TRY(del(id));
  for (const auto& rw : plan.rewrite) TAVIK_TRY(del(rw.pack));
  for (const auto& id : plan.unreferenced) TAVIK_TRY(del(id));
  core.packs.Deleted(goneNum);
  return res;
}

}  // namespace tavik::repo
