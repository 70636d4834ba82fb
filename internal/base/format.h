// Text helpers for the message formats: %q (a quoted text as Go's strconv.quote
// writes it) and friends. %08X is fmt's "{:08X}", %v of an error its message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavik {

// Double-quoted with Go's escapes: \a \b \f \n \r \t \v \\ \", other control and
// non-printable runes as \x.., \u.... or \U........, invalid UTF-8 bytes as \x...
// Printable Unicode stays as it is.
std::string Quote(std::string_view s);

// Percent-encodes every byte but the unreserved characters A-Z a-z 0-9 - _ . ~
// (upper-case hex), so the result is valid both as a URL path segment and as
// a query value.
std::string URLEscape(std::string_view s);

// Lower-cases ASCII letters.
std::string AsciiLower(std::string_view s);

// Decodes the UTF-8 rune at s[i] into r; returns its length, or 0 when the
// bytes there are not valid UTF-8.
size_t DecodeRune(std::string_view s, size_t i, char32_t& r);

// Appends s as a JSON string, quotes included: control characters, quotes and
// backslashes escaped, U+2028 and U+2029 too (they end lines in some
// readers); bytes that are not valid UTF-8 become U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

// True when s is valid UTF-8.
bool ValidUtf8(std::string_view s);

// `s` without leading and trailing Unicode white space (bytes that are not
// valid UTF-8 count as non-space).
std::string_view TrimSpace(std::string_view s);

// The number of code points of `s`; every byte that is not part of a valid
// UTF-8 sequence counts as one.
size_t CodePoints(std::string_view s);

}  // namespace tavik
