// ParseDeviceCode must never crash, and whatever it accepts must be the key of
// the code it encodes back to.
#include <cstdlib>
#include <string_view>

#include "identity/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view code(reinterpret_cast<const char*>(data), size);
  auto key = tavik::identity::ParseDeviceCode(code);
  if (!key) return 0;
  auto again = tavik::identity::ParseDeviceCode(tavik::identity::EncodeDeviceCode(*key));
  if (!again || *again != *key) std::abort();
  return 0;
}
