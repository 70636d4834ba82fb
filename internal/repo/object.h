// Objects: what a folder entry points to. A file is a list of chunks; a file of
// one chunk points at that content directly, a longer one at an index content
// listing its chunks and their lengths (so a reader can seek). A folder points
// at the content holding its encoded listing. An empty file has no content.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/error.h"
#include "repo/content.h"

namespace tavik::repo {

struct ObjectID {
  enum class Kind : uint8_t { kNone = 0, kDirect = 1, kIndirect = 2 };
  Kind kind = Kind::kNone;
  ContentID content;

  static ObjectID Direct(ContentID id) { return {Kind::kDirect, id}; }
  static ObjectID Indirect(ContentID id) { return {Kind::kIndirect, id}; }
  bool Empty() const { return kind == Kind::kNone; }
  // "" / "<hex>" / "I<hex>"
  std::string String() const;
  static Result<ObjectID> Parse(std::string_view s);
  bool operator==(const ObjectID&) const = default;
};

struct ChunkRef {
  ContentID content;
  int64_t length = 0;
  bool operator==(const ChunkRef&) const = default;
};

Bytes EncodeChunkIndex(std::span<const ChunkRef> chunks);
// "invalid chunk index: ..." for damaged input.
Result<std::vector<ChunkRef>> DecodeChunkIndex(std::span<const uint8_t> data);

// Little helpers of the binary encodings (unsigned LEB128 varints).
namespace wire {
void PutVarint(Bytes& out, uint64_t v);
void PutBytes(Bytes& out, std::string_view s);
void PutID(Bytes& out, const ContentID& id);
inline uint64_t ZigZag(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
inline int64_t UnZigZag(uint64_t v) { return int64_t(v >> 1) ^ -int64_t(v & 1); }

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> d) : d_(d) {}
  bool Varint(uint64_t& v);
  bool Byte(uint8_t& v);
  // A length-prefixed string of at most `max` bytes.
  bool String(std::string& s, size_t max);
  bool Magic(std::string_view m);
  bool ID(ContentID& id);
  size_t Remaining() const { return d_.size() - pos_; }
  size_t Pos() const { return pos_; }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};
}  // namespace wire

}  // namespace tavik::repo
