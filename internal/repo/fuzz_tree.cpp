// Fuzzes the decoders of folder listings and chunk indexes: no input may crash
// them, and whatever decodes must encode back to the same bytes.
#include <cstdint>
#include <cstdlib>

#include "repo/object.h"
#include "repo/tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavik::repo;
  std::span<const uint8_t> in(data, size);
  if (auto l = DecodeListing(in)) {
    tavik::Bytes again = EncodeListing(*l);
    auto l2 = DecodeListing(again);
    if (!l2 || *l2 != *l) std::abort();
  }
  if (auto c = DecodeChunkIndex(in)) {
    auto c2 = DecodeChunkIndex(EncodeChunkIndex(*c));
    if (!c2 || *c2 != *c) std::abort();
  }
  return 0;
}
