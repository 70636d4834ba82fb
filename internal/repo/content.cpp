/*
 * Carries out the content manager's calls: it checks arguments and state, then hands the work to
 * the writer, reader, index and garbage collector that share one core. The pack table links them,
 * because index entries name a pack by its number there. A new pack passes from sealed to stored
 * to indexed, and its list of entries stays in the table until an index blob holds it. A flush
 * drives the last step, and closing the manager flushes once more before it stops the writer.
 */
#include "repo/content.h"

#include <algorithm>

#include "base/format.h"
#include "repo/content_impl.h"
#include "repo/cpus.h"
#include "repo/gc.h"

namespace tavik::repo {

// Shared error values, returned bare or wrapped with detail, as Info does with the content ID.
const Error ErrContentNotFound = Error::Sentinel("content not found");
const Error ErrCorruptContent = Error::Sentinel("corrupt content");
const Error ErrCorruptIndex = Error::Sentinel("corrupt index blob");
const Error ErrCorruptPack = Error::Sentinel("corrupt pack");
const Error ErrCorruptManifest = Error::Sentinel("corrupt manifest");
const Error ErrManifestNotFound = Error::Sentinel("manifest not found");
const Error ErrReadOnly = Error::Sentinel("repository is open read-only");
const Error ErrClosed = Error::Sentinel("content manager is closed");
const Error ErrForeignBlob = Error::Sentinel("blob of another repository");

// ---- content IDs

std::string ContentID::String() const { return HexEncode(b_); }

Result<ContentID> ContentID::Parse(std::string_view hex) {
  // Exactly 64 digits are required, so the decoded 32 bytes fill the ID and the copy below can't
  // overrun it.
  if (hex.size() != 2 * kSize) return Fail(Errorf("invalid content ID {}", Quote(hex)));
  auto b = HexDecode(hex);
  if (!b) return Fail(Errorf("invalid content ID {}", Quote(hex)));
  ContentID id;
  std::copy(b->begin(), b->end(), id.b_.begin());
  return id;
}

ContentID ContentID::FromBytes(std::span<const uint8_t, kSize> b) {
  ContentID id;
  std::copy(b.begin(), b.end(), id.b_.begin());
  return id;
}

// True for a default-constructed ID, whose bytes start as zero.
bool ContentID::IsZero() const {
  return std::all_of(b_.begin(), b_.end(), [](uint8_t c) { return c == 0; });
}

// ---- pack table

uint32_t PackTable::Add(const BlobID& id, ContentKind kind, PackState state) {
  std::unique_lock lock(mu_);
  auto it = nums_.find(id);
  // A known ID keeps its number and its record; the kind and state passed in are then ignored.
  if (it != nums_.end()) return it->second;
  // The number is the position in packs_, so the third pack gets 2. No method below erases a
  // record, as that would shift the numbers index entries hold.
  auto n = static_cast<uint32_t>(packs_.size());
  packs_.push_back(Record{Pack{id, kind, state, nullptr}, {}});
  nums_.emplace(id, n);
  return n;
}

std::optional<uint32_t> PackTable::Find(const BlobID& id) const {
  std::shared_lock lock(mu_);
  auto it = nums_.find(id);
  if (it == nums_.end()) return std::nullopt;
  return it->second;
}

// Returns a copy, whose shared pointer keeps the pack's bytes alive even if Stored drops the
// table's own reference meanwhile. The number isn't range-checked, so it must come from this
// table.
PackTable::Pack PackTable::Get(uint32_t n) const {
  std::shared_lock lock(mu_);
  return packs_[n].pack;
}

BlobID PackTable::ID(uint32_t n) const {
  std::shared_lock lock(mu_);
  return packs_[n].pack.id;
}

PackTable::Head PackTable::HeadOf(uint32_t n) const {
  std::shared_lock lock(mu_);
  return {packs_[n].pack.kind, packs_[n].pack.state};
}

size_t PackTable::Size() const {
  std::shared_lock lock(mu_);
  return packs_.size();
}

// The callback runs under the table's lock, so it must not call a method that changes the table.
void PackTable::ForEach(const std::function<void(uint32_t, const Pack&)>& fn) const {
  std::shared_lock lock(mu_);
  for (size_t n = 0; n < packs_.size(); n++) fn(static_cast<uint32_t>(n), packs_[n].pack);
}

void PackTable::Sealed(uint32_t n, std::shared_ptr<const PackData> data, std::vector<PackEntry> entries) {
  std::unique_lock lock(mu_);
  packs_[n].pack.data = std::move(data);
  packs_[n].pack.state = PackState::kSealed;
  packs_[n].entries = std::move(entries);
  packs_[n].entries.shrink_to_fit();  // kept until indexed: no room to spare
}

void PackTable::Stored(uint32_t n) {
  std::unique_lock lock(mu_);
  packs_[n].pack.state = PackState::kStored;
  // The storage has the pack now, so its bytes needn't stay in memory; the entries stay for the
  // next index blob.
  packs_[n].pack.data.reset();
  unindexed_.push_back(n);
}

// Hands the entries back to the caller and leaves the record as dropped. The pack never joins
// unindexed_, so no index blob will list it.
std::vector<PackEntry> PackTable::UploadFailed(uint32_t n) {
  std::unique_lock lock(mu_);
  packs_[n].pack.state = PackState::kDropped;
  packs_[n].pack.data.reset();
  return std::move(packs_[n].entries);
}

// For a pack already in the storage: it skips the sealed state and joins the same list as fresh
// packs, so the next flush indexes it.
void PackTable::Recovered(uint32_t n, std::vector<PackEntry> entries) {
  std::unique_lock lock(mu_);
  packs_[n].pack.state = PackState::kStored;
  packs_[n].entries = std::move(entries);
  unindexed_.push_back(n);
}

// Moves the entries out but leaves the numbers in unindexed_ until Indexed removes them. If the
// index write fails, ReturnUnindexed therefore has only the entries to put back.
std::vector<uint32_t> PackTable::TakeUnindexed(std::vector<IndexPack>& packs) {
  std::unique_lock lock(mu_);
  for (uint32_t n : unindexed_) {
    packs.push_back(IndexPack{packs_[n].pack.id, packs_[n].pack.kind, std::move(packs_[n].entries)});
    packs_[n].entries.clear();
  }
  return unindexed_;
}

// Pairs the two lists by position: with numbers 3 and 5, packs[1] goes back to pack 5. This holds
// only if `packs` was empty when TakeUnindexed filled it.
void PackTable::ReturnUnindexed(const std::vector<uint32_t>& nums, std::vector<IndexPack>& packs) {
  std::unique_lock lock(mu_);
  for (size_t i = 0; i < nums.size() && i < packs.size(); i++)
    packs_[nums[i]].entries = std::move(packs[i].entries);
}

void PackTable::Indexed(const std::vector<uint32_t>& nums) {
  std::unique_lock lock(mu_);
  for (uint32_t n : nums) {
    packs_[n].pack.state = PackState::kIndexed;
    packs_[n].entries.clear();
    packs_[n].entries.shrink_to_fit();
  }
  // Removes just the packs written, since others may have been stored while the index blob was
  // being put; those wait for the next flush.
  std::erase_if(unindexed_, [&](uint32_t n) { return std::find(nums.begin(), nums.end(), n) != nums.end(); });
}

// `gone` holds one flag per pack number: {0, 1, 0} drops pack 1. Packs numbered beyond its end
// keep their state.
void PackTable::Deleted(const std::vector<uint8_t>& gone) {
  std::unique_lock lock(mu_);
  for (size_t n = 0; n < gone.size() && n < packs_.size(); n++) {
    if (gone[n]) packs_[n].pack.state = PackState::kDropped;
  }
}

// ---- the manager

ContentCore::ContentCore(std::shared_ptr<BlobStorage> st, const Format& f, ContentOptions o)
    : storage(std::move(st)),
      format(f),
      opts(std::move(o)),
      keys(*format.keys),
      cache(opts.cacheDir,
            opts.cacheDir.empty() ? std::min<uint64_t>(opts.maxCacheBytes, 64u << 20) : opts.maxCacheBytes) {}

Status ContentManager::Impl::flushLocked(const Context& ctx) {
  if (core.opts.readOnly) return Ok();
  // Packs must be stored before the index blob that lists them, or a new open could find entries
  // without a pack.
  TAVIK_TRY(writer.SealAndWait(ctx));
  // An upload error ends the flush before any entries are taken, so packs that did get stored stay
  // listed for a later one.
  TAVIK_TRY(writer.TakeError());
  std::vector<IndexPack> ip;
  std::vector<uint32_t> nums = core.packs.TakeUnindexed(ip);
  if (nums.empty()) return Ok();
  if (auto w = indexes.Write(ctx, ip, {}); !w) {
    core.packs.ReturnUnindexed(nums, ip);  // for the next flush
    return Fail(w.error());
  }
  core.packs.Indexed(nums);
  // What this session added moves into the index's compact form.
  core.index.Consolidate(UsableCPUs());
  return Ok();
}

// Serves both Open and Refresh, so checkPacksOnOpen governs later reloads too.
Status ContentManager::Impl::refresh(const Context& ctx) {
  TAVIK_TRY_WRAP(indexes.Load(ctx, core.opts.checkPacksOnOpen), "load indexes");
  return Ok();
}

ContentManager::ContentManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ContentManager::~ContentManager() = default;

Result<std::unique_ptr<ContentManager>> ContentManager::Open(const Context& ctx,
                                                             std::shared_ptr<BlobStorage> storage,
                                                             const Format& format, ContentOptions opts) {
  if (!storage) return Fail("open contents: no storage");
  // Must come before the core is built, because its constructor dereferences the keys.
  if (!format.keys) return Fail("open contents: format without keys");
  auto impl = std::make_unique<Impl>(std::move(storage), format, std::move(opts));
  TAVIK_TRY(impl->refresh(ctx));
  // The constructor is private, so make_unique can't call it.
  return std::unique_ptr<ContentManager>(new ContentManager(std::move(impl)));
}

// Whether contents of this kind and these sizes may be written now.
Status ContentManager::checkWrite(ContentKind kind, std::span<const std::span<const uint8_t>> data) const {
  // The whole batch is checked before anything is written, so one oversized content rejects them
  // all; exactly kMaxContentSize passes.
  for (const auto& d : data)
    if (d.size() > kMaxContentSize) return Fail(Errorf("content of {} bytes is too large", d.size()));
  // An enum variable can hold a value outside its enumerators after a cast.
  if (kind != ContentKind::kData && kind != ContentKind::kMetadata) return Fail("invalid content kind");
  if (impl_->core.opts.readOnly) return Fail(ErrReadOnly);
  if (impl_->closed) return Fail(ErrClosed);
  return Ok();
}

Result<ContentID> ContentManager::Write(const Context& ctx, std::span<const uint8_t> data, ContentKind kind) {
  TAVIK_TRY(checkWrite(kind, {&data, 1}));
  return impl_->writer.WriteNew(ctx, data, kind);
}

Status ContentManager::WriteMany(const Context& ctx, std::span<const std::span<const uint8_t>> data,
                                 ContentKind kind, std::span<ContentID> ids) {
  if (ids.size() != data.size()) return Fail("write contents: as many IDs as contents needed");
  TAVIK_TRY(checkWrite(kind, data));
  return impl_->writer.WriteMany(ctx, data, kind, ids);
}

// Checks neither closed nor read-only, as it needs only the key.
ContentID ContentManager::ComputeID(std::span<const uint8_t> data) const {
  return ContentID(impl_->core.keys.idHash.Sum(data));
}

Result<Bytes> ContentManager::Read(const Context& ctx, const ContentID& id) {
  if (impl_->closed) return Fail(ErrClosed);
  return impl_->reader.Read(ctx, id);
}

Status ContentManager::ReadMany(const Context& ctx, std::span<const ContentID> ids,
                                const std::function<Status(const ContentID&, Result<Bytes>)>& cb,
                                ReadManyOptions o) {
  if (impl_->closed) return Fail(ErrClosed);
  return impl_->reader.ReadMany(ctx, ids, cb, o);
}

bool ContentManager::Has(const ContentID& id) const { return impl_->core.index.Contains(id); }

Result<ContentInfo> ContentManager::Info(const ContentID& id) const {
  IndexEntry e;
  if (!impl_->core.index.Get(id, e)) return Fail(Wrap(ErrContentNotFound, id.String()));
  PackTable::Pack p = impl_->core.packs.Get(e.pack);
  return ContentInfo{
      id, p.kind, p.id, e.offset, e.packedLength, e.originalLength, (e.flags & kFlagCompressed) != 0};
}

Status ContentManager::Flush(const Context& ctx) {
  if (impl_->closed) return Fail(ErrClosed);
  return impl_->flush(ctx);
}

Status ContentManager::Close(const Context& ctx) {
  if (impl_->closed) return Ok();
  // The flush must come before `closed` is set and the writer stopped. Its error is returned, but
  // the manager closes regardless and a second Close gives Ok.
  auto st = impl_->flush(ctx);
  impl_->closed = true;
  impl_->writer.Stop();
  return st;
}

// Counters are read one by one, so they may differ by a moment while other threads work. The list
// is positional and must follow the field order of ContentStats.
ContentStats ContentManager::Stats() const {
  const auto& s = impl_->core.stats;
  return ContentStats{s.contentsWritten, s.bytesWritten,     s.contentsDeduped, s.bytesDeduped,
                      s.packsUploaded,   s.bytesUploaded,    s.contentsRead,    s.bytesRead,
                      s.storageReads,    s.storageBytesRead, s.cacheHits};
}

const Format& ContentManager::RepositoryFormat() const { return impl_->core.format; }
BlobStorage& ContentManager::Storage() const { return *impl_->core.storage; }

Status ContentManager::CompactIndexes(const Context& ctx) {
  if (impl_->core.opts.readOnly) return Fail(ErrReadOnly);
  // Indexes pending contents first so the merge covers them, and fails with ErrClosed on a closed
  // manager.
  TAVIK_TRY(Flush(ctx));
  std::lock_guard lock(impl_->flushMu);
  TAVIK_TRY_WRAP(impl_->indexes.Compact(ctx), "compact indexes");
  return Ok();
}

Status ContentManager::Refresh(const Context& ctx) { return impl_->refresh(ctx); }

Result<GCResult> ContentManager::CollectGarbage(const Context& ctx, const ContentIDSet& live,
                                                const GCOptions& opts) {
  // Refuses even a dry run, which would only return the plan's figures.
  if (impl_->core.opts.readOnly) return Fail(ErrReadOnly);
  TAVIK_ASSIGN(GCPlan plan, PlanGarbageCollection(ctx, *impl_, live, opts));
  if (opts.dryRun) return plan.figures;
  return ExecuteGarbageCollection(ctx, *impl_, plan, live);
}

}  // namespace tavik::repo
