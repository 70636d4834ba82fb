// Small encodings of the libp2p wire formats: unsigned varints, the protobuf
// subset the protocols use (varint and length-delimited fields), base58btc.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/codec.h"
#include "base/error.h"

namespace tavik::p2p::wire {

// Appends the unsigned varint of `v`.
void PutUvarint(Bytes& out, uint64_t v);
// Reads an unsigned varint from the front of `in` (at most 9 bytes, minimal
// encoding); advances `in`. nullopt when malformed or cut short.
std::optional<uint64_t> ReadUvarint(std::span<const uint8_t>& in);

// Protobuf writer of the two wire types the protocols use.
class ProtoWriter {
 public:
  void Varint(uint32_t field, uint64_t v);
  void BytesField(uint32_t field, std::span<const uint8_t> v);
  void String(uint32_t field, std::string_view v) { BytesField(field, AsBytes(v)); }
  const Bytes& Data() const { return out_; }
  Bytes Take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Protobuf reader: Next() steps through the fields; unknown fields are
// skipped by the caller simply by not using them. Fixed 32/64-bit fields are
// skipped; groups are malformed.
class ProtoReader {
 public:
  explicit ProtoReader(std::span<const uint8_t> in) : in_(in) {}
  // The next field; false at the end. Failed() tells whether the input was
  // malformed.
  bool Next();
  bool Failed() const { return failed_; }
  uint32_t Field() const { return field_; }
  int WireType() const { return type_; }
  uint64_t VarintValue() const { return varint_; }
  std::span<const uint8_t> BytesValue() const { return bytes_; }
  std::string StringValue() const { return std::string(AsText(bytes_)); }

 private:
  std::span<const uint8_t> in_;
  uint32_t field_ = 0;
  int type_ = 0;
  uint64_t varint_ = 0;
  std::span<const uint8_t> bytes_;
  bool failed_ = false;
};

std::string Base58Encode(std::span<const uint8_t> data);
Result<Bytes> Base58Decode(std::string_view s);

}  // namespace tavik::p2p::wire
