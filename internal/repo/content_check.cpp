// What the storage holds next to what the index says: ListPacks and Verify.
#include <algorithm>
#include <atomic>

#include "base/format.h"
#include "repo/content_impl.h"
#include "repo/cpus.h"
#include "repo/parallel.h"

namespace tavik::repo {

namespace {
// What the packs being read by Verify may hold at once.
constexpr int64_t kVerifyMemory = 64 << 20;
}  // namespace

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
  // Packs are checked on several threads, as many as the CPUs this process
  // may use and the memory budget allow (each holds one whole pack); the
  // problems are reported in the order of the packs.
  std::vector<std::vector<Error>> problems(packs.size());
  std::atomic<uint64_t> checked{0}, unreferenced{0}, contents{0};
  int64_t largest = 1;
  for (const auto& p : packs) largest = std::max(largest, p.length);
  size_t threads = vopts.readContents
                       ? std::clamp<size_t>(kVerifyMemory / largest, 1, static_cast<size_t>(UsableCPUs()))
                       : 1;
  TAVIK_TRY(ParallelFor(ctx, packs.size(), threads, [&](size_t k) -> Status {
    const PackInfo& p = packs[k];
    auto& out = problems[k];
    if (p.contents.empty()) {
      unreferenced++;
      return Ok();
    }
    checked++;
    if (p.length < 0) {
      out.push_back(Errorf("pack {} listed in the index is missing", p.id));
      return Ok();
    }
    uint64_t need = 0;
    for (const auto& c : p.contents) need = std::max<uint64_t>(need, uint64_t{c.offset} + c.packedLength);
    if (need > static_cast<uint64_t>(p.length)) {
      out.push_back(Errorf("pack {} is shorter than its index says ({} of {} bytes)", p.id, p.length, need));
      return Ok();
    }
    if (!vopts.readContents) return Ok();
    Bytes blob;
    core.stats.storageReads++;
    auto st = core.storage->GetBlob(ctx, p.id, 0, -1, blob);
    if (!st) {
      if (ctx.Done()) return Fail(ctx.Cause());
      out.push_back(Wrap(st.error(), fmt::format("read pack {}", p.id)));
      return Ok();
    }
    core.stats.storageBytesRead += blob.size();
    if (auto t = ReadPackTrailer(core.keys, p.id, blob); !t) out.push_back(t.error());
    for (const auto& c : p.contents) {
      contents++;
      auto sealed = std::span<const uint8_t>(blob).subspan(c.offset, c.packedLength);
      auto r =
          OpenContent(core.keys, c.id, c.compressed ? kFlagCompressed : 0, c.originalLength, sealed, true);
      if (!r) out.push_back(Wrap(r.error(), fmt::format("pack {}", p.id)));
    }
    return Ok();
  }));
  res.packsChecked = checked;
  res.unreferencedPacks = unreferenced;
  res.contentsChecked = contents;
  for (auto& v : problems) {
    for (auto& e : v) res.problems.push_back(std::move(e));
  }
  return res;
}

}  // namespace tavik::repo
