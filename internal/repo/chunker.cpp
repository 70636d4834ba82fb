#include "repo/chunker.h"

#include <algorithm>
#include <bit>

namespace tavik::repo {
namespace {

uint64_t SplitMix64(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The top `bits` bits of the hash: the hash is shifted left once per byte, so
// its top bits mix the most recent 64 bytes.
uint64_t TopMask(int bits) { return bits <= 0 ? 0 : ~uint64_t{0} << (64 - bits); }

}  // namespace

Chunker::Chunker(ChunkerParams p, uint64_t seed) : p_(p) {
  if (p_.minSize < 64) p_.minSize = 64;
  if (p_.avgSize <= p_.minSize) p_.avgSize = std::bit_ceil(p_.minSize + 1);
  if (p_.maxSize < p_.avgSize) p_.maxSize = p_.avgSize * 4;
  int bits = std::countr_zero(std::bit_ceil(p_.avgSize));
  // Normalised chunking, level 2: two bits harder before the average size,
  // two bits easier after it, which narrows the size distribution.
  maskSmall_ = TopMask(bits + 2);
  maskLarge_ = TopMask(bits - 2);
  uint64_t s = seed ^ 0x6A09E667F3BCC908ull;
  for (auto& g : gear_) g = SplitMix64(s);
}

size_t Chunker::Cut(std::span<const uint8_t> data) const {
  Scan scan;
  return Next(data, true, scan);
}

size_t Chunker::Next(std::span<const uint8_t> data, bool final, Scan& scan) const {
  size_t n = data.size();
  if (n <= p_.minSize) return final ? n : 0;
  size_t end = std::min(n, p_.maxSize);
  size_t normal = std::min(end, p_.avgSize);
  const uint8_t* d = data.data();
  const auto* gear = gear_.data();
  uint64_t h = scan.hash;
  size_t i = scan.pos;
  if (i < p_.minSize) {
    // The hash only depends on the last 64 bytes: start just before minSize.
    h = 0;
    for (size_t j = p_.minSize - 64; j < p_.minSize; j++) h = (h << 1) + gear[d[j]];
    i = p_.minSize;
  }
  for (; i < normal; i++) {
    h = (h << 1) + gear[d[i]];
    if ((h & maskSmall_) == 0) return i + 1;
  }
  for (; i < end; i++) {
    h = (h << 1) + gear[d[i]];
    if ((h & maskLarge_) == 0) return i + 1;
  }
  if (end == p_.maxSize || final) return end;
  scan = {i, h};
  return 0;
}

}  // namespace tavik::repo
