// Small cryptographic helpers over OpenSSL: random bytes and SHA-256.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik {

using Sha256Digest = std::array<uint8_t, 32>;

// Cryptographically secure random bytes (aborts if the system source fails).
std::vector<uint8_t> RandomBytes(size_t n);
void FillRandom(std::span<uint8_t> out);

Sha256Digest Sha256(std::span<const uint8_t> data);
inline Sha256Digest Sha256(std::string_view s) {
  return Sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Incremental SHA-256.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(std::span<const uint8_t> data);
  Sha256Digest Final();

 private:
  void* ctx_;
};

// "what: <reason>" with the reason OpenSSL gives for its last failure (just
// "what" when it gives none); clears OpenSSL's error queue.
Error OpenSSLError(std::string_view what);

// Constant-time comparison.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace tavik
