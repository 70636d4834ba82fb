/*
 * Turns Time values into RFC 3339 text in UTC and reads such text back. Both formatters share
 * formatImpl and differ in whether the fraction is kept. The parser checks fixed positions up to
 * the seconds, then walks an optional fraction and a required zone, and takes the offset off
 * before building the Time.
 */
#include "base/timefmt.h"

#include <fmt/format.h>

#include "base/format.h"

namespace tavik {
namespace {

using namespace std::chrono;

std::string formatImpl(Time t, bool frac) {
  auto ns = UnixNanos(t);
  auto secs = ns / 1'000'000'000;
  auto rem = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder and must
  // borrow a second: -500,000,000 ns gives secs 0, then secs -1 and rem 500,000,000, printed as
  // 23:59:59.5.
  if (rem < 0) rem += 1'000'000'000, secs -= 1;
  sys_seconds ss{seconds(secs)};
  auto dp = floor<days>(ss);
  year_month_day ymd{dp};
  hh_mm_ss<seconds> hms{ss - dp};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (frac && rem != 0) {
    // Padding to nine digits keeps the leading zeros: rem 5,000,000 becomes 005000000 and is
    // trimmed to 005.
    std::string f = fmt::format("{:09d}", rem);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += "Z";
  return out;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatRFC3339(Time t) { return formatImpl(t, false); }
std::string FormatRFC3339Nano(Time t) { return formatImpl(t, true); }

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("parsing time {} as RFC 3339: bad format", Quote(s))); };
  int Y, M, D, h, m, sec;
  // The length test must come before s[4] is read; 20 is the length of the shortest valid text,
  // whole seconds plus Z.
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    for (size_t i = start; i < pos; ++i) nanos = nanos * 10 + (s[i] - '0');
    // A fraction of .5 was read as 5 and needs eight more factors of ten to become 500,000,000 ns.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  if (pos >= s.size()) return bad();
  int offsetMin = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offsetMin = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) {
    return Fail(Errorf("parsing time {}: field out of range", Quote(s)));
  }
  // Local time minus its offset is UTC: 12:00 at +02:00 has offsetMin 120 and becomes 10:00.
  auto tp = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) - minutes(offsetMin);
  auto t = FromUnixSeconds(duration_cast<seconds>(tp.time_since_epoch()).count(), nanos);
  if (!t) return Fail(Errorf("parsing time {}: out of range", Quote(s)));
  return *t;
}

}  // namespace tavik
