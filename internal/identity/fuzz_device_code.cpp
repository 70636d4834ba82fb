// ParseDeviceCode must never crash on any text; whatever it accepts must
// encode back to a code of the same key. Inputs of 32 bytes or more also drive
// the accepting path: the first 32 bytes are a key whose code, sprinkled with
// separators and case changes chosen by the remaining bytes, must parse back
// to that key.
#include <cstdlib>
#include <string>
#include <string_view>

#include "identity/identity.h"

using tavik::identity::EncodeDeviceCode;
using tavik::identity::ParseDeviceCode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto key = ParseDeviceCode(text)) {
    auto again = ParseDeviceCode(EncodeDeviceCode(*key));
    if (!again || *again != *key) std::abort();
  }

  if (size < 32) return 0;
  std::span<const uint8_t> key(data, 32);
  std::string code = EncodeDeviceCode(key);
  std::string sloppy;
  size_t e = 32;
  static constexpr char kSeparators[] = {'-', ' ', '\t', '\n', '\r'};
  for (char c : code) {
    uint8_t edit = e < size ? data[e++] : 0;
    if (edit & 0x80) sloppy.push_back(kSeparators[edit % sizeof kSeparators]);
    if ((edit & 0x40) && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != '-' || !(edit & 0x20)) sloppy.push_back(c);
  }
  auto parsed = ParseDeviceCode(sloppy);
  if (!parsed || !std::equal(key.begin(), key.end(), parsed->begin())) std::abort();
  return 0;
}
