#include "repo/gc.h"

#include <algorithm>

#include "base/format.h"

namespace tavik::repo {

Result<GCPlan> PlanGarbageCollection(const Context& ctx, ContentManager::Impl& im, const ContentIDSet& live,
                                     const GCOptions& opts) {
  ContentCore& core = im.core;
  TAVIK_TRY(im.flush(ctx));
  TAVIK_TRY(im.refresh(ctx));
  // An unreadable index may list contents that are still needed: deleting
  // "unreferenced" packs now could destroy them.
  if (auto e = im.indexes.FirstUnreadable()) return Fail(Wrap(*e, "garbage collection refused"));
  std::vector<BlobMetadata> stored;
  for (char pre : {kDataPackPrefix, kMetadataPackPrefix}) {
    TAVIK_TRY_WRAP(core.storage->ListBlobs(ctx, std::string(1, pre),
                                           [&](const BlobMetadata& m) -> Status {
                                             stored.push_back(m);
                                             return Ok();
                                           }),
                   "list packs");
  }
  // The indexed bytes of each pack, live and dead.
  struct Tally {
    uint64_t total = 0, dead = 0;
    uint32_t contents = 0, live = 0;
  };
  std::vector<Tally> tally(core.packs.Size());
  core.index.ForEach([&](const ContentID& id, const IndexEntry& e) {
    if (e.pack >= tally.size()) return;
    Tally& t = tally[e.pack];
    t.total += e.packedLength;
    t.contents++;
    if (live.contains(id)) {
      t.live++;
    } else {
      t.dead += e.packedLength;
    }
  });
  const Time cutoff = std::chrono::system_clock::now() - opts.minPackAge;
  GCPlan plan;
  GCResult& f = plan.figures;
  std::vector<const BlobMetadata*> unindexed;
  for (const auto& m : stored) {
    bool old = m.modTime <= cutoff;
    ContentKind kind = m.id[0] == kDataPackPrefix ? ContentKind::kData : ContentKind::kMetadata;
    auto n = core.packs.Find(m.id);
    const Tally* t = n && *n < tally.size() ? &tally[*n] : nullptr;
    if (t && t->contents > 0) {
      auto state = core.packs.HeadOf(*n).state;
      if (!old || state == PackState::kOpen || state == PackState::kSealed) continue;
      if (t->live == 0) {
        plan.remove.push_back({m.id, kind, *n});
        f.contentsDropped += t->contents;
        f.bytesFreed += static_cast<uint64_t>(m.length);
      } else if (static_cast<double>(t->dead) >= opts.rewriteThreshold * static_cast<double>(t->total) &&
                 t->dead > 0) {
        plan.rewrite.push_back({m.id, kind, *n});
        f.contentsDropped += t->contents - t->live;
        f.bytesFreed += static_cast<uint64_t>(m.length);
      }
    } else if (old) {
      unindexed.push_back(&m);
    }
  }
  // Unreferenced packs that hold live contents (their index blob was lost) are
  // indexed again instead of deleted; their trailers tell what they hold.
  ContentIDSet recovered;  // contents of the packs to recover so far
  for (const auto* m : unindexed) {
    TAVIK_TRY(ctx.Err());
    auto t = ReadTrailerOf(ctx, core, m->id, static_cast<uint64_t>(m->length));
    ContentKind kind = m->id[0] == kDataPackPrefix ? ContentKind::kData : ContentKind::kMetadata;
    bool needed = false;
    if (t) {
      needed = t->kind == kind && std::any_of(t->entries.begin(), t->entries.end(), [&](const PackEntry& e) {
                 return live.contains(e.id) && !core.index.Contains(e.id) && !recovered.contains(e.id);
               });
    } else if (!t.error().Is(ErrCorruptPack)) {
      return Fail(t.error());
    }
    if (needed) {
      for (const auto& e : t->entries) recovered.insert(e.id);
      plan.recover.push_back(GCPlan::Recover{m->id, kind, std::move(t->entries)});
    } else {
      plan.unreferenced.push_back(m->id);
      f.bytesFreed += static_cast<uint64_t>(m->length);
    }
  }
  f.packsDeleted = plan.remove.size();
  f.packsRewritten = plan.rewrite.size();
  f.unreferencedPacksDeleted = plan.unreferenced.size();
  f.packsRecovered = plan.recover.size();
  return plan;
}

namespace {

// The live contents indexed in pack `p` (whose bytes are `blob`), by offset:
// from its trailer, or, when that can't be read, from the index.
std::vector<PackEntry> liveEntries(ContentCore& core, const GCPlan::Pack& p, std::span<const uint8_t> blob,
                                   const ContentIDSet& live) {
  auto here = [&](const ContentID& id, uint32_t offset) {
    IndexEntry cur;
    return live.contains(id) && core.index.Get(id, cur) && cur.pack == p.num && cur.offset == offset;
  };
  std::vector<PackEntry> out;
  if (auto t = ReadPackTrailer(core.keys, p.id, blob)) {
    for (const auto& e : t->entries) {
      if (here(e.id, e.offset)) out.push_back(e);
    }
    return out;
  }
  core.index.ForEach([&](const ContentID& id, const IndexEntry& e) {
    if (e.pack == p.num && live.contains(id))
      out.push_back(PackEntry{id, e.offset, e.packedLength, e.originalLength, e.flags});
  });
  std::sort(out.begin(), out.end(),
            [](const PackEntry& a, const PackEntry& b) { return a.offset < b.offset; });
  return out;
}

}  // namespace

Result<GCResult> ExecuteGarbageCollection(const Context& ctx, ContentManager::Impl& im, const GCPlan& plan,
                                          const ContentIDSet& live) {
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
    TAVIK_TRY_WRAP(core.storage->GetBlob(ctx, rw.id, 0, -1, blob), fmt::format("read pack {}", rw.id));
    core.stats.storageBytesRead += blob.size();
    for (const auto& c : liveEntries(core, rw, blob, live)) {
      if (uint64_t{c.offset} + c.packedLength > blob.size()) {
        return Fail(Wrap(ErrCorruptPack, fmt::format("pack {} is shorter than its index says", rw.id)));
      }
      auto sealed = std::span<const uint8_t>(blob).subspan(c.offset, c.packedLength);
      // Check before copying: a damaged content must not be spread further.
      TAVIK_TRY(OpenContent(core.keys, c.id, c.flags, c.originalLength, sealed, false));
      TAVIK_TRY(im.writer.CopySealed(ctx, rw.kind, c, sealed));
    }
  }
  // 3. Store the new packs and index them.
  TAVIK_TRY(im.flush(ctx));
  // 4. Forget the contents of deleted and rewritten packs (the live ones of
  //    rewritten packs point to their new packs now), then write one compact
  //    index that supersedes all others and delete those.
  std::vector<uint8_t> goneNum(core.packs.Size(), 0);
  for (const auto& p : plan.remove) goneNum[p.num] = 1;
  for (const auto& p : plan.rewrite) goneNum[p.num] = 1;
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
  for (const auto& p : plan.remove) TAVIK_TRY(del(p.id));
  for (const auto& p : plan.rewrite) TAVIK_TRY(del(p.id));
  for (const auto& id : plan.unreferenced) TAVIK_TRY(del(id));
  core.packs.Deleted(goneNum);
  return res;
}

}  // namespace tavik::repo
