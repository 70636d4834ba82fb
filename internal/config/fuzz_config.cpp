// The configuration readers on arbitrary input: the YAML decoder with
// validation, duration texts, URLs and listen addresses. None may crash, and a
// duration that parses must print and parse back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "config/decode.h"
#include "config/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  tavik::config::Config cfg = tavik::config::Default();
  if (tavik::config::decodeYAML(text, cfg)) cfg.Validate().IgnoreError();
  if (auto d = tavik::config::Duration::Parse(text)) {
    auto back = tavik::config::Duration::Parse(d->String());
    if (!back || back->Nanoseconds() != d->Nanoseconds()) std::abort();
  }
  tavik::config::parseURL(text).IgnoreError();
  tavik::config::validateCoordinatorURL(text).IgnoreError();
  tavik::config::validateLoopback(text).IgnoreError();
  return 0;
}
