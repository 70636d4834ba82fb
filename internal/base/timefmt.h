// RFC 3339 time texts, as JSON carries them.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tavik {

// "2006-01-02T15:04:05Z" (UTC, whole seconds).
std::string FormatRFC3339(Time t);
// UTC with up to nine fractional digits, trailing zeros dropped
// ("2006-01-02T15:04:05.5Z"); the JSON form of every time.
std::string FormatRFC3339Nano(Time t);
// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)", 1 to 9 fractional digits;
// 't' and 'z' are accepted as well.
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace tavik
