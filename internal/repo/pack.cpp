/*
 * Compresses, seals and opens single contents, and writes and reads the sealed trailer that lists
 * what a pack holds. On the way in, ChooseCompression picks the raw bytes or a compressed copy,
 * and the result is sealed together with the content's ID and flags; OpenContent undoes this and
 * needs the same ID and flags. A pack is read from its end: the clear footer gives the trailer's
 * length, and the opened trailer gives the entries. The zstd contexts and the scratch buffers kept
 * between calls belong to one thread each, so concurrent calls do not share them.
 */
#include "repo/pack.h"

#include <zstd.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace tavik::repo {
namespace {

constexpr uint8_t kPackMagic[4] = {'T', 'V', 'K', 'P'};
constexpr uint8_t kTrailerVersion = 1;
// ID, offset, packed length, original length and flags, in the order WriteTrailer writes and
// DecodePackTrailer reads them; all three must change together.
constexpr size_t kEntrySize = ContentID::kSize + 4 + 4 + 4 + 1;

struct CCtx {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ~CCtx() { ZSTD_freeCCtx(c); }
};
struct DCtx {
  ZSTD_DCtx* c = ZSTD_createDCtx();
  ~DCtx() { ZSTD_freeDCtx(c); }
};
// Created on a thread's first use and freed when the thread ends, so that zstd's working memory is
// not set up again for each content.
ZSTD_CCtx* threadCCtx() {
  thread_local CCtx c;
  return c.c;
}
ZSTD_DCtx* threadDCtx() {
  thread_local DCtx c;
  return c.c;
}

// Compresses into the front of `out`, which only ever grows (a vector resized
// down and up again would zero-fill the bound, a megabyte per chunk); returns
// the compressed length, 0 when zstd fails.
size_t compressInto(std::span<const uint8_t> data, int level, Bytes& out) {
  size_t bound = ZSTD_compressBound(data.size());
  if (out.size() < bound) out.resize(bound);
  size_t n = ZSTD_compressCCtx(threadCCtx(), out.data(), out.size(), data.data(), data.size(), level);
  return ZSTD_isError(n) ? 0 : n;
}

// Binds a sealed content to its ID and flags: bytes filed under another ID, or with the
// compression bit flipped, fail to open.
std::array<uint8_t, ContentID::kSize + 1> contentAAD(const ContentID& id, uint8_t flags) {
  std::array<uint8_t, ContentID::kSize + 1> aad{};
  std::memcpy(aad.data(), id.Bytes().data(), ContentID::kSize);
  aad[ContentID::kSize] = flags;
  return aad;
}

// Shannon entropy (bits per byte) of up to 4 KiB from the middle of `data`:
// random and already-compressed data come close to 8.
double sampleEntropy(std::span<const uint8_t> data) {
  constexpr size_t kMax = 4096;
  // c * log2(c) for every possible count, computed once.
  static const std::vector<float> clog = [] {
    std::vector<float> t(kMax + 1, 0.0f);
    for (size_t c = 1; c <= kMax; c++)
      t[c] = static_cast<float>(static_cast<double>(c) * std::log2(static_cast<double>(c)));
    return t;
  }();
  size_t n = std::min<size_t>(data.size(), kMax);
  auto s = data.subspan((data.size() - n) / 2, n);
  // Four tables (of at most kMax / 4 counts each), filled a word at a time,
  // so that repeated byte values don't stall on one counter.
  uint16_t counts[4][256] = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    // Byte order does not matter here, since the four tables are added up in the end.
    std::memcpy(&w, s.data() + i, 8);
    counts[0][w & 255]++;
    counts[1][(w >> 8) & 255]++;
    counts[2][(w >> 16) & 255]++;
    counts[3][(w >> 24) & 255]++;
    counts[0][(w >> 32) & 255]++;
    counts[1][(w >> 40) & 255]++;
    counts[2][(w >> 48) & 255]++;
    counts[3][w >> 56]++;
  }
  for (; i < n; i++) counts[0][s[i]]++;
  double sum = 0;
  // The four counts of a value add up to at most n, so the index stays within the kMax + 1 entries
  // of `clog`.
  for (size_t c = 0; c < 256; c++) sum += clog[counts[0][c] + counts[1][c] + counts[2][c] + counts[3][c]];
  // Entropy as log2(n) minus the sum of c * log2(c) over n. For 4096 bytes holding each value 16
  // times: 12 - (256 * 16 * 4) / 4096 = 8. `data` must not be empty, as n = 0 would divide by
  // zero; the caller samples only from 256 bytes up.
  return std::log2(static_cast<double>(n)) - sum / static_cast<double>(n);
}

