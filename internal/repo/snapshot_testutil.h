// Helpers shared by the snapshot-layer tests: fast deterministic data and
// generated folder trees.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/codec.h"

namespace tavik::repo::testutil {

// xoshiro-like fast PRNG filling (deterministic for a seed).
inline void FillRandom(uint8_t* p, size_t n, uint64_t seed) {
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 0x1234567;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    uint64_t v = s * 0x2545F4914F6CDD1Dull;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; i++) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    p[i] = uint8_t(s);
  }
}

inline Bytes RandomBytes(size_t n, uint64_t seed) {
  Bytes b(n);
  FillRandom(b.data(), n, seed);
  return b;
}

inline void WriteFile(const std::filesystem::path& p, std::string_view data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), std::streamsize(data.size()));
}

inline void WriteFile(const std::filesystem::path& p, const Bytes& data) { WriteFile(p, AsText(data)); }

}  // namespace tavik::repo::testutil
