// Any answer body through the record decoders: never a crash; what decodes
// encodes again into something that decodes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "coordclient/records.h"

namespace {

using namespace tavik::coordclient;

template <class T>
void Check(const Json& j) {
  T v;
  if (!FromJson(j, v)) return;
  T again;
  if (!FromJson(Json::parse(ToJson(v).dump()), again)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json j = Json::parse(std::string(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (j.is_discarded()) return 0;
  Check<HelloResult>(j);
  Check<LoginRequest>(j);
  Check<LoginStatus>(j);
  Check<Invite>(j);
  Check<EmailInvite>(j);
  Check<OpenInvites>(j);
  Check<Pairing>(j);
  Check<Command>(j);
  Check<PeerInfo>(j);
  Check<StatusReport>(j);
  Check<Hello>(j);
  return 0;
}
