// What the storage holds next to what the index says: ListPacks and Verify.
#include <algorithm>
#include <atomic>

#include "base/format.h"
#include "repo/content_impl.h"
#include "repo/cpus.h"
#include "repo/parallel.h"

namespace tavik::repo {

namespace {
// What the threads of Verify may hold at once: per thread one range of a pack
// (neighbouring contents read together, up to kVerifyRange or one larger
// content) and the content being checked.
constexpr int64_t kVerifyMemory = 64 << 20;
constexpr uint64_t kVerifyRange = 4 << 20;
}  // namespace

// Works from the end of the pack: the fixed-size footer gives the trailer's length, and the
// trailer lies directly before the footer, where the contents end. `length` has to be the blob's
// real size, since both offsets are counted back from it.
Result<PackTrailer> ReadTrailerOf(const Context& ctx, ContentCore& core, const BlobID& id, uint64_t length) {
  // Without this check the unsigned subtraction below would wrap for a tiny blob and ask for a
  // huge offset.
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

// Starts from the packs the storage lists and joins the index entries to them by pack ID. A pack
// without entries keeps an empty `contents`; a pack only the index knows gets length -1. The map
// leaves the result sorted by ID.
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
    // The bytes of these packs are still in memory, so their absence from the listing is no loss;
    // adding them here would make Verify call them missing.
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

// Damage ends up in `res.problems` and does not make the call fail, so a caller has to look at
// both. Without readContents only the listed lengths are compared with the index.
Result<VerifyResult> ContentManager::Verify(const Context& ctx, const VerifyOptions& vopts) {
  ContentCore& core = impl_->core;
  VerifyResult res;
  res.problems = impl_->indexes.Problems();
  TAVIK_ASSIGN(auto packs, impl_->listPacks(ctx));
  // Packs are checked on several threads, as many as the CPUs this process
  // may use and the memory budget allow; the problems are reported in the
  // order of the packs.
  std::vector<std::vector<Error>> problems(packs.size());
  std::atomic<uint64_t> checked{0}, unreferenced{0}, contents{0};
  uint64_t largestPacked = 0, largestOriginal = 0;
  for (const auto& p : packs) {
    for (const auto& c : p.contents) {
      largestPacked = std::max<uint64_t>(largestPacked, c.packedLength);
      largestOriginal = std::max<uint64_t>(largestOriginal, c.originalLength);
    }
  }
  // Example: with contents of at most 1 MiB, packed and unpacked, a thread needs 4 + 1 = 5 MiB, so
  // 64 / 5 allows 12 threads, fewer on fewer CPUs. A content of 64 MiB makes it 128 MiB; the
  // division then gives 0 and the clamp raises it to 1.
  const auto perThread = static_cast<int64_t>(std::max(kVerifyRange, largestPacked) + largestOriginal);
  size_t threads = vopts.readContents ? std::clamp<size_t>(kVerifyMemory / std::max<int64_t>(perThread, 1), 1,
                                                           static_cast<size_t>(UsableCPUs()))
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
    // A read error is a finding about this pack unless the context is done; then it ends the whole
    // run instead of being filed under every remaining pack.
    auto readFailed = [&](const Error& e) -> Status {
      if (ctx.Done()) return Fail(ctx.Cause());
      out.push_back(e);
      return Ok();
    };
    if (auto t = ReadTrailerOf(ctx, core, p.id, static_cast<uint64_t>(p.length)); !t) {
      if (!t.error().Is(ErrCorruptPack)) return readFailed(t.error());
      // A corrupt trailer does not end the pack: the contents are located by the index, so they
      // can still be checked.
      out.push_back(t.error());
    }
    // The contents by offset, read in ranges of neighbours.
    std::vector<const ContentInfo*> order;
    order.reserve(p.contents.size());
    for (const auto& c : p.contents) order.push_back(&c);
    std::sort(order.begin(), order.end(),
              [](const ContentInfo* a, const ContentInfo* b) { return a->offset < b->offset; });
    Bytes range;
    for (size_t i = 0; i < order.size();) {
      uint64_t from = order[i]->offset, to = from + order[i]->packedLength;
      size_t j = i + 1;
      // The first content is taken at any size, later ones while the range stays within 4 MiB.
      // With three contents of 1.5 MiB from offset 0 the ends are 1.5, 3 and 4.5 MiB: two share a
      // read, the third starts the next.
      for (; j < order.size() && uint64_t{order[j]->offset} + order[j]->packedLength - from <= kVerifyRange;
           j++)
        to = std::max<uint64_t>(to, uint64_t{order[j]->offset} + order[j]->packedLength);
      core.stats.storageReads++;
      auto st = core.storage->GetBlob(ctx, p.id, static_cast<int64_t>(from), static_cast<int64_t>(to - from),
                                      range);
      if (!st) return readFailed(Wrap(st.error(), fmt::format("read pack {}", p.id)));
      // The spans below are cut by index offsets, so a shorter buffer would be read past its end.
      if (range.size() != to - from) {
        out.push_back(
            Errorf("pack {}: short read ({} of {} bytes at {})", p.id, range.size(), to - from, from));
        return Ok();
      }
      core.stats.storageBytesRead += range.size();
      for (; i < j; i++) {
        const ContentInfo& c = *order[i];
        // Counted before it is opened, so damaged contents are part of contentsChecked too.
        contents++;
        auto sealed = std::span<const uint8_t>(range).subspan(c.offset - from, c.packedLength);
        // listPacks reduced the index flags to a bool, which is turned back into the flag here.
        // The final `true` asks for the check that ordinary reads make depend on verifyOnRead.
        auto r =
            OpenContent(core.keys, c.id, c.compressed ? kFlagCompressed : 0, c.originalLength, sealed, true);
        if (!r) out.push_back(Wrap(r.error(), fmt::format("pack {}", p.id)));
      }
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
