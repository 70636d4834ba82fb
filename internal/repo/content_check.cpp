// What the storage holds next to what the index says: ListPacks and Verify.
#include <algorithm>

#include "base/format.h"
#include "repo/content_impl.h"

namespace tavik::repo {

Result<std::vector<PackInfo>> ContentManager::Impl::listPacks(const Context& ctx) {
  std::map<BlobID, PackInfo> out;
  for (char pre : {kDataPackPrefix, kMetadataPackPrefix}) {
    TAVIK_TRY_WRAP(core.storage->ListBlobs(ctx, std::string(1, pre),
                                           [&](const BlobMetadata& m) -> Status {
                                             PackInfo& p = out[m.id];
                                             p.id = m.id;
                                             p.kind = pre == kDataPackPrefix ? ContentKind::kData
                                                                             : ContentKind::kMetadata;
                                             p.length = m.length;
                                             p.modTime = m.modTime;
                                             return Ok();
                                           }),
                   "list packs");
  }
  for (auto& [n, v] : EntriesByPack(core.index)) {
    PackTable::Pack r = core.packs.Get(n);
    if (r.state == PackState::kOpen || r.state == PackState::kSealed) continue;
    auto it = out.find(r.id);
    if (it == out.end()) {
      PackInfo p;
      p.id = r.id;
      p.kind = r.kind;
      p.length = -1;
      it = out.emplace(r.id, std::move(p)).first;
    }
    for (const auto& e : v) {
      it->second.contents.push_back(ContentInfo{e.id, r.kind, r.id, e.offset, e.packedLength,
                                                e.originalLength, (e.flags & kFlagCompressed) != 0});
    }
  }
  std::vector<PackInfo> list;
  list.reserve(out.size());
  for (auto& [id, p] : out) list.push_back(std::move(p));
  return list;
}

Result<std::vector<PackInfo>> ContentManager::ListPacks(const Context& ctx) { return impl_->listPacks(ctx); }

Result<VerifyResult> ContentManager::Verify(const Context& ctx, const VerifyOptions& vopts) {
  ContentCore& core = impl_->core;
  VerifyResult res;
  res.problems = impl_->indexes.Problems();
  TAVIK_ASSIGN(auto packs, impl_->listPacks(ctx));
  Bytes blob;
  for (const auto& p : packs) {
    TAVIK_TRY(ctx.Err());
    if (p.contents.empty()) {
      res.unreferencedPacks++;
      continue;
    }
    res.packsChecked++;
    if (p.length < 0) {
      res.problems.push_back(Errorf("pack {} listed in the index is missing", p.id));
      continue;
    }
    uint64_t need = 0;
    for (const auto& c : p.contents) need = std::max<uint64_t>(need, uint64_t{c.offset} + c.packedLength);
    if (need > static_cast<uint64_t>(p.length)) {
      res.problems.push_back(
          Errorf("pack {} is shorter than its index says ({} of {} bytes)", p.id, p.length, need));
      continue;
    }
    if (!vopts.readContents) continue;
    core.stats.storageReads++;
    auto st = core.storage->GetBlob(ctx, p.id, 0, -1, blob);
    if (!st) {
      res.problems.push_back(Wrap(st.error(), fmt::format("read pack {}", p.id)));
      continue;
    }
    core.stats.storageBytesRead += blob.size();
    if (auto t = ReadPackTrailer(core.keys, p.id, blob); !t) res.problems.push_back(t.error());
    for (const auto& c : p.contents) {
      res.contentsChecked++;
      auto sealed = std::span<const uint8_t>(blob).subspan(c.offset, c.packedLength);
      auto r =
          OpenContent(core.keys, c.id, c.compressed ? kFlagCompressed : 0, c.originalLength, sealed, true);
      if (!r) res.problems.push_back(Wrap(r.error(), fmt::format("pack {}", p.id)));
    }
  }
  return res;
}

}  // namespace tavik::repo
