// Decoding of index blobs: arbitrary bytes (refused by authentication), and
// arbitrary plaintext sealed with the key (reaching the parser).
#include <cstdint>

#include "repo/index.h"

using namespace tavik;
using namespace tavik::repo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const KeySet keys(Key{1, 2, 3});
  std::span<const uint8_t> in(data, size);
  (void)DecodeIndexBlob(keys, "i00", in);
  Bytes sealed = SealBytes(keys.blobKey, AsBytes("i00"), in);
  auto r = DecodeIndexBlob(keys, "i00", sealed);
  if (r) {
    // What decodes must encode and decode to the same.
    Bytes again = EncodeIndexBlob(keys, "i01", *r);
    auto r2 = DecodeIndexBlob(keys, "i01", again);
    if (!r2 || r2->packs.size() != r->packs.size() || r2->superseded != r->superseded) __builtin_trap();
  }
  return 0;
}
