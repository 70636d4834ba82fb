/*
 * Turns bytes into hex, Base32 and Base64 text and back. The Base32 functions and the Base64
 * decoder collect bits in a small buffer and take out a group whenever enough are there; the
 * Base64 encoder works on blocks of three bytes. Decoders return an error instead of partial
 * output, and callers choose the alphabet and padding of Base64, which must be the same in both
 * directions.
 */
#include "base/codec.h"

namespace tavik {
namespace {

// Returns -1 for any other character, which HexDecode tests before it combines the two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string HexEncode(std::span<const uint8_t> data) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.resize(data.size() * 2);
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xF];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view s) {
  if (s.size() % 2) return Fail("encoding/hex: odd length hex string");
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(s[2 * i]), lo = hexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return Fail(Errorf("encoding/hex: invalid byte at offset {}", hi < 0 ? 2 * i : 2 * i + 1));
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string Base32Encode(std::span<const uint8_t> data) {
  std::string out;
  // Rounds the bit count up to whole characters: 2 bytes are 16 bits and need 4.
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t buf = 0;
  int bits = 0;
  for (uint8_t b : data) {
    buf = (buf << 8) | b;
    bits += 8;
    while (bits >= 5) {
      // Bits already written stay in the buffer above the current group; the mask cuts them off,
      // and later shifts push them out at the top.
      out.push_back(kB32[(buf >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // The last bits are filled with zeros on the right. "f" is 01100110: 01100 gives M, and the
  // remaining 110 becomes 11000, which is Y.
  if (bits > 0) out.push_back(kB32[(buf << (5 - bits)) & 31]);
  return out;
}

Result<Bytes> Base32Decode(std::string_view s) {
  // Lengths that no byte count encodes to (1, 3 or 6 characters in the last group).
  size_t rem = s.size() % 8;
  // A last group of 1, 3 or 6 characters has 5, 15 or 30 bits, which leaves 5 or more over after
  // whole bytes, so its last character would carry nothing.
  if (rem == 1 || rem == 3 || rem == 6) return Fail("illegal base32 data: bad length");
  Bytes out;
  out.reserve(s.size() * 5 / 8);
  uint32_t buf = 0;
  int bits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= '2' && c <= '7')
      v = c - '2' + 26;
    else
      return Fail(Errorf("illegal base32 data at input byte {}", i));
    buf = (buf << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<uint8_t>(buf >> (bits - 8)));
      bits -= 8;
    }
  }
  return out;
}

std::string Base64Encode(std::span<const uint8_t> data, Base64Alphabet a, bool pad) {
  const char* t = a == Base64Alphabet::kStd ? kB64Std : kB64Url;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out.push_back(t[v >> 18]);
    out.push_back(t[(v >> 12) & 63]);
    out.push_back(t[(v >> 6) & 63]);
    out.push_back(t[v & 63]);
  }
  size_t left = data.size() - i;
  // One byte left gives two characters, two bytes give three; the missing low bits are zero, and
  // padding fills the group up to four.
  if (left == 1) {
    uint32_t v = data[i] << 16;
    out.push_back(t[v >> 18]);
    out.push_back(t[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (left == 2) {
    uint32_t v = data[i] << 16 | data[i + 1] << 8;
    out.push_back(t[v >> 18]);
    out.push_back(t[(v >> 12) & 63]);
    out.push_back(t[(v >> 6) & 63]);
    if (pad) out += "=";
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view s, Base64Alphabet a, bool pad) {
  const char* t = a == Base64Alphabet::kStd ? kB64Std : kB64Url;
  int8_t rev[256];
  std::fill(std::begin(rev), std::end(rev), int8_t{-1});
  // Reverse table of the chosen alphabet. What is not in it stays -1, so the other alphabet's
  // special characters and a stray '=' are refused in the loop.
  for (int i = 0; i < 64; ++i) rev[static_cast<uint8_t>(t[i])] = static_cast<int8_t>(i);
  size_t n = s.size();
  size_t padCount = 0;
  if (pad) {
    // Padded text comes in full groups of four. At most two '=' are taken off, so "A===" keeps
    // one, which then fails as an invalid character.
    if (n % 4) return Fail("illegal base64 data: bad length");
    while (padCount < 2 && n > 0 && s[n - 1] == '=') --n, ++padCount;
  } else if (n % 4 == 1) {
    return Fail("illegal base64 data: bad length");
  }
  Bytes out;
  out.reserve(n * 3 / 4);
  uint32_t buf = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    int v = rev[static_cast<uint8_t>(s[i])];
    if (v < 0) return Fail(Errorf("illegal base64 data at input byte {}", i));
    buf = (buf << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      out.push_back(static_cast<uint8_t>(buf >> (bits - 8)));
      bits -= 8;
    }
  }
  // Leftover bits must be zero (canonical encoding), as strict decoders require.
  if (bits > 0 && (buf & ((1u << bits) - 1)) != 0) return Fail("illegal base64 data: trailing bits");
  if (pad && padCount > 0 && (n % 4) + padCount != 4) return Fail("illegal base64 data: bad padding");
  return out;
}

}  // namespace tavik
