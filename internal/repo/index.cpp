#include "repo/index.h"

#include <bit>
#include <mutex>

#include "base/crypto.h"

namespace tavik::repo {
namespace {

constexpr uint8_t kIndexVersion = 1;

void putID(Bytes& b, std::string_view id) {
  b.push_back(static_cast<uint8_t>(id.size()));
  b.insert(b.end(), id.begin(), id.end());
}

bool getID(ByteReader& r, BlobID& out) {
  uint8_t n = 0;
  std::span<const uint8_t> s;
  if (!r.U8(n) || n == 0 || !r.Take(n, s)) return false;
  out.assign(reinterpret_cast<const char*>(s.data()), s.size());
  return ValidBlobID(out);
}

}  // namespace

BlobID NewBlobID(char prefix) {
  BlobID id(1, prefix);
  id += HexEncode(RandomBytes(16));
  return id;
}

constexpr std::string_view kIndexBlobMagic = "TVKI";

Bytes BlobHeader(std::string_view magic, std::span<const uint8_t> repositoryID) {
  Bytes h(magic.begin(), magic.end());
  h.push_back(1);
  h.insert(h.end(), repositoryID.begin(), repositoryID.end());
  h.resize(kBlobHeaderSize, 0);
  return h;
}

Status CheckBlobHeader(std::span<const uint8_t> blob, std::string_view magic,
                       std::span<const uint8_t> repositoryID, std::string_view blobID, const Error& corrupt) {
  if (blob.size() < kBlobHeaderSize) return Fail(Wrap(corrupt, fmt::format("{}: truncated", blobID)));
  if (AsText(blob.first(4)) != magic || blob[4] != 1)
    return Fail(Wrap(corrupt, fmt::format("{}: bad header", blobID)));
  // Two random repository IDs differ in about 64 of their 128 bits; an ID a
  // few bit flips away from ours is ours, damaged.
  int differ = 0;
  for (size_t i = 0; i < repositoryID.size() && i < 16; i++)
    differ += std::popcount(uint8_t(repositoryID[i] ^ blob[5 + i]));
  if (differ == 0) return Ok();
  if (differ < 24) return Fail(Wrap(corrupt, fmt::format("{}: damaged header", blobID)));
  return Fail(Wrap(ErrForeignBlob, std::string(blobID)));
}

namespace {
Bytes indexAAD(std::string_view blobID, std::span<const uint8_t> header) {
  Bytes aad(blobID.begin(), blobID.end());
  aad.insert(aad.end(), header.begin(), header.end());
  return aad;
}
}  // namespace

Bytes EncodeIndexBlob(const KeySet& keys, std::span<const uint8_t> repositoryID, std::string_view blobID,
                      const IndexBlob& index) {
  Bytes p;
  size_t n = 0;
  for (const auto& pk : index.packs) n += pk.entries.size();
  p.reserve(32 + n * 45 + index.packs.size() * 48 + index.superseded.size() * 40);
  p.push_back(kIndexVersion);
  PutU64(p, static_cast<uint64_t>(UnixNanos(index.created)));
  PutU32(p, static_cast<uint32_t>(index.superseded.size()));
  for (const auto& s : index.superseded) putID(p, s);
  PutU32(p, static_cast<uint32_t>(index.packs.size()));
  for (const auto& pk : index.packs) {
    putID(p, pk.id);
    p.push_back(static_cast<uint8_t>(pk.kind));
    PutU32(p, static_cast<uint32_t>(pk.entries.size()));
    for (const auto& e : pk.entries) {
      p.insert(p.end(), e.id.Bytes().begin(), e.id.Bytes().end());
      PutU32(p, e.offset);
      PutU32(p, e.packedLength);
      PutU32(p, e.originalLength);
      p.push_back(e.flags);
    }
  }
  Bytes out = BlobHeader(kIndexBlobMagic, repositoryID);
  size_t at = out.size();
  out.resize(at + p.size() + kSealOverhead);
  Seal(keys.blobKey, indexAAD(blobID, std::span(out).first(kBlobHeaderSize)), p, out.data() + at);
  return out;
}

Result<IndexBlob> DecodeIndexBlob(const KeySet& keys, std::span<const uint8_t> repositoryID,
                                  std::string_view blobID, std::span<const uint8_t> blob) {
  auto bad = [&](std::string_view why) {
    return Fail(Wrap(ErrCorruptIndex, fmt::format("index {}: {}", blobID, why)));
  };
  TAVIK_TRY(CheckBlobHeader(blob, kIndexBlobMagic, repositoryID, blobID, ErrCorruptIndex));
  auto plain =
      OpenBytes(keys.blobKey, indexAAD(blobID, blob.first(kBlobHeaderSize)), blob.subspan(kBlobHeaderSize));
  if (!plain) return bad("authentication failed");
  ByteReader r(*plain);
  uint8_t version = 0;
  uint64_t created = 0;
  uint32_t nSup = 0, nPacks = 0;
  if (!r.U8(version)) return bad("truncated");
  if (version != kIndexVersion) return bad("unknown version");
  if (!r.U64(created) || !r.U32(nSup)) return bad("truncated");
  IndexBlob out;
  out.created = FromUnixNanos(static_cast<int64_t>(created));
  // Every count is checked against the bytes left before anything is reserved.
  if (nSup > r.Left() / 2) return bad("invalid superseded count");
  for (uint32_t i = 0; i < nSup; i++) {
    BlobID id;
    if (!getID(r, id) || id[0] != kIndexPrefix) return bad("invalid superseded index ID");
    out.superseded.push_back(std::move(id));
  }
  if (!r.U32(nPacks) || nPacks > r.Left() / 7) return bad("invalid pack count");
  out.packs.reserve(nPacks);
  for (uint32_t i = 0; i < nPacks; i++) {
    IndexPack pk;
    uint8_t kind = 0;
    uint32_t n = 0;
    if (!getID(r, pk.id)) return bad("invalid pack ID");
    if (!r.U8(kind) || kind > 1 || !r.U32(n)) return bad("truncated pack record");
    pk.kind = static_cast<ContentKind>(kind);
    char want = pk.kind == ContentKind::kData ? kDataPackPrefix : kMetadataPackPrefix;
    if (pk.id[0] != want) return bad("pack ID does not match its kind");
    if (n > r.Left() / 45) return bad("invalid entry count");
    pk.entries.resize(n);
    for (auto& e : pk.entries) {
      std::span<const uint8_t> idb;
      r.Take(ContentID::kSize, idb);
      e.id = ContentID::FromBytes(idb.first<ContentID::kSize>());
      r.U32(e.offset);
      r.U32(e.packedLength);
      r.U32(e.originalLength);
      r.U8(e.flags);
      if (e.packedLength < kSealOverhead || (e.flags & ~kFlagCompressed) != 0 ||
          uint64_t{e.offset} + e.packedLength > 0xFFFFFFFFull || e.originalLength > kMaxContentSize) {
        return bad("invalid entry");
      }
    }
    out.packs.push_back(std::move(pk));
  }
  if (r.Left() != 0) return bad("trailing bytes");
  return out;
}

bool ContentIndex::Get(const ContentID& id, IndexEntry& out) const {
  const Shard& s = shard(id);
  std::shared_lock lock(s.mu);
  auto it = s.map.find(id);
  if (it == s.map.end()) return false;
  out = it->second;
  return true;
}

bool ContentIndex::Contains(const ContentID& id) const {
  const Shard& s = shard(id);
  std::shared_lock lock(s.mu);
  return s.map.contains(id);
}

bool ContentIndex::TryInsert(const ContentID& id, const IndexEntry& e) {
  Shard& s = shard(id);
  std::unique_lock lock(s.mu);
  return s.map.try_emplace(id, e).second;
}

void ContentIndex::Assign(const ContentID& id, const IndexEntry& e) {
  Shard& s = shard(id);
  std::unique_lock lock(s.mu);
  s.map.insert_or_assign(id, e);
}

void ContentIndex::Erase(const ContentID& id) {
  Shard& s = shard(id);
  std::unique_lock lock(s.mu);
  s.map.erase(id);
}

size_t ContentIndex::EraseIf(const std::function<bool(const ContentID&, const IndexEntry&)>& pred) {
  size_t n = 0;
  for (auto& s : shards_) {
    std::unique_lock lock(s.mu);
    n += std::erase_if(s.map, [&](const auto& kv) { return pred(kv.first, kv.second); });
  }
  return n;
}

void ContentIndex::ForEach(const std::function<void(const ContentID&, const IndexEntry&)>& fn) const {
  for (const auto& s : shards_) {
    std::shared_lock lock(s.mu);
    for (const auto& [id, e] : s.map) fn(id, e);
  }
}

size_t ContentIndex::Size() const {
  size_t n = 0;
  for (const auto& s : shards_) {
    std::shared_lock lock(s.mu);
    n += s.map.size();
  }
  return n;
}

}  // namespace tavik::repo
