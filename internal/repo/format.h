// The repository format: one format blob at a fixed name (its absence means that
// the storage holds no repository) that carries the format version, the
// repository's unique ID, the scrypt parameters and the random master key
// wrapped (AES-256-GCM) under a key derived from the passphrase. The keys for
// content IDs and encryption are derived from the master key (HKDF-SHA-256) and
// never leave this library's content layer: callers only pass the Format along.
//
//   TAVIK_ASSIGN(auto f, CreateFormat(ctx, *storage, passphrase, {}));
//   TAVIK_ASSIGN(auto f, OpenFormat(ctx, *storage, passphrase));  // wrong one → ErrInvalidPassword
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/codec.h"
#include "base/context.h"
#include "base/error.h"
#include "repo/blob.h"

namespace tavik::repo {

// Name of the format blob.
inline constexpr std::string_view kFormatBlobID = "tavik.repository";
inline constexpr int kFormatVersion = 1;

extern const Error ErrInvalidPassword;     // "invalid repository password"
extern const Error ErrRepositoryNotFound;  // "repository not found" (no format blob)
extern const Error ErrRepositoryExists;    // "repository already exists"
extern const Error ErrCorruptFormat;       // "corrupt format blob"
extern const Error ErrUnsupportedFormat;   // "unsupported repository format"

// Parameters fixed when the repository is created (stored, authenticated, in
// the format blob).
struct FormatParams {
  uint32_t dataPackSize = 16 << 20;     // target size of "p" packs
  uint32_t metadataPackSize = 4 << 20;  // target size of "q" packs
  // zstd level; 0 = never compress. Level 1: on 1 MiB chunks it stores within
  // half a percent of level 3 at about three quarters of the CPU time.
  int compressionLevel = 1;
};

struct FormatOptions {
  FormatParams params;
  // scrypt cost: N = 2^scryptLogN (15 → about 32 MiB and 0.13 s). Tests use less.
  int scryptLogN = 15;
  int scryptR = 8;
  int scryptP = 1;
};

// The keys derived from the master key (defined in repo/crypto.h; opaque here).
struct KeySet;

struct Format {
  int version = kFormatVersion;
  Bytes repositoryID;  // 16 random bytes
  FormatParams params;
  std::shared_ptr<const KeySet> keys;
};

// Writes a new format blob (ErrRepositoryExists when there is one already).
Result<Format> CreateFormat(const Context& ctx, BlobStorage& storage, std::string_view passphrase,
                            const FormatOptions& opts = {});
// Reads and unwraps the format blob: ErrRepositoryNotFound without one,
// ErrInvalidPassword for a wrong passphrase, ErrCorruptFormat for a damaged blob.
Result<Format> OpenFormat(const Context& ctx, BlobStorage& storage, std::string_view passphrase);
// True when the storage holds a format blob.
Result<bool> FormatExists(const Context& ctx, BlobStorage& storage);
// Re-wraps the master key under a new passphrase (content and keys unchanged).
Status ChangePassphrase(const Context& ctx, BlobStorage& storage, std::string_view oldPassphrase,
                        std::string_view newPassphrase, const FormatOptions& opts = {});

// Encoding and decoding of the format blob itself (exposed for tests and fuzzing).
Result<Bytes> EncodeFormatBlob(const Format& f, std::string_view passphrase, const FormatOptions& opts);
// `maxScryptLogN` bounds the key derivation cost a blob may ask for.
Result<Format> DecodeFormatBlob(std::span<const uint8_t> blob, std::string_view passphrase,
                                int maxScryptLogN = 22);

}  // namespace tavik::repo