// Little-endian on every platform, matching PutU32. The caller must have checked that four bytes
// are there.
uint32_t getU32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

void PutU32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool ByteReader::U8(uint8_t& v) {
  if (Left() < 1) return false;
  v = b_[pos_++];
  return true;
}
bool ByteReader::U32(uint32_t& v) {
  if (Left() < 4) return false;
  v = getU32(b_.data() + pos_);
  pos_ += 4;
  return true;
}
bool ByteReader::U64(uint64_t& v) {
  uint32_t lo, hi;
  // With four to seven bytes left this fails after consuming the low half, so a failed reader
  // should be dropped.
  if (!U32(lo) || !U32(hi)) return false;
  v = uint64_t{lo} | (uint64_t{hi} << 32);
  return true;
}
// Gives a view into the reader's bytes, not a copy; it is valid only as long as they are.
bool ByteReader::Take(size_t n, std::span<const uint8_t>& out) {
  if (Left() < n) return false;
  out = b_.subspan(pos_, n);
  pos_ += n;
  return true;
}

Bytes CompressBytes(std::span<const uint8_t> data, int level) {
  Bytes out;
  // compressInto first grows `out` to the bound, then the resize cuts it to the real length. A
  // zstd frame is never empty, so an empty result can only mean failure.
  out.resize(compressInto(data, level, out));
  return out;
}

Result<Bytes> DecompressBytes(std::span<const uint8_t> data, size_t maxSize) {
  unsigned long long n = ZSTD_getFrameContentSize(data.data(), data.size());
  // The size declared in the frame is needed to bound the allocation before decompressing, so
  // frames without one are refused.
  if (n == ZSTD_CONTENTSIZE_ERROR || n == ZSTD_CONTENTSIZE_UNKNOWN) return Fail("invalid compressed data");
  if (n > maxSize) return Fail(Errorf("compressed data too large ({} bytes)", n));
  Bytes out(static_cast<size_t>(n));
  size_t got = ZSTD_decompressDCtx(threadDCtx(), out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(got) || got != n) return Fail("invalid compressed data");
  return out;
}

// Returns the flags to seal with `payload`, which points either at `data` or into `scratch`; it
// must be used before either of them changes. When compression is not tried, fails or gains too
// little, the result is `data` and 0.
uint8_t ChooseCompression(std::span<const uint8_t> data, int level, Bytes& scratch,
                          std::span<const uint8_t>& payload) {
  payload = data;
  if (level <= 0 || data.size() < 64) return 0;
  // Random or already-compressed data is rejected cheaply: by the byte
  // entropy of a small sample, and for large contents also by compressing
  // a 16 KiB sample at the fastest level.
  bool worth = data.size() < 256 || sampleEntropy(data) < 7.2;
  constexpr size_t kSample = 16 << 10;
  // From 64 KiB up, the sample must shrink below 14745 of its 16384 bytes. `scratch` serves only
  // as working space here and is overwritten by the full run.
  if (worth && data.size() >= 4 * kSample) {
    size_t n = compressInto(data.subspan(data.size() / 2, kSample), 1, scratch);
    worth = n > 0 && n < kSample * 9 / 10;
  }
  if (!worth) return 0;
  size_t n = compressInto(data, level, scratch);
  // Compression must save more than a 32nd to be worth undoing on each read: of 3200 bytes, a
  // result of 3099 is kept and one of 3100 is not.
  if (n > 0 && n < data.size() - data.size() / 32) {
    payload = std::span<const uint8_t>(scratch).first(n);
    return kFlagCompressed;
  }
  return 0;
}

