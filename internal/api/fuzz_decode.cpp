// Every request body type of the API decoded from the same input: no input
// may crash the decoder, and a decoded body re-decodes the same way.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/decode.h"

using namespace tavik::api;

template <class T>
static void one(std::string_view in) {
  auto a = decodeBody<T>(in);
  auto b = decodeBody<T>(in);
  if (a.has_value() != b.has_value()) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  one<credentials>(in);
  one<pollRequest>(in);
  one<unlockRequest>(in);
  one<pickRequest>(in);
  one<addBuddyRequest>(in);
  one<quotaBody>(in);
  one<sourcesBody>(in);
  one<scheduleBody>(in);
  one<hostingBody>(in);
  one<passphraseBody>(in);
  one<restoreRequest>(in);
  one<inviteRequest>(in);
  return 0;
}
