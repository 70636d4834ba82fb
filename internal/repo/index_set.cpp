/*
 * Keeps the in-memory content index in step with the index blobs on storage. Load lists those
 * blobs, readBlobs decodes the new ones, and they go oldest first to build when nothing was held
 * before, or to merge on a refresh. When packs are checked too, entries whose pack is gone or too
 * short are left out and counted as problems. Write stores new blobs, and Compact uses it to
 * replace the loaded blobs by fresh ones before deleting them. The sets of known blob IDs and the
 * problem lists share mu_, which is not held across storage calls.
 */
#include "repo/index_set.h"

#include <algorithm>

#include "base/format.h"
#include "repo/cpus.h"
#include "repo/parallel.h"

namespace tavik::repo {

namespace {
// Index blobs fetched at once when the cache lacks them.
constexpr size_t kIndexFetchThreads = 8;
}  // namespace

// Groups the index by pack number, with each pack's entries in offset order. The counts only size
// the lists, so an entry added between the two passes still lands in its list.
std::map<uint32_t, std::vector<PackEntry>> EntriesByPack(const ContentIndex& index) {
  // Counted first, so that each pack's list is allocated once at its size.
  std::unordered_map<uint32_t, size_t> counts;
  index.ForEach([&](const ContentID&, const IndexEntry& e) { counts[e.pack]++; });
  std::map<uint32_t, std::vector<PackEntry>> by;
  for (const auto& [n, c] : counts) by[n].reserve(c);
  index.ForEach([&](const ContentID& id, const IndexEntry& e) {
    by[e.pack].push_back(PackEntry{id, e.offset, e.packedLength, e.originalLength, e.flags});
  });
  for (auto& [n, v] : by) {
    std::sort(v.begin(), v.end(), [](const PackEntry& a, const PackEntry& b) { return a.offset < b.offset; });
  }
  return by;
}

// ---- loading

Result<IndexSet::PackLengths> IndexSet::listPackLengths(const Context& ctx) {
  PackLengths lengths;
  for (char pre : {kDataPackPrefix, kMetadataPackPrefix}) {
    TAVIK_TRY_WRAP(core_.storage->ListBlobs(ctx, std::string(1, pre),
                                            [&](const BlobMetadata& m) -> Status {
                                              lengths[m.id] = m.length;
                                              return Ok();
                                            }),
                   "list packs");
  }
  return lengths;
}

// Counts add up over calls while the flag takes the latest value: two blobs naming one missing
// pack with 10 and 5 contents give 15. It takes mu_ itself, and its callers here don't hold it.
void IndexSet::notePackProblem(const BlobID& pack, bool missing, uint64_t count) {
  std::lock_guard lock(mu_);
  auto& p = packProblems_[pack];
  p.first = missing;
  p.second += count;
}

// Without checkPacks, `lengths` stays empty, and build and merge then get a null pointer and
// accept entries for packs that may be gone.
Status IndexSet::Load(const Context& ctx, bool checkPacks) {
  std::optional<PackLengths> lengths;
  if (checkPacks) {
    TAVIK_ASSIGN(auto l, listPackLengths(ctx));
    lengths = std::move(l);
  }
  TAVIK_ASSIGN_WRAP(auto metas, ListAllBlobs(ctx, *core_.storage, std::string(1, kIndexPrefix)),
                    "list indexes");
  std::unordered_set<BlobID> present;
  std::vector<BlobMetadata> todo;
  // Nothing loaded yet: the content index is built in one go.
  bool first = core_.index.Size() == 0;
  {
    std::lock_guard lock(mu_);
    // build replaces the whole content index, so it may run only when there is nothing to lose: no
    // entries and no blob seen before.
    first = first && loaded_.empty() && superseded_.empty();
    for (const auto& m : metas) {
      present.insert(m.id);
      if (!loaded_.contains(m.id) && !superseded_.contains(m.id) && !unreadable_.contains(m.id) &&
          !foreign_.contains(m.id)) {
        todo.push_back(m);
      }
    }
  }
  TAVIK_ASSIGN(auto decoded, readBlobs(ctx, todo));
  // The order decides which entry wins: for one content in two blobs, both build and merge let the
  // later one count, so the newest must come last.
  std::sort(decoded.begin(), decoded.end(),
            [](const auto& a, const auto& b) { return a.second.created < b.second.created; });
  // Collected from all blobs before any is used, since a blob may be superseded by one that sorts
  // after it.
  std::unordered_set<BlobID> superseded;
  for (const auto& [id, ib] : decoded) {
    for (const auto& s : ib.superseded) superseded.insert(s);
  }
  {
    std::lock_guard lock(mu_);
    for (const auto& s : superseded) {
      superseded_.insert(s);
      loaded_.erase(s);
    }
    for (const auto& [id, ib] : decoded) {
      if (!superseded.contains(id)) loaded_.insert(id);
    }
    // A blob found unreadable is not tried again while it stays listed; once it is gone from the
    // storage its error is forgotten too.
    std::erase_if(unreadable_, [&](const auto& kv) { return !present.contains(kv.first); });
  }
  if (first) {
    build(decoded, superseded, lengths ? &*lengths : nullptr);
  } else {
    merge(decoded, superseded, lengths ? &*lengths : nullptr);
  }
  decoded.clear();
  core_.cache.RetainOnly(kIndexPrefix, present);
  if (!lengths) return Ok();
  // Entries loaded now were checked as they were added; those loaded before
  // may name packs deleted since.
  if (!first) dropMissing(*lengths);
  std::unordered_set<BlobID> metaPacks;
  for (const auto& [id, len] : *lengths) {
    if (id[0] == kMetadataPackPrefix) metaPacks.insert(id);
  }
  core_.cache.RetainOnly(kMetadataPackPrefix, metaPacks);
  std::lock_guard lock(mu_);
  for (const auto& [id, p] : packProblems_) {
    // Logged once per pack, however many later loads add to its count.
    if (!loggedPackProblems_.insert(id).second) continue;
    core_.opts.log.Warn(p.first ? "indexed pack is missing" : "indexed pack is truncated",
                        {{"pack", id}, {"contents", p.second}});
  }
  return Ok();
}

Result<std::vector<std::pair<BlobID, IndexBlob>>> IndexSet::readBlobs(const Context& ctx,
                                                                      const std::vector<BlobMetadata>& todo) {
  // From the cache where it has them, else from the storage; several at once
  // (decoding is CPU work, and a new device or a lost cache must not fetch
  // them one after another).
  std::vector<std::optional<IndexBlob>> got(todo.size());
  // At least 8 threads even on few CPUs, because they also wait for the storage: 4 CPUs give 8, 16
  // give 16.
  size_t threads = std::max<size_t>(kIndexFetchThreads, static_cast<size_t>(UsableCPUs()));
  TAVIK_TRY(ParallelFor(ctx, todo.size(), threads, [&](size_t i) -> Status {
    const BlobMetadata& m = todo[i];
    Bytes b;
    // A cached copy counts only if its size equals the listed length and it decodes; otherwise the
    // blob is read from the storage.
    if (core_.cache.Get(m.id, b) && static_cast<int64_t>(b.size()) == m.length) {
      auto d = DecodeIndexBlob(core_.keys, core_.format.repositoryID, m.id, b);
      if (d) {
        core_.stats.cacheHits++;
        got[i] = std::move(*d);
        return Ok();
      }
      core_.cache.Remove(m.id);
    }
    core_.stats.storageReads++;
    auto st = core_.storage->GetBlob(ctx, m.id, 0, -1, b);
    if (!st) {
      if (st.error().Is(ErrBlobNotFound)) return Ok();  // removed by a compaction meanwhile
      return Fail(Wrap(st.error(), fmt::format("read index {}", m.id)));
    }
    core_.stats.storageBytesRead += b.size();
    auto d = DecodeIndexBlob(core_.keys, core_.format.repositoryID, m.id, b);
    if (!d && d.error().Is(ErrForeignBlob)) {
      std::lock_guard lock(mu_);
      // Remembered so that later loads skip it and Compact can delete it; insert also keeps the
      // message to one per blob.
      if (foreign_.insert(m.id).second)
        core_.opts.log.Info("index blob of another repository ignored", {{"index", m.id}});
      return Ok();
    }
    if (!d) {
      core_.opts.log.Warn("unreadable index blob", {{"index", m.id}, {"err", d.error()}});
      std::lock_guard lock(mu_);
      unreadable_.emplace(m.id, d.error());
      return Ok();
    }
    // Cached only after it decoded, so foreign and damaged blobs don't get in.
    core_.cache.Put(m.id, b);
    got[i] = std::move(*d);
    return Ok();
  }));
  std::vector<std::pair<BlobID, IndexBlob>> decoded;
  for (size_t i = 0; i < todo.size(); i++) {
    if (got[i]) decoded.emplace_back(todo[i].id, std::move(*got[i]));
  }
  return decoded;
}

// Gives the pack's number and sets `len` to its listed length, or to -1 when packs aren't checked.
// A pack absent from the listing gets no number, and all its entries are counted as forgotten.
std::optional<uint32_t> IndexSet::packOf(const IndexPack& p, const PackLengths* lengths, int64_t& len) {
  len = -1;
  if (lengths) {
    auto it = lengths->find(p.id);
    if (it == lengths->end()) {
      notePackProblem(p.id, true, p.entries.size());
      return std::nullopt;
    }
    len = it->second;
  }
  return core_.packs.Add(p.id, p.kind, PackState::kIndexed);
}

namespace {
// The sum is taken in 64 bits: offset 4294967000 plus 1000 would wrap to 704 in 32 bits and pass.
// An entry ending exactly at the pack's end is fine, and a negative length means unchecked.
bool beyond(const PackEntry& e, int64_t packLength) {
  return packLength >= 0 && uint64_t{e.offset} + e.packedLength > static_cast<uint64_t>(packLength);
}
}  // namespace

void IndexSet::build(std::vector<std::pair<BlobID, IndexBlob>>& decoded,
                     const std::unordered_set<BlobID>& superseded, const PackLengths* lengths) {
  // Pack numbers first, in blob order (the pack table hands them out one by
  // one); then each blob's entries are sorted into shards on its own thread.
  // Oldest blob first: of two entries for one content, the newer counts.
  std::vector<std::vector<std::pair<std::optional<uint32_t>, int64_t>>> packs(decoded.size());
  std::vector<ContentIndex::Builder> parts;
  parts.reserve(decoded.size());
  for (size_t k = 0; k < decoded.size(); k++) {
    const auto& [id, ib] = decoded[k];
    size_t total = 0;
    if (!superseded.contains(id)) {
      for (const auto& p : ib.packs) {
        int64_t len;
        auto n = packOf(p, lengths, len);
        // Missing packs are recorded as well, so that packs[k][j] stays the partner of
        // ib.packs[j].
        packs[k].emplace_back(n, len);
        total += p.entries.size();
      }
    }
    // A superseded blob gets an empty builder, which keeps parts[k] matched to decoded[k].
    parts.emplace_back(total);
  }
  ParallelFor(Context::Background(), decoded.size(), static_cast<size_t>(UsableCPUs()),
              [&](size_t k) -> Status {
                auto& ib = decoded[k].second;
                for (size_t j = 0; j < packs[k].size(); j++) {
                  auto& p = ib.packs[j];
                  auto [n, len] = packs[k][j];
                  if (!n) continue;
                  uint64_t tooShort = 0;
                  for (const auto& e : p.entries) {
                    if (beyond(e, len)) {
                      tooShort++;
                      continue;
                    }
                    parts[k].Add(e.id, IndexEntry{*n, e.offset, e.packedLength, e.originalLength, e.flags});
                  }
                  if (tooShort) notePackProblem(p.id, false, tooShort);
                  // Swapping with an empty vector frees the memory at once, which clear() would
                  // not, so decoded entries and builders don't both stay at full size.
                  std::vector<PackEntry>().swap(p.entries);
                }
                return Ok();
              })
      .IgnoreError();  // the steps never fail
  core_.index.Replace(std::move(parts), UsableCPUs());
}

// Unlike build, this adds to an index already in use, entry by entry. An existing entry is
// overwritten unless it lies in a different pack that isn't in state kIndexed.
void IndexSet::merge(const std::vector<std::pair<BlobID, IndexBlob>>& decoded,
                     const std::unordered_set<BlobID>& superseded, const PackLengths* lengths) {
  for (const auto& [id, ib] : decoded) {
    if (superseded.contains(id)) continue;
    for (const auto& p : ib.packs) {
      int64_t len;
      auto n = packOf(p, lengths, len);
      if (!n) continue;
      uint64_t tooShort = 0;
      for (const auto& e : p.entries) {
        if (beyond(e, len)) {
          tooShort++;
          continue;
        }
        IndexEntry cur;
        // Contents written in this session stay where they are.
        if (core_.index.Get(e.id, cur) && cur.pack != *n &&
            core_.packs.HeadOf(cur.pack).state != PackState::kIndexed)
          continue;
        core_.index.Assign(e.id, IndexEntry{*n, e.offset, e.packedLength, e.originalLength, e.flags});
      }
      if (tooShort) notePackProblem(p.id, false, tooShort);
    }
  }
  core_.index.Consolidate(UsableCPUs());
}

void IndexSet::dropMissing(const PackLengths& lengths) {
  std::vector<int64_t> lens;  // per pack number; -2: not an indexed pack, -1: missing
  core_.packs.ForEach([&](uint32_t n, const PackTable::Pack& p) {
    // One element is pushed per pack, so lens[n] relies on ForEach visiting the packs in number
    // order from 0.
    lens.push_back(-2);
    if (p.state != PackState::kIndexed) return;
    auto it = lengths.find(p.id);
    lens[n] = it == lengths.end() ? -1 : it->second;
  });
  std::map<uint32_t, std::pair<bool, uint64_t>> dropped;
  core_.index.EraseIf([&](const ContentID&, const IndexEntry& e) {
    // Packs numbered after `lens` was filled are beyond its end; their entries are kept.
    if (e.pack >= lens.size() || lens[e.pack] == -2) return false;
    // With a pack of 1000 bytes, an entry at 950 of 100 bytes is dropped and one at 900 stays.
    if (lens[e.pack] == -1 || uint64_t{e.offset} + e.packedLength > static_cast<uint64_t>(lens[e.pack])) {
      auto& d = dropped[e.pack];
      d.first = lens[e.pack] == -1;
      d.second++;
      return true;
    }
    return false;
  });
  // Noted after the sweep, once per pack instead of once per content.
  for (auto& [n, d] : dropped) notePackProblem(core_.packs.ID(n), d.first, d.second);
}

std::vector<Error> IndexSet::Problems() const {
  std::lock_guard lock(mu_);
  std::vector<Error> out;
  for (const auto& [id, e] : unreadable_) out.push_back(e);
  for (const auto& [id, p] : packProblems_) {
    out.push_back(
        p.first ? Errorf("pack {} listed in the index is missing ({} contents forgotten)", id, p.second)
                : Errorf("pack {} is shorter than its index says ({} contents forgotten)", id, p.second));
  }
  return out;
}

std::optional<Error> IndexSet::FirstUnreadable() const {
  std::lock_guard lock(mu_);
  if (unreadable_.empty()) return std::nullopt;
  return unreadable_.begin()->second;
}

// ---- writing

Result<std::vector<BlobID>> IndexSet::Write(const Context& ctx, std::vector<IndexPack>& packs,
                                            const std::vector<BlobID>& supersede) {
  // Large indexes are split so that one blob stays a few MiB; each blob is
  // encoded and stored before the next is built.
  constexpr size_t kMaxEntriesPerBlob = 100000;
  // A pack is never split. Packs of 60000, 30000 and 20000 entries give starts {0, 2}, as the
  // third would make 110000; one of 150000 gets a blob to itself. With no packs, one blob is still
  // written, which carries `supersede`.
  std::vector<size_t> starts{0};  // first pack of each blob
  size_t count = 0;
  for (size_t i = 0; i < packs.size(); i++) {
    if (count > 0 && count + packs[i].entries.size() > kMaxEntriesPerBlob) {
      starts.push_back(i);
      count = 0;
    }
    count += packs[i].entries.size();
  }
  std::vector<BlobID> ids;
  for (size_t b = 0; b < starts.size(); b++) {
    IndexBlob blob;
    size_t end = b + 1 < starts.size() ? starts[b + 1] : packs.size();
    for (size_t i = starts[b]; i < end; i++) blob.packs.push_back(std::move(packs[i]));
    // Only the last blob names the superseded ones. If writing stops earlier, the old blobs stay
    // in force, and nothing they list is lost.
    if (b + 1 == starts.size()) blob.superseded = supersede;
    blob.created = std::chrono::system_clock::now();
    BlobID id = NewBlobID(kIndexPrefix);
    Bytes enc = EncodeIndexBlob(core_.keys, core_.format.repositoryID, id, blob);
    // The packs are moved back before the upload, so the caller has them whole even when it fails.
    for (size_t i = starts[b]; i < end; i++) packs[i] = std::move(blob.packs[i - starts[b]]);
    auto st = core_.storage->PutBlob(ctx, id, enc);
    if (!st) return Fail(Wrap(st.error(), fmt::format("write index {}", id)));
    core_.stats.bytesUploaded += enc.size();
    core_.cache.Put(id, enc);
    ids.push_back(id);
  }
  std::lock_guard lock(mu_);
  // Marked as loaded so that the next Load doesn't read back what the index already holds.
  for (const auto& id : ids) loaded_.insert(id);
  return ids;
}

// Writes the whole content index as new blobs, then deletes those it replaces. Returns how many
// loaded blobs were replaced, not counting leftovers and foreign ones.
Result<uint64_t> IndexSet::Compact(const Context& ctx) {
  std::vector<IndexPack> packs;
  for (auto& [n, v] : EntriesByPack(core_.index)) {
    PackTable::Pack p = core_.packs.Get(n);
    packs.push_back(IndexPack{p.id, p.kind, std::move(v)});
  }
  std::vector<BlobID> old, oldSuperseded;
  {
    std::lock_guard lock(mu_);
    // Copied before Write, which adds the new IDs to loaded_; taken later, the new blobs would be
    // listed as superseded and deleted.
    old.assign(loaded_.begin(), loaded_.end());
    oldSuperseded.assign(superseded_.begin(), superseded_.end());
  }
  // Nothing has been deleted yet, so a failure here leaves the old blobs in place.
  TAVIK_TRY(Write(ctx, packs, old));
  {
    std::lock_guard lock(mu_);
    for (const auto& id : old) {
      loaded_.erase(id);
      // Recorded before deleting: if a delete fails, Load ignores the blob left behind and the
      // next Compact tries it again.
      superseded_.insert(id);
    }
  }
  for (const auto& id : old) {
    TAVIK_TRY_WRAP(DeleteBlobIfExists(ctx, *core_.storage, id), fmt::format("delete index {}", id));
    core_.cache.Remove(id);
  }
  // Superseded blobs left by an interrupted compaction, and index blobs of
  // an earlier repository on this storage (useless without its format blob).
  {
    std::lock_guard lock(mu_);
    oldSuperseded.insert(oldSuperseded.end(), foreign_.begin(), foreign_.end());
    // A foreign blob whose delete fails is found again by the next Load, since it is no longer in
    // the set.
    foreign_.clear();
  }
  for (const auto& id : oldSuperseded)
    TAVIK_TRY_WRAP(DeleteBlobIfExists(ctx, *core_.storage, id), fmt::format("delete index {}", id));
  return old.size();
}

}  // namespace tavik::repo
