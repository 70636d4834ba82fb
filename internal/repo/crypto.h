// Cryptographic building blocks of the repository over OpenSSL 3: scrypt, HKDF,
// keyed content hashing (HMAC-SHA-256) and sealing (AES-256-GCM with a random
// 96-bit nonce: nonce || ciphertext || 16-byte tag).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/codec.h"
#include "base/error.h"

namespace tavik::repo {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kSealOverhead = kNonceSize + kTagSize;
using Key = std::array<uint8_t, kKeySize>;

Result<Key> DeriveScrypt(std::string_view passphrase, std::span<const uint8_t> salt, int logN, int r, int p);
// HKDF-SHA-256 (extract and expand) of `ikm` with `info`.
Key DeriveHkdf(std::span<const uint8_t> ikm, std::string_view info);

// Seals `plain` with `aad` into `out` (resized to plain.size() + kSealOverhead).
void Seal(const Key& key, std::span<const uint8_t> aad, std::span<const uint8_t> plain, uint8_t* out);
// Opens what Seal produced; false when authentication fails. `out` must hold
// sealed.size() - kSealOverhead bytes.
bool Open(const Key& key, std::span<const uint8_t> aad, std::span<const uint8_t> sealed, uint8_t* out);

// Convenience forms on byte vectors.
Bytes SealBytes(const Key& key, std::span<const uint8_t> aad, std::span<const uint8_t> plain);
std::optional<Bytes> OpenBytes(const Key& key, std::span<const uint8_t> aad, std::span<const uint8_t> sealed);

// HMAC-SHA-256 under a fixed key, with the key schedule done once.
class KeyedHash {
 public:
  explicit KeyedHash(const Key& key);
  ~KeyedHash();
  KeyedHash(const KeyedHash&) = delete;
  KeyedHash& operator=(const KeyedHash&) = delete;
  std::array<uint8_t, 32> Sum(std::span<const uint8_t> data) const;

 private:
  void* inner_;  // EVP_MD_CTX with the key's inner pad absorbed
  void* outer_;  // EVP_MD_CTX with the key's outer pad absorbed
};

// The keys derived from a repository's master key.
struct KeySet {
  explicit KeySet(const Key& master);
  Key master;        // kept to re-wrap under a new passphrase
  Key contentIDKey;  // HMAC key of content IDs
  Key contentKey;    // AES key of contents
  Key blobKey;       // AES key of index blobs, pack trailers and manifests
  KeyedHash idHash;
};

}  // namespace tavik::repo
