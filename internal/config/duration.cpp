// Duration texts: the grammar [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+ with the error
// texts and overflow rules of the usual duration parser.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/log.h"
#include "config/config.h"

namespace tavik::config {
namespace {

// 2^63, the magnitude of the lowest int64_t. Sums are kept unsigned up to this value so that the
// most negative duration can be parsed.
constexpr uint64_t kMax = uint64_t{1} << 63;

// Quotes like the duration parser does: printable ASCII as is (quote and
// backslash escaped), every byte of a non-ASCII or control rune as \xNN.
std::string quoteDuration(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "\"";
  // Works byte by byte, so a micro sign in UTF-8 appears as \xc2\xb5.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// [0-9]*; false on overflow.
bool leadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Checked before multiplying: at this bound x * 10 + 9 still fits in uint64_t, so the test
    // after it sees a true value.
    if (x > kMax / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kMax) return false;
  }
  s.remove_prefix(i);
  return true;
}

// [0-9]* after the point; digits beyond what fits are dropped.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  // The fraction is x / scale: "25" gives x = 25 and scale = 100.
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Keeps consuming digits after the overflow, because the unit is expected right behind them.
    if (overflow) continue;
    if (x > (kMax - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kMax) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Returns nanoseconds per unit, with 0 for an unknown one. Both the micro sign and the Greek mu
// are accepted.
uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000ULL;
  if (u == "h") return 3'600'000'000'000ULL;
  return 0;
}

}  // namespace

std::string Duration::String() const { return FormatDuration(Std()); }

// Adds up number and unit pairs in nanoseconds. For "1.5h", v = 1, f = 5 and scale = 10, giving
// 3.6e12 + 5 * 3.6e11 = 5.4e12.
Result<Duration> Duration::Parse(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  auto invalid = [&] { return Fail("time: invalid duration " + quoteDuration(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero, with or without a sign, is the one number that needs no unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t before = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t len = s.size();
      leadingFraction(s, f, scale);
      post = len != s.size();
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // The unit runs to the next digit or point, so "1h30m" is split into "h" and "m".
    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || (s[i] >= '0' && s[i] <= '9'))) ++i;
    if (i == 0) return Fail("time: missing unit in duration " + quoteDuration(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitOf(u);
    if (unit == 0) {
      return Fail("time: unknown unit " + quoteDuration(u) + " in duration " + quoteDuration(orig));
    }
    // Dividing the limit avoids overflowing the product that follows.
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  // Handled before the positive limit, since a magnitude of exactly 2^63 fits only with a minus
  // sign.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kMax - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

}  // namespace tavik::config
