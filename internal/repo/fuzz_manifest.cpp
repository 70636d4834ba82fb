// Fuzzes the snapshot manifest decoder: no input may crash it, and whatever
// decodes must survive an encode/decode round trip unchanged.
#include <cstdint>
#include <cstdlib>

#include "repo/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavik::repo;
  auto m = DecodeManifest(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  auto again = DecodeManifest(EncodeManifest(*m));
  if (!again || again->root != m->root || again->stats != m->stats || again->source != m->source ||
      again->startTime != m->startTime || again->incompleteReason != m->incompleteReason)
    std::abort();
  return 0;
}
