// Manifests: small encrypted blobs named by a caller's prefix and a name
// (snapshot manifests, policies, ...). Blob layout: the clear header
// (BlobHeader "TVKM": magic, version, repository ID), one flags byte (bit 0:
// zstd), the sealed payload; the blob ID, header and flags are the associated
// data, so a storage can neither read, alter nor rename a manifest unnoticed.
#include <algorithm>

#include "base/format.h"
#include "repo/content_impl.h"

namespace tavik::repo {

namespace {

// Bounds the plaintext on both sides: 256 << 20 is 268435456 bytes. PutManifest refuses more, and
// GetManifest passes it to DecompressBytes as the limit, so lowering it would make larger
// compressed manifests unreadable.
constexpr size_t kMaxManifestSize = 256u << 20;
constexpr std::string_view kManifestMagic = "TVKM";

// Joins prefix and name into the blob ID: "snap" and "x" give "snapx". A prefix is lowercase
// letters and may not start like the IDs of packs or index blobs, which keeps manifests out of
// their listings. On a bad name `out` is already overwritten, so use it only after success.
Status manifestName(std::string_view prefix, std::string_view name, BlobID& out) {
  bool okPrefix = !prefix.empty() &&
                  std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= 'a' && c <= 'z'; }) &&
                  prefix[0] != kDataPackPrefix && prefix[0] != kMetadataPackPrefix &&
                  prefix[0] != kIndexPrefix;
  if (!okPrefix) return Fail(Errorf("invalid manifest prefix {}", Quote(prefix)));
  out = std::string(prefix) + std::string(name);
  // The joined ID is tested, not the name alone, so no split between prefix and name can reach an
  // ID starting with the first six characters of the format blob's.
  if (name.empty() || !ValidBlobID(out) || std::string_view(out).starts_with(kFormatBlobID.substr(0, 6))) {
    return Fail(Errorf("invalid manifest name {}", Quote(name)));
  }
  return Ok();
}

// PutManifest and GetManifest must build these bytes identically; changing the text or the order
// makes stored manifests fail authentication.
Bytes manifestAAD(std::string_view id, std::span<const uint8_t> headerAndFlags) {
  std::string s = "manifest ";
  s += id;
  Bytes b(s.begin(), s.end());
  b.insert(b.end(), headerAndFlags.begin(), headerAndFlags.end());
  return b;
}

}  // namespace

Status ContentManager::PutManifest(const Context& ctx, std::string_view prefix, std::string_view name,
                                   std::span<const uint8_t> data) {
  ContentCore& core = impl_->core;
  if (core.opts.readOnly) return Fail(ErrReadOnly);
  if (impl_->closed) return Fail(ErrClosed);
  if (data.size() > kMaxManifestSize) return Fail("manifest too large");
  BlobID id;
  TAVIK_TRY(manifestName(prefix, name, id));
  uint8_t flags = 0;
  // Declared outside the branch because `payload` may point into it until Seal has run.
  Bytes compressed;
  std::span<const uint8_t> payload = data;
  if (core.format.params.compressionLevel > 0 && data.size() >= 64) {
    compressed = CompressBytes(data, core.format.params.compressionLevel);
    // An empty result means zstd failed; then, as when nothing is gained, the plain data is stored
    // with flags 0.
    if (!compressed.empty() && compressed.size() < data.size()) {
      payload = compressed;
      flags = kFlagCompressed;
    }
  }
  Bytes blob = BlobHeader(kManifestMagic, core.format.repositoryID);
  blob.push_back(flags);
  size_t at = blob.size();
  // Grow the blob before taking spans and pointers into it, since resize may move the buffer.
  // Header and flags must already be in place, as they go into the associated data.
  blob.resize(at + payload.size() + kSealOverhead);
  Seal(core.keys.blobKey, manifestAAD(id, std::span(blob).first(at)), payload, blob.data() + at);
  TAVIK_TRY_WRAP(core.storage->PutBlob(ctx, id, blob), fmt::format("write manifest {}", id));
  core.stats.bytesUploaded += blob.size();
  return Ok();
}

Result<Bytes> ContentManager::GetManifest(const Context& ctx, std::string_view prefix,
                                          std::string_view name) {
  ContentCore& core = impl_->core;
  BlobID id;
  TAVIK_TRY(manifestName(prefix, name, id));
  Bytes blob;
  core.stats.storageReads++;
  auto st = core.storage->GetBlob(ctx, id, 0, -1, blob);
  if (!st) {
    if (st.error().Is(ErrBlobNotFound)) return Fail(Wrap(ErrManifestNotFound, id));
    return Fail(Wrap(st.error(), fmt::format("read manifest {}", id)));
  }
  core.stats.storageBytesRead += blob.size();
  auto bad = [&](std::string_view why) {
    return Fail(Wrap(ErrCorruptManifest, fmt::format("manifest {}: {}", id, why)));
  };
  // Guarantees that the flags byte exists and that the rest can hold at least an empty sealed
  // payload; the indexing and subspan below depend on it.
  if (blob.size() < kBlobHeaderSize + 1 + kSealOverhead) return bad("truncated");
  if (auto h = CheckBlobHeader(blob, kManifestMagic, core.format.repositoryID, id, ErrCorruptManifest); !h) {
    // Another repository's manifest counts as absent.
    if (h.error().Is(ErrForeignBlob))
      return Fail(Error::Wrapped(
          fmt::format("manifest {}: {}: {}", id, ErrManifestNotFound.Message(), ErrForeignBlob.Message()),
          ErrManifestNotFound));
    return Fail(h.error());
  }
  uint8_t flags = blob[kBlobHeaderSize];
  if ((flags & ~kFlagCompressed) != 0) return bad("unknown flags");
  // A changed flags byte fails here, so decompression sees only authenticated bytes.
  auto plain = OpenBytes(core.keys.blobKey, manifestAAD(id, std::span(blob).first(kBlobHeaderSize + 1)),
                         std::span<const uint8_t>(blob).subspan(kBlobHeaderSize + 1));
  if (!plain) return bad("authentication failed");
  if (!(flags & kFlagCompressed)) return std::move(*plain);
  auto d = DecompressBytes(*plain, kMaxManifestSize);
  if (!d) return bad(d.error().Message());
  return std::move(*d);
}

Result<std::vector<ManifestInfo>> ContentManager::ListManifests(const Context& ctx, std::string_view prefix) {
  BlobID probe;
  // The name "x" only completes an ID so that the prefix gets checked.
  TAVIK_TRY(manifestName(prefix, "x", probe));
  std::vector<ManifestInfo> out;
  TAVIK_TRY(impl_->core.storage->ListBlobs(ctx, prefix, [&](const BlobMetadata& m) -> Status {
    // A blob whose ID is just the prefix would have an empty name, which manifestName refuses.
    if (m.id.size() > prefix.size())
      out.push_back(ManifestInfo{m.id.substr(prefix.size()), m.length, m.modTime});
    return Ok();
  }));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

Status ContentManager::DeleteManifest(const Context& ctx, std::string_view prefix, std::string_view name) {
  if (impl_->core.opts.readOnly) return Fail(ErrReadOnly);
  BlobID id;
  TAVIK_TRY(manifestName(prefix, name, id));
  TAVIK_TRY_WRAP(DeleteBlobIfExists(ctx, *impl_->core.storage, id), fmt::format("delete manifest {}", id));
  return Ok();
}

}  // namespace tavik::repo