// `out` needs room for the payload plus kSealOverhead.
void SealPayload(const KeySet& keys, const ContentID& id, uint8_t flags, std::span<const uint8_t> payload,
                 uint8_t* out) {
  auto aad = contentAAD(id, flags);
  Seal(keys.contentKey, aad, payload, out);
}

uint8_t SealContent(const KeySet& keys, const ContentID& id, std::span<const uint8_t> data, int level,
                    Bytes& out) {
  thread_local Bytes compressed;
  std::span<const uint8_t> payload;
  uint8_t flags = ChooseCompression(data, level, compressed, payload);
  // `data` must not lie in `out`: the resize may move the buffer while `payload` still points at
  // the old one.
  out.resize(payload.size() + kSealOverhead);
  SealPayload(keys, id, flags, payload, out.data());
  return flags;
}

Result<Bytes> OpenContent(const KeySet& keys, const ContentID& id, uint8_t flags, uint32_t originalLength,
                          std::span<const uint8_t> sealed, bool verifyID) {
  // Must come before the subtraction below, which would wrap for a shorter input.
  if (sealed.size() < kSealOverhead || (flags & ~kFlagCompressed) != 0) {
    return Fail(Wrap(ErrCorruptContent, fmt::format("content {}: bad length or flags", id.String())));
  }
  auto aad = contentAAD(id, flags);
  size_t n = sealed.size() - kSealOverhead;
  Bytes out;
  if (flags & kFlagCompressed) {
    thread_local Bytes plain;
    plain.resize(n);
    if (!Open(keys.contentKey, aad, sealed, plain.data())) {
      return Fail(Wrap(ErrCorruptContent, fmt::format("content {}: authentication failed", id.String())));
    }
    out.resize(originalLength);
    // zstd gets exactly originalLength bytes of room, so longer data ends in an error, and shorter
    // data is caught by comparing `got`.
    size_t got = ZSTD_decompressDCtx(threadDCtx(), out.data(), out.size(), plain.data(), n);
    if (ZSTD_isError(got) || got != originalLength) {
      return Fail(Wrap(ErrCorruptContent, fmt::format("content {}: decompression failed", id.String())));
    }
  } else {
    if (n != originalLength) {
      return Fail(Wrap(ErrCorruptContent, fmt::format("content {}: length mismatch", id.String())));
    }
    out.resize(n);
    if (!Open(keys.contentKey, aad, sealed, out.data())) {
      return Fail(Wrap(ErrCorruptContent, fmt::format("content {}: authentication failed", id.String())));
    }
  }
  // Catches contents that were sealed under a wrong ID, which authentication accepts because the
  // same ID was given when sealing. It costs a hash over the whole plaintext.
  if (verifyID && ContentID(keys.idHash.Sum(out)) != id) {
    return Fail(Wrap(ErrCorruptContent, fmt::format("content {}: ID mismatch", id.String())));
  }
  return out;
}

// The 6 bytes are version, kind and the four-byte entry count. WriteTrailer fills a bare pointer
// without a size check, so this must match what it writes exactly.
size_t TrailerSize(size_t entries) { return 6 + entries * kEntrySize + kSealOverhead + kPackFooterSize; }

// Writes the sealed entry list, then in clear its length and the magic. The pack ID is the
// associated data, so it must be final by now and the same when reading.
void WriteTrailer(const KeySet& keys, std::string_view packID, ContentKind kind,
                  std::span<const PackEntry> entries, uint8_t* out) {
  Bytes t;
  t.reserve(6 + entries.size() * kEntrySize);
  t.push_back(kTrailerVersion);
  t.push_back(static_cast<uint8_t>(kind));
  PutU32(t, static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    t.insert(t.end(), e.id.Bytes().begin(), e.id.Bytes().end());
    PutU32(t, e.offset);
    PutU32(t, e.packedLength);
    PutU32(t, e.originalLength);
    t.push_back(e.flags);
  }
  Seal(keys.blobKey, AsBytes(packID), t, out);
  Bytes foot;
  // Counts the sealed trailer with its overhead but without the footer, which is how
  // PackTrailerLength and ReadPackTrailer take it.
  PutU32(foot, static_cast<uint32_t>(t.size() + kSealOverhead));
  foot.insert(foot.end(), std::begin(kPackMagic), std::end(kPackMagic));
  std::memcpy(out + t.size() + kSealOverhead, foot.data(), foot.size());
}

