/*
 * Converts index blobs to and from their sealed form, and keeps the in-memory map from content ID
 * to the place of that content in a pack. A blob is a plain header followed by a sealed body, with
 * the blob's ID and the header authenticated along with it. In memory the map is split into
 * shards, each with its own lock, a sorted array searched through a directory of leading ID bits,
 * and a hash table for entries added since. Replace loads whole indexes into the arrays; single
 * changes mark array records or go to the table until Consolidate merges them.
 */
#include "repo/index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "base/crypto.h"
#include "repo/parallel.h"

namespace tavik::repo {
namespace {

// The version of the sealed body, separate from the version byte in the plain header; the decoder
// refuses other values.
constexpr uint8_t kIndexVersion = 1;

// The length takes one byte, so an ID must not exceed 255 characters: a longer one would have its
// length cut and shift everything read after it.
void putID(Bytes& b, std::string_view id) {
  b.push_back(static_cast<uint8_t>(id.size()));
  b.insert(b.end(), id.begin(), id.end());
}

// Returns false when the bytes run out, the length is zero or the name is not a valid blob ID. The
// reader may have advanced by then, so the caller has to give up on the blob.
bool getID(ByteReader& r, BlobID& out) {
  uint8_t n = 0;
  std::span<const uint8_t> s;
  if (!r.U8(n) || n == 0 || !r.Take(n, s)) return false;
  out.assign(reinterpret_cast<const char*>(s.data()), s.size());
  return ValidBlobID(out);
}

}  // namespace

// Gives the prefix and 32 hex digits, 33 characters in all. The prefix matters: the decoder checks
// it against the pack's kind.
BlobID NewBlobID(char prefix) {
  BlobID id(1, prefix);
  id += HexEncode(RandomBytes(16));
  return id;
}

constexpr std::string_view kIndexBlobMagic = "TVKI";

// The magic must be four characters, because CheckBlobHeader expects the version at byte 4 and the
// repository ID from byte 5. The rest is filled with zeros up to the fixed size.
Bytes BlobHeader(std::string_view magic, std::span<const uint8_t> repositoryID) {
  Bytes h(magic.begin(), magic.end());
  h.push_back(1);
  h.insert(h.end(), repositoryID.begin(), repositoryID.end());
  h.resize(kBlobHeaderSize, 0);
  return h;
}

// The caller passes the error that stands for damage, so each kind of blob can report its own. A
// blob of another repository gives ErrForeignBlob instead, which lets callers tell it from a
// damaged one.
Status CheckBlobHeader(std::span<const uint8_t> blob, std::string_view magic,
                       std::span<const uint8_t> repositoryID, std::string_view blobID, const Error& corrupt) {
  if (blob.size() < kBlobHeaderSize) return Fail(Wrap(corrupt, fmt::format("{}: truncated", blobID)));
  if (AsText(blob.first(4)) != magic || blob[4] != 1)
    return Fail(Wrap(corrupt, fmt::format("{}: bad header", blobID)));
  // Two random repository IDs differ in about 64 of their 128 bits; an ID a
  // few bit flips away from ours is ours, damaged.
  int differ = 0;
  // Counts differing bits, not bytes: 0x0F against 0x00 adds 4. A total of 1 to 23 is reported as
  // damage, 24 or more as a foreign blob.
  for (size_t i = 0; i < repositoryID.size() && i < 16; i++)
    differ += std::popcount(uint8_t(repositoryID[i] ^ blob[5 + i]));
  if (differ == 0) return Ok();
  if (differ < 24) return Fail(Wrap(corrupt, fmt::format("{}: damaged header", blobID)));
  return Fail(Wrap(ErrForeignBlob, std::string(blobID)));
}

namespace {
// Binds the body to its name and header: a blob stored under another ID, or with a changed header
// byte, fails authentication. The header has a fixed size, so the two parts cannot be split in
// more than one way.
Bytes indexAAD(std::string_view blobID, std::span<const uint8_t> header) {
  Bytes aad(blobID.begin(), blobID.end());
  aad.insert(aad.end(), header.begin(), header.end());
  return aad;
}
}  // namespace

// The blob ID must be the one the blob will be stored under, since decoding under another fails.
// Entries are written as given; the limits on them are checked by DecodeIndexBlob.
Bytes EncodeIndexBlob(const KeySet& keys, std::span<const uint8_t> repositoryID, std::string_view blobID,
                      const IndexBlob& index) {
  Bytes p;
  size_t n = 0;
  for (const auto& pk : index.packs) n += pk.entries.size();
  // An entry takes 45 bytes: a 32-byte ID, three 32-bit numbers and the flags. The other figures
  // are rounded up, for example 39 bytes for a pack with a 33-character ID. A low estimate would
  // only cost a reallocation.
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
  // The output is resized before this call because resizing may move it, and both the header span
  // and the target pointer refer to its memory.
  Seal(keys.blobKey, indexAAD(blobID, std::span(out).first(kBlobHeaderSize)), p, out.data() + at);
  return out;
}

// The header is checked before opening, so a blob of another repository is not reported as an
// authentication failure. The body is still checked field by field after authentication, and a
// result is returned only when all of it was used.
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
    // Requiring the index prefix keeps a pack's ID out of the list of superseded indexes.
    if (!getID(r, id) || id[0] != kIndexPrefix) return bad("invalid superseded index ID");
    out.superseded.push_back(std::move(id));
  }
  // A pack record takes at least 7 bytes: 2 for the shortest ID, 1 for the kind and 4 for the
  // entry count. With 20 bytes left, a count of 3 is refused.
  if (!r.U32(nPacks) || nPacks > r.Left() / 7) return bad("invalid pack count");
  out.packs.reserve(nPacks);
  for (uint32_t i = 0; i < nPacks; i++) {
    IndexPack pk;
    uint8_t kind = 0;
    uint32_t n = 0;
    if (!getID(r, pk.id)) return bad("invalid pack ID");
    if (!r.U8(kind) || kind > 1 || !r.U32(n)) return bad("truncated pack record");
    pk.kind = static_cast<ContentKind>(kind);
    // Garbage collection derives the kind of a stored pack from the first character of its ID, so
    // the recorded kind has to agree with it.
    char want = pk.kind == ContentKind::kData ? kDataPackPrefix : kMetadataPackPrefix;
    if (pk.id[0] != want) return bad("pack ID does not match its kind");
    if (n > r.Left() / 45) return bad("invalid entry count");
    pk.entries.resize(n);
    // The reads below ignore their results because the count check has already made sure that 45
    // bytes are left for each entry.
    for (auto& e : pk.entries) {
      std::span<const uint8_t> idb;
      r.Take(ContentID::kSize, idb);
      e.id = ContentID::FromBytes(idb.first<ContentID::kSize>());
      r.U32(e.offset);
      r.U32(e.packedLength);
      r.U32(e.originalLength);
      r.U8(e.flags);
      // The end of the content is computed in 64 bits: offset 0xFFFFFFF0 with length 0x40 would
      // wrap to 0x30 in 32 bits and pass. Refusing unknown flags also keeps the in-memory erased
      // mark from being read out of a blob.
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

// ---- the in-memory index

namespace {

// Marks a record of a sorted array whose entry was removed (entry flags use
// the low bits only).
constexpr uint8_t kErased = 0x80;

// Reads the first four bytes as a big-endian number, so that buckets taken from its top bits
// follow the order of idLess. Bytes 12 34 56 78 (hex) give 0x12345678, and its top 8 bits give
// bucket 0x12.
uint32_t lead32(const ContentID& id) {
  const auto& b = id.Bytes();
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Orders IDs byte by byte, comparing the first eight as one number for speed. The swap is needed
// after a little-endian load: without it, an ID starting 01 00 would sort before one starting 00
// FF.
bool idLess(const ContentID& a, const ContentID& b) {
  uint64_t x, y;
  std::memcpy(&x, a.Bytes().data(), 8);
  std::memcpy(&y, b.Bytes().data(), 8);
  if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
  return std::memcmp(a.Bytes().data() + 8, b.Bytes().data() + 8, ContentID::kSize - 8) < 0;
}

bool erased(const ContentIndex::Record& r) { return (r.e.flags & kErased) != 0; }

}  // namespace

// An ID is in the array or in the table, not in both, and an erased record still counts as being
// in the array. The methods take no lock themselves; callers hold mu, exclusively when they change
// something.
struct ContentIndex::Shard {
  mutable std::shared_mutex mu;
  // State below is protected by mu.
  // Sorted by ID, one record per ID; removed entries stay as erased records
  // until the next consolidation.
  std::vector<Record> base;
  // dir[b] is the first record of `base` whose ID's leading dirBits bits are
  // at least b (2^dirBits + 1 values).
  std::vector<uint32_t> dir{0, 0};
  // With 0 bits one bucket covers the whole array. The initial directory {0, 0} lets find work on
  // an empty shard.
  int dirBits = 0;
  // Must change with each mark set or cleared, since live and the reservation in consolidate
  // subtract it from the array's size.
  size_t erasedCount = 0;
  // Entries whose ID has no record in `base`.
  std::unordered_map<ContentID, IndexEntry, ContentIDHash> added;

  // Returns erased records too, so callers must test for the mark. With 3 bits, a lead of
  // 0xA0000000 falls into bucket 5 and only the records from dir[5] to dir[6] are searched. The
  // case of 0 bits is separate because shifting a 32-bit value by 32 is undefined.
  Record* find(const ContentID& id) {
    size_t b = dirBits ? lead32(id) >> (32 - dirBits) : 0;
    auto first = base.begin() + dir[b], last = base.begin() + dir[b + 1];
    auto it = std::lower_bound(first, last, id,
                               [](const Record& r, const ContentID& k) { return idLess(r.id, k); });
    return it != last && it->id == id ? &*it : nullptr;
  }
  const Record* find(const ContentID& id) const { return const_cast<Shard*>(this)->find(id); }

  // Builds the directory for `base` (about four records per bucket).
  void index() {
    size_t n = base.size();
    // For 1000 records, 999 / 4 is 249, which needs 8 bits: 256 buckets of about 4 records. The
    // limit of 20 bits caps the directory at about a million buckets.
    dirBits = n <= 8 ? 0 : std::min(20, static_cast<int>(std::bit_width((n - 1) / 4)));
    size_t buckets = size_t{1} << dirBits;
    dir.assign(buckets + 1, 0);
    if (dirBits > 0) {
      // The position only moves forward, so this is one pass over the array. An empty bucket gets
      // the same start as the one after it.
      size_t i = 0;
      for (size_t b = 0; b < buckets; b++) {
        while (i < n && (lead32(base[i].id) >> (32 - dirBits)) < b) i++;
        dir[b] = static_cast<uint32_t>(i);
      }
    }
    // The extra last value ends the last bucket, so find can read dir[b + 1] for each bucket.
    dir[buckets] = static_cast<uint32_t>(n);
  }

  // Merges `added` into `base` and drops erased records.
  void consolidate() {
    std::vector<Record> extra;
    extra.reserve(added.size());
    for (const auto& [id, e] : added) extra.push_back(Record{id, e});
    // The hash table has no useful order, and the merge below needs both inputs sorted.
    std::sort(extra.begin(), extra.end(),
              [](const Record& a, const Record& b) { return idLess(a.id, b.id); });
    std::vector<Record> merged;
    merged.reserve(base.size() - erasedCount + extra.size());
    auto live = [](const Record& r) { return !erased(r); };
    auto a = base.begin(), ae = base.end();
    auto b = extra.begin(), be = extra.end();
    while (a != ae || b != be) {
      // Erased records are dropped before the comparison. Equal IDs need no case of their own,
      // because the table holds no ID that has a record in the array.
      if (a != ae && !live(*a)) {
        ++a;
      } else if (b == be || (a != ae && idLess(a->id, b->id))) {
        merged.push_back(*a++);
      } else {
        merged.push_back(*b++);
      }
    }
    base = std::move(merged);
    erasedCount = 0;
    std::unordered_map<ContentID, IndexEntry, ContentIDHash>().swap(added);  // frees the buckets too
    // The old directory holds positions in the replaced array, so it must be rebuilt before the
    // lock is released.
    index();
  }

  size_t live() const { return base.size() - erasedCount + added.size(); }
};

ContentIndex::ContentIndex() {
  for (auto& s : shards_) s = std::make_unique<Shard>();
}
// Defined here because destroying the shards needs the complete Shard type.
ContentIndex::~ContentIndex() = default;

// An erased record settles the answer without a look at the table, as its ID cannot be there. On
// false, out is left unchanged.
bool ContentIndex::Get(const ContentID& id, IndexEntry& out) const {
  const Shard& s = *shards_[shardOf(id)];
  std::shared_lock lock(s.mu);
  if (const Record* r = s.find(id)) {
    if (erased(*r)) return false;
    out = r->e;
    return true;
  }
  if (s.added.empty()) return false;
  auto it = s.added.find(id);
  if (it == s.added.end()) return false;
  out = it->second;
  return true;
}

bool ContentIndex::Contains(const ContentID& id) const {
  IndexEntry e;
  return Get(id, e);
}

// Returns false and keeps the present entry if there is a live one. An erased record is revived in
// place: a new table entry would stay hidden behind the mark, since Get looks at the array first.
bool ContentIndex::TryInsert(const ContentID& id, const IndexEntry& e) {
  Shard& s = *shards_[shardOf(id)];
  std::unique_lock lock(s.mu);
  if (Record* r = s.find(id)) {
    if (!erased(*r)) return false;
    r->e = e;
    s.erasedCount--;
    return true;
  }
  return s.added.try_emplace(id, e).second;
}

void ContentIndex::Assign(const ContentID& id, const IndexEntry& e) {
  Shard& s = *shards_[shardOf(id)];
  std::unique_lock lock(s.mu);
  if (Record* r = s.find(id)) {
    // The count is corrected before the assignment, which overwrites the flags and with them the
    // mark.
    if (erased(*r)) s.erasedCount--;
    r->e = e;
    return;
  }
  s.added.insert_or_assign(id, e);
}

// An array record is only marked, because removing it would shift the positions stored in the
// directory. Erasing an ID twice, or one that is absent, changes nothing.
void ContentIndex::Erase(const ContentID& id) {
  Shard& s = *shards_[shardOf(id)];
  std::unique_lock lock(s.mu);
  if (Record* r = s.find(id)) {
    if (!erased(*r)) {
      r->e.flags |= kErased;
      s.erasedCount++;
    }
    return;
  }
  s.added.erase(id);
}

// The predicate runs under the shard's exclusive lock, so it must not call back into this index.
// Returns how many entries were removed.
size_t ContentIndex::EraseIf(const std::function<bool(const ContentID&, const IndexEntry&)>& pred) {
  size_t n = 0;
  for (auto& sp : shards_) {
    Shard& s = *sp;
    std::unique_lock lock(s.mu);
    for (auto& r : s.base) {
      if (!erased(r) && pred(r.id, r.e)) {
        r.e.flags |= kErased;
        s.erasedCount++;
        n++;
      }
    }
    n += std::erase_if(s.added, [&](const auto& kv) { return pred(kv.first, kv.second); });
  }
  return n;
}

// The callback runs under a shard's shared lock and must not call this index's methods. Shards are
// visited one after another, so changes made meanwhile may be seen in part, and entries from the
// tables come in no particular order.
void ContentIndex::ForEach(const std::function<void(const ContentID&, const IndexEntry&)>& fn) const {
  for (const auto& sp : shards_) {
    const Shard& s = *sp;
    std::shared_lock lock(s.mu);
    for (const auto& r : s.base) {
      if (!erased(r)) fn(r.id, r.e);
    }
    for (const auto& [id, e] : s.added) fn(id, e);
  }
}

size_t ContentIndex::Size() const {
  size_t n = 0;
  for (const auto& s : shards_) {
    std::shared_lock lock(s->mu);
    n += s->live();
  }
  return n;
}

// Consumes the parts and discards what the index held, including entries still in the tables. For
// an ID that occurs more than once, the last record of the latest part wins. Shards are switched
// one by one, so a concurrent reader may meet old and new ones side by side.
void ContentIndex::Replace(std::vector<Builder>&& parts, int threads) {
  ParallelFor(Context::Background(), kShards, static_cast<size_t>(std::max(1, threads)),
              [&](size_t i) -> Status {
                // A counting sort on the IDs' leading bits (the random IDs
                // spread evenly: a handful of records per bucket), then an
                // insertion sort within each bucket: two passes over the
                // records instead of a merge sort's log n, and no copy of the
                // parts before sorting. Both keep equal IDs in the order they
                // were added, and the last one counts.
                size_t n = 0;
                for (const auto& p : parts) n += p.shards_[i].size();
                int bits = n <= 8 ? 0 : std::min(20, static_cast<int>(std::bit_width((n - 1) / 4)));
                auto bucketOf = [bits](const ContentID& id) -> size_t {
                  return bits ? lead32(id) >> (32 - bits) : 0;
                };
                // Counts are stored one place up, so the running sums turn them into bucket
                // starts: counts 2, 0, 3 become 0, 2, 2, 5, and bucket b spans at[b] to at[b + 1].
                std::vector<uint32_t> at((size_t{1} << bits) + 1, 0);
                for (const auto& p : parts)
                  for (const Record& r : p.shards_[i]) at[bucketOf(r.id) + 1]++;
                for (size_t b = 1; b < at.size(); b++) at[b] += at[b - 1];
                std::vector<Record> v(n);
                {
                  // The write positions are a copy, since the bucket bounds in at are needed again
                  // for sorting.
                  std::vector<uint32_t> next(at.begin(), at.end() - 1);
                  for (auto& p : parts) {
                    for (const Record& r : p.shards_[i]) v[next[bucketOf(r.id)]++] = r;
                    // Frees each part's records as soon as they are copied, to keep peak memory
                    // down. Each step touches only its own shard number, so the parts need no
                    // lock.
                    std::vector<Record>().swap(p.shards_[i]);
                  }
                }
                size_t w = 0;
                for (size_t b = 0; b + 1 < at.size(); b++) {
                  size_t lo = at[b], hi = at[b + 1];
                  for (size_t k = lo + 1; k < hi; k++) {
                    if (!idLess(v[k].id, v[k - 1].id)) continue;
                    Record x = v[k];
                    size_t j = k;
                    for (; j > lo && idLess(x.id, v[j - 1].id); j--) v[j] = v[j - 1];
                    v[j] = x;
                  }
                  for (size_t k = lo; k < hi; k++) {
                    // Equal IDs are neighbours after sorting, so skipping a record whose successor
                    // has the same ID keeps the last one. The write position w cannot pass k,
                    // which makes compacting in place possible.
                    if (k + 1 < hi && v[k + 1].id == v[k].id) continue;
                    v[w++] = v[k];
                  }
                }
                v.resize(w);
                // Shrinking copies the array, so it is done only when the capacity exceeds the
                // size by more than a quarter: for 800 records, above 1000.
                if (v.capacity() > w + w / 4) v.shrink_to_fit();
                Shard& s = *shards_[i];
                // The lock is taken only now, so lookups in the old contents are not held up by
                // the sorting.
                std::unique_lock lock(s.mu);
                s.base = std::move(v);
                s.erasedCount = 0;
                std::unordered_map<ContentID, IndexEntry, ContentIDHash>().swap(s.added);
                s.index();
                return Ok();
              })
      .IgnoreError();  // the steps never fail
}

// Merges only shards where it pays. With 10000 array records, that takes at least 1250 table
// entries or more than 2500 erased records; a small shard waits for 256 table entries.
void ContentIndex::Consolidate(int threads) {
  ParallelFor(
      Context::Background(), kShards, static_cast<size_t>(std::max(1, threads)),
      [&](size_t i) -> Status {
        Shard& s = *shards_[i];
        std::unique_lock lock(s.mu);
        // A table a fraction of the array's size costs little to search; merging
        // costs a pass over the whole array.
        if (s.added.size() < std::max<size_t>(256, s.base.size() / 8) && s.erasedCount <= s.base.size() / 4)
          return Ok();
        s.consolidate();
        return Ok();
      })
      .IgnoreError();  // the steps never fail
}

// An estimate: vectors are counted by capacity, as unused room takes memory too, and the table's
// nodes by their assumed layout.
size_t ContentIndex::MemoryBytes() const {
  size_t n = 0;
  for (const auto& s : shards_) {
    std::shared_lock lock(s->mu);
    n += s->base.capacity() * sizeof(Record) + s->dir.capacity() * sizeof(uint32_t);
    // A node of the table: the entry, its key, the next pointer and the cached hash.
    n += s->added.size() * (sizeof(ContentID) + sizeof(IndexEntry) + 2 * sizeof(void*)) +
         s->added.bucket_count() * sizeof(void*);
  }
  return n;
}

}  // namespace tavik::repo
