// libFuzzer target: Parse must refuse anything malformed without a crash or a
// sanitizer report, and whatever it accepts must verify again. Inputs are
// tried as whole datagrams and, when they are a JSON object, as member
// overrides of a valid signed announcement (which reaches the accepting path
// and the checks after the JSON decoding).
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "discovery/discovery.h"

namespace {

using namespace tavik;

const Time kNow = FromUnixMillis(1'700'000'000'000);

const nlohmann::json& validAnnouncement() {
  static const nlohmann::json j = [] {
    auto id = identity::Identity::FromSeed(Bytes(32, 0x42));
    auto d = discovery::Build(*id, "Fuzz", 7421, kNow);
    return nlohmann::json::parse(d->begin(), d->end());
  }();
  return j;
}

void check(std::span<const uint8_t> datagram, Time now) {
  auto a = discovery::Parse(datagram, now);
  if (a && !identity::Verify(a->publicKey, discovery::SignedBytes(*a), a->signature)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  // The first bytes also choose a receiver's clock, so the time check runs
  // over a wide range: 1970 to 2242, inside what a Time holds.
  uint64_t bits = 0;
  for (size_t i = 0; i < size && i < 8; ++i) bits = (bits << 8) | data[i];
  check(in, kNow);
  check(in, FromUnixMillis(int64_t(bits % (1ULL << 33)) * 1000));

  auto patch = nlohmann::json::parse(in.begin(), in.end(), nullptr, /*allow_exceptions=*/false);
  if (!patch.is_object()) return 0;
  nlohmann::json j = validAnnouncement();
  for (auto it = patch.begin(); it != patch.end(); ++it) j[it.key()] = it.value();
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  check(AsBytes(text), kNow);
  return 0;
}