// Call it once all contents are in `pack`; nothing may be appended afterwards, as readers find the
// footer at the very end.
void FinishPack(const KeySet& keys, std::string_view packID, ContentKind kind,
                std::span<const PackEntry> entries, Bytes& pack) {
  size_t at = pack.size();
  pack.resize(at + TrailerSize(entries.size()));
  WriteTrailer(keys, packID, kind, entries, pack.data() + at);
}

Result<uint32_t> PackTrailerLength(std::string_view packID, std::span<const uint8_t> footer,
                                   uint64_t packSize) {
  auto bad = [&](std::string_view why) {
    return Fail(Wrap(ErrCorruptPack, fmt::format("pack {}: {}", packID, why)));
  };
  if (footer.size() != kPackFooterSize || packSize < kPackFooterSize + kSealOverhead) return bad("too short");
  if (std::memcmp(footer.data() + 4, kPackMagic, 4) != 0) return bad("missing footer");
  uint32_t len = getU32(footer.data());
  // The footer is not authenticated, so its length is held against the pack size first. The size
  // check above keeps the subtraction from wrapping.
  if (len < kSealOverhead || len > packSize - kPackFooterSize) return bad("invalid trailer length");
  return len;
}

Result<PackTrailer> DecodePackTrailer(const KeySet& keys, std::string_view packID,
                                      std::span<const uint8_t> sealed, uint64_t dataEnd) {
  auto bad = [&](std::string_view why) {
    return Fail(Wrap(ErrCorruptPack, fmt::format("pack {}: {}", packID, why)));
  };
  auto plain = OpenBytes(keys.blobKey, AsBytes(packID), sealed);
  if (!plain) return bad("trailer authentication failed");
  ByteReader r(*plain);
  uint8_t version = 0, kind = 0;
  uint32_t count = 0;
  if (!r.U8(version) || !r.U8(kind) || !r.U32(count)) return bad("truncated trailer");
  if (version != kTrailerVersion) return bad("unknown trailer version");
  if (kind > 1) return bad("unknown pack kind");
  // An exact match lets the loop below ignore the results of its reads, and stops a wrong count
  // before the reserve. Widening `count` first keeps the product from wrapping at 32 bits.
  if (r.Left() != static_cast<size_t>(count) * kEntrySize) return bad("trailer size mismatch");
  PackTrailer t;
  t.kind = static_cast<ContentKind>(kind);
  t.entries.reserve(count);
  for (uint32_t i = 0; i < count; i++) {
    PackEntry e;
    std::span<const uint8_t> idb;
    r.Take(ContentID::kSize, idb);
    e.id = ContentID::FromBytes(idb.first<ContentID::kSize>());
    r.U32(e.offset);
    r.U32(e.packedLength);
    r.U32(e.originalLength);
    r.U8(e.flags);
    // `dataEnd` is where the trailer starts. Testing the offset first keeps dataEnd - offset from
    // wrapping, and no 32-bit sum of offset and length is formed: with dataEnd 1000 and offset
    // 900, up to 100 bytes pass.
    if (e.packedLength < kSealOverhead || e.offset > dataEnd || e.packedLength > dataEnd - e.offset ||
        (e.flags & ~kFlagCompressed) != 0 || e.originalLength > kMaxContentSize) {
      return bad("entry outside the pack");
    }
    t.entries.push_back(e);
  }
  return t;
}

Result<PackTrailer> ReadPackTrailer(const KeySet& keys, std::string_view packID,
                                    std::span<const uint8_t> pack) {
  if (pack.size() < kPackFooterSize)
    return Fail(Wrap(ErrCorruptPack, fmt::format("pack {}: too short", packID)));
  TAVIK_ASSIGN(uint32_t len, PackTrailerLength(packID, pack.last(kPackFooterSize), pack.size()));
  // Cannot wrap, since PackTrailerLength refuses a length beyond what precedes the footer.
  size_t dataEnd = pack.size() - kPackFooterSize - len;
  return DecodePackTrailer(keys, packID, pack.subspan(dataEnd, len), dataEnd);
}

}  // namespace tavik::repo
