// Fuzz inputs that can say "many": the byte 0xFF followed by a count byte k
// stands for (k + 1) * 1024 copies of the byte before it. Heads and fields
// beyond 64 KiB, where the limits are, come from small inputs that way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavik::http::fuzz {

inline std::string Expand(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF && i + 1 < size) {
      char c = out.empty() ? 'a' : out.back();
      out.append((size_t(data[++i]) + 1) * 1024, c);
      if (out.size() > (3u << 19)) break;
    } else {
      out.push_back(char(data[i]));
    }
  }
  return out;
}

}  // namespace tavik::http::fuzz
