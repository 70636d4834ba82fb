// Pack trailers and sealed contents: arbitrary bytes as a whole pack, and a
// pack whose trailer plaintext comes from the fuzzer (sealed with the key, so
// the trailer parser and the content decoder behind it are reached).
#include <cstdint>

#include "repo/pack.h"

using namespace tavik;
using namespace tavik::repo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const KeySet keys(Key{4, 5, 6});
  std::span<const uint8_t> in(data, size);
  (void)ReadPackTrailer(keys, "p00", in);
  if (size < 2) return 0;
  // data part: a few sealed contents (one compressed), then the fuzzer's trailer
  Bytes pack;
  Bytes sealed;
  Bytes plain(size_t{data[0]} * 64, 'a');
  ContentID id(keys.idHash.Sum(plain));
  uint8_t flags = SealContent(keys, id, plain, 3, sealed);
  pack.insert(pack.end(), sealed.begin(), sealed.end());
  auto trailer = in.subspan(1);
  size_t at = pack.size();
  pack.resize(at + trailer.size() + kSealOverhead);
  Seal(keys.blobKey, AsBytes("p00"), trailer, pack.data() + at);
  PutU32(pack, static_cast<uint32_t>(trailer.size() + kSealOverhead));
  pack.insert(pack.end(), {'T', 'V', 'K', 'P'});
  auto t = ReadPackTrailer(keys, "p00", pack);
  if (!t) return 0;
  for (const auto& e : t->entries) {
    auto r = OpenContent(keys, e.id, e.flags, e.originalLength,
                         std::span<const uint8_t>(pack).subspan(e.offset, e.packedLength), true);
    // Only the one real content may ever decode, and only to its own bytes.
    if (r && (e.id != id || *r != plain)) __builtin_trap();
  }
  (void)flags;
  return 0;
}
