// Hex, base32 (RFC 4648, standard alphabet, unpadded) and base64 (standard and
// URL-safe alphabets, padded and unpadded).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik {

using Bytes = std::vector<uint8_t>;
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string HexEncode(std::span<const uint8_t> data);  // lower case
Result<Bytes> HexDecode(std::string_view s);           // either case

std::string Base32Encode(std::span<const uint8_t> data);  // A-Z2-7, no '='
Result<Bytes> Base32Decode(std::string_view s);           // unpadded only

enum class Base64Alphabet { kStd, kUrl };
std::string Base64Encode(std::span<const uint8_t> data, Base64Alphabet a = Base64Alphabet::kStd,
                         bool pad = true);
// Strict: the alphabet given, padding exactly as `pad` says.
Result<Bytes> Base64Decode(std::string_view s, Base64Alphabet a = Base64Alphabet::kStd, bool pad = true);

}  // namespace tavik
