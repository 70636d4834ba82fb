/*
 * Turns integers, tagged fields and binary strings into their wire form and back. ProtoWriter
 * appends to one buffer, with varints for its keys and lengths; ProtoReader walks a borrowed span,
 * so that input must outlive the reader and the spans it returns. Malformed input is reported by
 * an empty optional, a failed flag or an error Result.
 */
#include "p2p/wire.h"

#include <algorithm>
#include <array>

namespace tavik::p2p::wire {

void PutUvarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// `in` moves only on success. Nine bytes of seven bits hold at most 63 bits, so no shift can
// overflow.
std::optional<uint64_t> ReadUvarint(std::span<const uint8_t>& in) {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size() && i < 9; ++i) {
    uint8_t b = in[i];
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      // For example 81 00 would be a second way to write 1, as its last byte adds nothing.
      if (b == 0 && i > 0) return std::nullopt;  // not minimal
      in = in.subspan(i + 1);
      return v;
    }
  }
  return std::nullopt;
}

void ProtoWriter::Varint(uint32_t field, uint64_t v) {
  PutUvarint(out_, uint64_t(field) << 3);
  PutUvarint(out_, v);
}

// The key is the field number shifted by three, plus wire type 2: field 2 gives 0x12.
void ProtoWriter::BytesField(uint32_t field, std::span<const uint8_t> v) {
  PutUvarint(out_, (uint64_t(field) << 3) | 2);
  PutUvarint(out_, v.size());
  out_.insert(out_.end(), v.begin(), v.end());
}

bool ProtoReader::Next() {
  if (failed_ || in_.empty()) return false;
  auto key = ReadUvarint(in_);
  if (!key || (*key >> 3) == 0 || (*key >> 3) > 0x1fffffff) {
    failed_ = true;
    return false;
  }
  field_ = static_cast<uint32_t>(*key >> 3);
  type_ = static_cast<int>(*key & 7);
  switch (type_) {
    case 0: {
      auto v = ReadUvarint(in_);
      if (!v) break;
      varint_ = *v;
      return true;
    }
    case 1:
      if (in_.size() < 8) break;
      in_ = in_.subspan(8);
      return true;
    case 2: {
      auto n = ReadUvarint(in_);
      // The length is compared with what is left before the span is cut. A `break` in this switch
      // leads to the failure below it, and a failed reader stays failed.
      if (!n || *n > in_.size()) break;
      bytes_ = in_.subspan(0, *n);
      in_ = in_.subspan(*n);
      return true;
    }
    case 5:
      if (in_.size() < 4) break;
      in_ = in_.subspan(4);
      return true;
    default:
      break;
  }
  failed_ = true;
  return false;
}

namespace {
constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
}

// Each leading zero byte becomes a '1', as the number itself cannot show it; the rest is converted
// by long division. The bytes 00 01 give "12".
std::string Base58Encode(std::span<const uint8_t> data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // log(256) / log(58) ~ 1.37
  std::vector<uint8_t> digits((data.size() - zeros) * 138 / 100 + 1, 0);
  size_t len = 0;
  for (size_t i = zeros; i < data.size(); ++i) {
    uint32_t carry = data[i];
    size_t j = 0;
    // Goes on through all `len` digits even when the carry is zero, since each must be multiplied
    // by 256.
    for (auto it = digits.rbegin(); (carry != 0 || j < len) && it != digits.rend(); ++it, ++j) {
      carry += 256u * *it;
      *it = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    len = j;
  }
  auto it = digits.begin() + (digits.size() - len);
  std::string out(zeros, '1');
  for (; it != digits.end(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

Result<Bytes> Base58Decode(std::string_view s) {
  static const std::array<int8_t, 128> map = [] {
    std::array<int8_t, 128> m{};
    m.fill(-1);
    for (size_t i = 0; i < kAlphabet.size(); ++i)
      m[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return m;
  }();
  // The conversion takes time quadratic in the length, which this bounds.
  if (s.size() > 256) return Fail("base58: too long");
  size_t zeros = 0;
  while (zeros < s.size() && s[zeros] == '1') ++zeros;
  std::vector<uint8_t> b256((s.size() - zeros) * 733 / 1000 + 1, 0);  // log(58) / log(256)
  size_t len = 0;
  for (size_t i = zeros; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 128 || map[c] < 0) return Fail("base58: invalid character");
    uint32_t carry = static_cast<uint32_t>(map[c]);
    size_t j = 0;
    for (auto it = b256.rbegin(); (carry != 0 || j < len) && it != b256.rend(); ++it, ++j) {
      carry += 58u * *it;
      *it = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    len = j;
  }
  Bytes out(zeros, 0);
  out.insert(out.end(), b256.end() - static_cast<ptrdiff_t>(len), b256.end());
  return out;
}

}  // namespace tavik::p2p::wire
