// Pack blobs and sealed contents.
//
// A sealed content is AES-256-GCM(nonce || ciphertext || tag) of the content's
// payload (zstd-compressed or raw) with the associated data content ID || flags,
// so neither the content nor its compression flag can be swapped unnoticed.
//
// A pack is the sealed contents back to back, followed by the sealed trailer
// (the pack's own list of entries, associated data = the pack's blob ID), the
// trailer's length (4 bytes, little endian) and the magic "TVKP". The index is
// the authority on what a pack holds; the trailer lets a pack be checked and
// re-indexed on its own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/codec.h"
#include "base/error.h"
#include "repo/content.h"
#include "repo/crypto.h"

namespace tavik::repo {

inline constexpr uint8_t kFlagCompressed = 1;
inline constexpr size_t kMaxContentSize = 64u << 20;
inline constexpr size_t kPackFooterSize = 8;  // trailer length + magic

// One content as recorded in a pack trailer and in index blobs.
struct PackEntry {
  ContentID id;
  uint32_t offset = 0;
  uint32_t packedLength = 0;
  uint32_t originalLength = 0;
  uint8_t flags = 0;
};

// Compresses `data` when that pays off (a sample is tried first so random data
// costs little) and seals it. `out` is replaced by the sealed bytes. Returns the
// flags (kFlagCompressed or 0). `level` 0 never compresses.
uint8_t SealContent(const KeySet& keys, const ContentID& id, std::span<const uint8_t> data, int level,
                    Bytes& out);
// The two steps of SealContent, for sealing straight into a pack buffer:
// ChooseCompression sets `payload` to `data` or to its compressed form at the front of
// `scratch` and returns the flags; SealPayload writes payload.size() +
// kSealOverhead bytes to `out`.
uint8_t ChooseCompression(std::span<const uint8_t> data, int level, Bytes& scratch,
                          std::span<const uint8_t>& payload);
void SealPayload(const KeySet& keys, const ContentID& id, uint8_t flags, std::span<const uint8_t> payload,
                 uint8_t* out);
// Authenticates and decodes a sealed content; with `verifyID` the content ID is
// computed again and compared. Errors wrap ErrCorruptContent.
Result<Bytes> OpenContent(const KeySet& keys, const ContentID& id, uint8_t flags, uint32_t originalLength,
                          std::span<const uint8_t> sealed, bool verifyID);

// Appends the sealed trailer and footer for `entries` to `pack`.
void FinishPack(const KeySet& keys, std::string_view packID, ContentKind kind,
                std::span<const PackEntry> entries, Bytes& pack);
// Bytes the trailer and footer of a pack with `entries` contents take.
size_t TrailerSize(size_t entries);
// Writes the trailer and footer (TrailerSize(entries.size()) bytes) to `out`.
void WriteTrailer(const KeySet& keys, std::string_view packID, ContentKind kind,
                  std::span<const PackEntry> entries, uint8_t* out);

struct PackTrailer {
  ContentKind kind = ContentKind::kData;
  std::vector<PackEntry> entries;
};
// Reads and checks the trailer of a whole pack blob: each entry must lie inside
// the data part. Errors wrap ErrCorruptPack.
Result<PackTrailer> ReadPackTrailer(const KeySet& keys, std::string_view packID,
                                    std::span<const uint8_t> pack);
// The same in two range reads: the footer (last kPackFooterSize bytes) gives
// the sealed trailer's length, then the trailer is decoded; `dataEnd` is where
// the trailer starts.
Result<uint32_t> PackTrailerLength(std::string_view packID, std::span<const uint8_t> footer,
                                   uint64_t packSize);
Result<PackTrailer> DecodePackTrailer(const KeySet& keys, std::string_view packID,
                                      std::span<const uint8_t> sealed, uint64_t dataEnd);

// zstd helpers (per-thread contexts).
Bytes CompressBytes(std::span<const uint8_t> data, int level);
Result<Bytes> DecompressBytes(std::span<const uint8_t> data, size_t maxSize);

// Little-endian helpers for the binary encodings.
void PutU32(Bytes& b, uint32_t v);
void PutU64(Bytes& b, uint64_t v);
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> b) : b_(b) {}
  bool U8(uint8_t& v);
  bool U32(uint32_t& v);
  bool U64(uint64_t& v);
  bool Take(size_t n, std::span<const uint8_t>& out);
  size_t Left() const { return b_.size() - pos_; }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

}  // namespace tavik::repo
