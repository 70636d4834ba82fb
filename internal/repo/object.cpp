/*
 * Turns object IDs into text and back, and lists of chunks into bytes and back. The writers append
 * to a buffer; a Reader walks over bytes it does not own and returns false when the input runs out
 * or breaks a limit, so decoders chain calls and stop at the first failure. DecodeChunkIndex reads
 * what EncodeChunkIndex wrote and bounds counts and lengths before using them.
 */
#include "repo/object.h"

#include "base/format.h"

namespace tavik::repo {

namespace wire {

// Seven bits per byte, lowest first, the high bit meaning that more follow: 300 becomes 0xAC 0x02.
void PutVarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

void PutBytes(Bytes& out, std::string_view s) {
  PutVarint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

bool Reader::Varint(uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos_ >= d_.size()) return false;
    uint8_t b = d_[pos_++];
    // Nine bytes carry 63 bits, so the tenth may add only one; this also refuses a continuation
    // bit there.
    if (shift == 63 && b > 1) return false;  // overflows 64 bits
    v |= uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

bool Reader::Byte(uint8_t& v) {
  if (pos_ >= d_.size()) return false;
  v = d_[pos_++];
  return true;
}

bool Reader::String(std::string& s, size_t max) {
  uint64_t n;
  // On failure the length may already be consumed, so the reader should not be used further.
  if (!Varint(n) || n > max || n > Remaining()) return false;
  s.assign(reinterpret_cast<const char*>(d_.data() + pos_), n);
  pos_ += n;
  return true;
}

void PutID(Bytes& out, const ContentID& id) { out.insert(out.end(), id.Bytes().begin(), id.Bytes().end()); }

bool Reader::ID(ContentID& id) {
  if (Remaining() < ContentID::kSize) return false;
  id = ContentID::FromBytes(std::span<const uint8_t, ContentID::kSize>(d_.data() + pos_, ContentID::kSize));
  pos_ += ContentID::kSize;
  return true;
}

bool Reader::Magic(std::string_view m) {
  if (Remaining() < m.size() || AsText(d_.subspan(pos_, m.size())) != m) return false;
  pos_ += m.size();
  return true;
}

}  // namespace wire

std::string ObjectID::String() const {
  switch (kind) {
    case Kind::kNone:
      return "";
    case Kind::kDirect:
      return content.String();
    case Kind::kIndirect:
      return "I" + content.String();
  }
  return "";
}

Result<ObjectID> ObjectID::Parse(std::string_view s) {
  if (s.empty()) return ObjectID{};
  ObjectID id{Kind::kDirect, {}};
  if (s.front() == 'I') {
    id.kind = Kind::kIndirect;
    s.remove_prefix(1);
  }
  auto c = ContentID::Parse(s);
  if (!c) return Fail(Errorf("invalid object ID {}", Quote(s)));
  id.content = *c;
  return id;
}

namespace {
constexpr std::string_view kChunkIndexMagic = "TVCI\x01";
}  // namespace

Bytes EncodeChunkIndex(std::span<const ChunkRef> chunks) {
  Bytes out(kChunkIndexMagic.begin(), kChunkIndexMagic.end());
  wire::PutVarint(out, chunks.size());
  for (const auto& c : chunks) {
    wire::PutID(out, c.content);
    wire::PutVarint(out, uint64_t(c.length));
  }
  return out;
}

Result<std::vector<ChunkRef>> DecodeChunkIndex(std::span<const uint8_t> data) {
  auto bad = [](std::string_view what) { return Fail(Errorf("invalid chunk index: {}", what)); };
  wire::Reader r(data);
  if (!r.Magic(kChunkIndexMagic)) return bad("wrong header");
  uint64_t n;
  // An entry takes at least its ID and one length byte, so a larger count cannot be genuine.
  // Checking by division avoids an overflowing product and keeps the reserve below in proportion
  // to the input.
  if (!r.Varint(n) || n > r.Remaining() / (ContentID::kSize + 1)) return bad("bad chunk count");
  std::vector<ChunkRef> out;
  out.reserve(n);
  int64_t total = 0;
  for (uint64_t i = 0; i < n; i++) {
    ChunkRef c;
    uint64_t len;
    if (!r.ID(c.content) || !r.Varint(len)) return bad("truncated");
    // `total` is checked before adding, so it stays at or below 2^62 + 2^40 and cannot overflow.
    if (len == 0 || len > (uint64_t(1) << 40) || total > (int64_t(1) << 62)) return bad("bad chunk length");
    c.length = int64_t(len);
    total += c.length;
    out.push_back(std::move(c));
  }
  if (r.Remaining() != 0) return bad("trailing bytes");
  return out;
}

}  // namespace tavik::repo
