// Decoding of the YAML text onto a Config (inside the config module).
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace tavik::config {

// Present keys replace their field, absent keys leave it, unknown keys are
// ignored, a present list replaces the whole list. Errors read like
// "yaml: line 3: ..." or "yaml: unmarshal errors:\n  line 2: cannot unmarshal ...";
// a bad duration text fails with "invalid duration %q: %w".
Status decodeYAML(std::string_view text, Config& cfg);

}  // namespace tavik::config
