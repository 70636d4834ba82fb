/*
 * Builds log records and hands them to a sink, and turns values and durations into text. A Logger
 * filters by level, puts its own attributes before those of the call and writes through a sink it
 * shares with its copies. CapturingSink stores the records behind a mutex, so one thread can read
 * while others log.
 */
#include "base/log.h"

#include <fmt/format.h>

namespace tavik {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only for a value that is none of the enumerators.
  return "INFO";
}

// The duration becomes a string at once, so sinks see text and not a number.
AttrValue::AttrValue(std::chrono::nanoseconds d) : v(FormatDuration(d)) {}

std::string AttrValue::Text() const {
  struct V {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t x) const { return std::to_string(x); }
    std::string operator()(uint64_t x) const { return std::to_string(x); }
    std::string operator()(double x) const { return fmt::format("{}", x); }
    std::string operator()(bool x) const { return x ? "true" : "false"; }
    std::string operator()(const tavik::Error& e) const { return e.Message(); }
  };
  return std::visit(V{}, v);
}

Logger::Logger() = default;
Logger::Logger(std::shared_ptr<LogSink> sink, Level min) : sink_(std::move(sink)), min_(min) {}
Logger Logger::Discard() { return Logger(); }

void Logger::Log(Level l, std::string_view msg, Attrs attrs) const {
  // Enabled also tests for a missing sink, so sink_ can be dereferenced below.
  if (!Enabled(l)) return;
  Record r{std::chrono::system_clock::now(), l, std::string(msg), {}};
  if (base_.empty()) {
    r.attrs = std::move(attrs);
  } else {
    // base_ is copied because the logger stays unchanged. A key present in both lists appears
    // twice, the logger's own first.
    r.attrs = base_;
    for (auto& a : attrs) r.attrs.push_back(std::move(a));
  }
  sink_->Write(r);
}

Logger Logger::With(Attrs attrs) const {
  // The copy shares the sink, while the attributes are added to the copy alone.
  Logger l = *this;
  for (auto& a : attrs) l.base_.push_back(std::move(a));
  return l;
}

void CapturingSink::Write(const Record& r) {
  std::lock_guard lock(mu_);
  records_.push_back(r);
}
std::vector<Record> CapturingSink::Records() const {
  std::lock_guard lock(mu_);
  // The copy is made before the lock is released, so later writes don't affect it.
  return records_;
}
bool CapturingSink::Has(std::string_view message) const {
  std::lock_guard lock(mu_);
  for (const auto& r : records_) {
    if (r.message == message) return true;
  }
  return false;
}

namespace {
// Formats v (in units of `unit` nanoseconds) with up to `prec` fractional digits, trailing zeros dropped.
std::string fracText(uint64_t v, uint64_t unit) {
  uint64_t whole = v / unit, frac = v % unit;
  std::string out = std::to_string(whole);
  if (frac) {
    std::string f = std::to_string(frac);
    std::string digits = std::to_string(unit).substr(1);  // as many zeros as the unit has
    // Restores the leading zeros lost in the number: for v = 1'050'000'000 and a unit of 10^9,
    // frac has 8 digits and is padded to "050000000", which ends as "1.05".
    f = std::string(digits.size() - f.size(), '0') + f;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating the smallest int64_t would overflow, so 1 is added before the negation and again
  // afterwards in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1000)
      out = std::to_string(u) + "ns";
    else if (u < 1'000'000)
      out = fracText(u, 1000) + "µs";
    else
      out = fracText(u, 1'000'000) + "ms";
  } else {
    uint64_t h = u / 3'600'000'000'000ULL;
    uint64_t rest = u % 3'600'000'000'000ULL;
    uint64_t m = rest / 60'000'000'000ULL;
    uint64_t s = rest % 60'000'000'000ULL;
    if (h) out += std::to_string(h) + "h";
    // Minutes are written after hours even when zero: 3600 s gives "1h0m0s".
    if (h || m) out += std::to_string(m) + "m";
    out += fracText(s, 1'000'000'000ULL) + "s";
  }
  return neg ? "-" + out : out;
}

}  // namespace tavik
