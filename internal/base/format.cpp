/*
 * Escapes, checks and measures text byte by byte or rune by rune. DecodeRune is the shared core:
 * Quote, ValidUtf8, TrimSpace, CodePoints and AppendJSONString step through their input with it.
 * It returns 0 for invalid bytes, and the caller then decides what to write and moves on by one
 * byte itself, or stops, as ValidUtf8 does. AsciiLower and URLEscape work on single bytes and need
 * no decoding.
 */
#include "base/format.h"

#include <algorithm>
#include <cstdint>

namespace tavik {
namespace {

// An approximation of Go's unicode.isPrint for the ranges that matter in
// messages: control characters, the C1 block, separators other than the space
// and a few format characters are not printable.
bool printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;                   // soft hyphen
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero-width marks
  if (r == 0xA0 || r == 0x1680 || r == 0x202F || r == 0x205F || r == 0x3000) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // U+FFFD is kept as printable, so a replacement character that is validly encoded in the input
  // stays as it is, unlike an invalid byte, which Quote escapes.
  if (r >= 0xFFF0 && r <= 0xFFFF && r != 0xFFFD) return false;
  return true;
}

// Unicode White_Space.
bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Writes exactly `digits` digits, highest first, with leading zeros: v = 0xA with 2 digits gives
// "0a". Higher bits of v are dropped.
void appendHex(std::string& out, uint32_t v, int digits) {
  static const char* kHex = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

// i must be below s.size(), as the first byte is read unchecked. r may have been changed even when
// the result is 0, so use it only after a non-zero return.
size_t DecodeRune(std::string_view s, size_t i, char32_t& r) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  size_t n;
  char32_t min;
  // The leading one bits of the first byte give the length, the mask keeps its payload bits, and
  // min is the smallest code point that needs this length. For E2 82 AC, r starts as 2, becomes
  // 0x82 and ends as 0x20AC.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; checking here keeps the loop from
  // reading past the view.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (C0 80 decodes to 0, below min 0x80), values above the Unicode range
  // and surrogates.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    // Only one byte is escaped, then decoding starts afresh at the next, so E2 followed by "A"
    // keeps the A readable.
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    i += n;
    switch (r) {
      // Inside this switch, continue goes on with the for loop and so skips the printable check
      // below.
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (r == ' ' || printable(r)) {
      // i has already moved past the rune, so its bytes start at i - n.
      out.append(s.substr(i - n, n));
    } else if (r < 0x80) {
      out += "\\x";
      appendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      appendHex(out, r, 4);
    } else {
      out += "\\U";
      appendHex(out, r, 8);
    }
  }
  out.push_back('"');
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 sequences lie outside A to Z and pass through unchanged, whatever
    // the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string URLEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7F; "é" (C3 A9) becomes
  // "%C3%A9".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  // One pass finds both ends: begin keeps the first non-space position, end the place after the
  // last one. For " a b " they finish as 1 and 4. With no non-space at all, begin stays at or
  // above end and the result is empty.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    bool space = n > 0 && isSpace(r);
    if (n == 0) n = 1;
    if (!space) {
      begin = std::min(begin, i);
      end = i + n;
    }
    i += n;
  }
  if (begin >= end) return {};
  // The result points into the caller's text and must not outlive it.
  return s.substr(begin, end - begin);
}

size_t CodePoints(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    char32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    i += n == 0 ? 1 : n;
  }
  return count;
}

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t r;
      size_t n = DecodeRune(s, i, r);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        // U+2028 and U+2029 end lines in some readers.
        if (r == 0x2028 || r == 0x2029)
          out += r == 0x2028 ? "\\u2028" : "\\u2029";
        else
          out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace tavik
