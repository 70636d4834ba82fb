/*
 * Handles repository policies: it layers and stores their settings, applies ignore rules to paths
 * and picks the snapshots that retention lets go. Policy fields are optional, and an unset one
 * means "inherit", a distinction that merging and the JSON form both keep. Ignore rules are parsed
 * once into path parts, which are then matched part by part, with GlobMatch comparing single
 * names. Retention works on a copy of the candidates, newest first, and returns only IDs; nothing
 * is deleted here. Maintenance parameters have no unset state, so their JSON must be complete.
 */
#include "repo/policy.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

namespace tavik::repo {

using nlohmann::json;

// Fields set in `o` win, one by one. What counts is whether a field is set, so an explicit false,
// 0 or empty list overrides too. Ignore rules are replaced as a whole, not joined: {"a"} merged
// with {"b"} gives {"b"}.
Policy Policy::MergedWith(const Policy& o) const {
  Policy r = *this;
  auto take = [](auto& dst, const auto& src) {
    if (src) dst = src;
  };
  take(r.retention.keepLatest, o.retention.keepLatest);
  take(r.retention.keepHourly, o.retention.keepHourly);
  take(r.retention.keepDaily, o.retention.keepDaily);
  take(r.retention.keepWeekly, o.retention.keepWeekly);
  take(r.retention.keepMonthly, o.retention.keepMonthly);
  take(r.retention.keepAnnual, o.retention.keepAnnual);
  take(r.ignoreRules, o.ignoreRules);
  take(r.keepSymlinks, o.keepSymlinks);
  take(r.ignoreFileErrors, o.ignoreFileErrors);
  take(r.ignoreDirErrors, o.ignoreDirErrors);
  take(r.volumeShadowCopy, o.volumeShadowCopy);
  take(r.uploadParallelism, o.uploadParallelism);
  return r;
}

Policy Policy::Defaults() {
  Policy p;
  // The values are positional and must follow the order in which RetentionPolicy declares its
  // fields.
  p.retention = {10, 48, 7, 4, 24, 3};
  p.ignoreRules = std::vector<std::string>{};
  p.keepSymlinks = true;
  p.ignoreFileErrors = false;
  p.ignoreDirErrors = false;
  p.volumeShadowCopy = "never";
  p.uploadParallelism = 0;
  return p;
}

namespace {

template <class T>
void Put(json& j, const char* key, const std::optional<T>& v) {
  // An unset field leaves its key out, so that it is still unset when read back and doesn't turn
  // into a fixed value.
  if (v) j[key] = *v;
}
template <class T>
void Get(const json& j, const char* key, std::optional<T>& v) {
  // A missing key and an explicit null both leave the field unset. A value of the wrong type
  // throws, which FromJson turns into an error.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) v = it->get<T>();
}

}  // namespace

std::string Policy::ToJson() const {
  json j = json::object(), r = json::object();
  Put(r, "keepLatest", retention.keepLatest);
  Put(r, "keepHourly", retention.keepHourly);
  Put(r, "keepDaily", retention.keepDaily);
  Put(r, "keepWeekly", retention.keepWeekly);
  Put(r, "keepMonthly", retention.keepMonthly);
  Put(r, "keepAnnual", retention.keepAnnual);
  j["retention"] = r;
  Put(j, "ignoreRules", ignoreRules);
  Put(j, "keepSymlinks", keepSymlinks);
  Put(j, "ignoreFileErrors", ignoreFileErrors);
  Put(j, "ignoreDirErrors", ignoreDirErrors);
  Put(j, "volumeShadowCopy", volumeShadowCopy);
  Put(j, "uploadParallelism", uploadParallelism);
  return j.dump();
}

Result<Policy> Policy::FromJson(std::string_view text) {
  try {
    json j = json::parse(text);
    Policy p;
    if (auto it = j.find("retention"); it != j.end()) {
      const json& r = *it;
      Get(r, "keepLatest", p.retention.keepLatest);
      Get(r, "keepHourly", p.retention.keepHourly);
      Get(r, "keepDaily", p.retention.keepDaily);
      Get(r, "keepWeekly", p.retention.keepWeekly);
      Get(r, "keepMonthly", p.retention.keepMonthly);
      Get(r, "keepAnnual", p.retention.keepAnnual);
    }
    Get(j, "ignoreRules", p.ignoreRules);
    Get(j, "keepSymlinks", p.keepSymlinks);
    Get(j, "ignoreFileErrors", p.ignoreFileErrors);
    Get(j, "ignoreDirErrors", p.ignoreDirErrors);
    Get(j, "volumeShadowCopy", p.volumeShadowCopy);
    Get(j, "uploadParallelism", p.uploadParallelism);
    return p;
  } catch (const std::exception& e) {
    return Fail(Errorf("decode policy: {}", e.what()));
  }
}

// ---- ignore rules ----

bool GlobMatch(std::string_view p, std::string_view s) {
  // starP and starS remember the last '*' and where the text after it begins; starP is npos until
  // one has been seen. Going back to the last '*' alone is enough, so no recursion is needed.
  size_t pi = 0, si = 0, starP = std::string_view::npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      char c = p[pi];
      if (c == '*') {
        // The '*' first takes nothing; the fallback below lengthens it one byte at a time when the
        // rest doesn't match.
        starP = pi++;
        starS = si;
        continue;
      }
      if (c == '?') {  // one character: a whole UTF-8 sequence
        pi++;
        si++;
        while (si < s.size() && (uint8_t(s[si]) & 0xC0) == 0x80) si++;
        continue;
      }
      if (c == '[') {
        size_t j = pi + 1;
        bool neg = j < p.size() && (p[j] == '!' || p[j] == '^');
        if (neg) j++;
        bool matched = false, first = true;
        // A ']' right after the opening, or after its negation sign, is a member and doesn't close
        // the class: "[]a]" matches ']' or 'a'.
        while (j < p.size() && (p[j] != ']' || first)) {
          first = false;
          char lo = p[j];
          if (lo == '\\' && j + 1 < p.size()) lo = p[++j];
          char hi = lo;
          // A '-' just before the closing bracket is an ordinary member, so "[a-]" matches 'a' or
          // '-'.
          if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
            hi = p[j + 2];
            j += 2;
          }
          if (s[si] >= lo && s[si] <= hi) matched = true;
          j++;
        }
        if (j < p.size() && matched != neg) {  // j at ']': a well-formed class
          pi = j + 1;
          si++;
          continue;
        }
        if (j >= p.size() && s[si] == '[') {  // no closing bracket: a literal
          pi++;
          si++;
          continue;
        }
      } else {
        // A backslash makes the next character literal; at the end of the pattern it stands for
        // itself. Moving `pi` before the comparison does no harm, as a mismatch either resets it
        // to the last '*' or ends the match.
        if (c == '\\' && pi + 1 < p.size()) c = p[++pi];
        if (c == s[si]) {
          pi++;
          si++;
          continue;
        }
      }
    }
    // For "*ab" and "aab", the first try matches 'a' and fails at the second 'a'. The '*' then
    // takes one byte, and "ab" matches the rest.
    if (starP != std::string_view::npos) {
      pi = starP + 1;
      si = ++starS;
      continue;
    }
    return false;
  }
  while (pi < p.size() && p[pi] == '*') pi++;
  // The whole text must be matched by the whole pattern, so an empty pattern matches only empty
  // text.
  return pi == p.size();
}

namespace {

std::vector<std::string> SplitSlash(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // With `<=`, text after the last slash counts even when empty: "a/b" gives two parts, "a/" gives
  // "a" and "", and "" gives one empty part.
  while (start <= s.size()) {
    size_t e = s.find('/', start);
    if (e == std::string_view::npos) e = s.size();
    out.emplace_back(s.substr(start, e - start));
    start = e + 1;
  }
  return out;
}

// Matches pattern parts against path parts; "**" spans any number of parts.
bool MatchParts(const std::vector<std::string>& pat, size_t pi, const std::vector<std::string_view>& path,
                size_t si) {
  while (pi < pat.size()) {
    if (pat[pi] == "**") {
      if (pi + 1 == pat.size()) return true;
      // Each split is tried, from no parts taken to all of them, so "**" followed by "x" matches
      // "x" as well as "a/b/x".
      for (size_t k = si; k <= path.size(); k++)
        if (MatchParts(pat, pi + 1, path, k)) return true;
      return false;
    }
    if (si >= path.size() || !GlobMatch(pat[pi], path[si])) return false;
    pi++;
    si++;
  }
  // Leftover path parts mean no match: the rule "build" matches "build" but not "build/x.o".
  // Whoever walks a tree has to test the directories themselves.
  return si == path.size();
}

}  // namespace

IgnoreMatcher::IgnoreMatcher(const std::vector<std::string>& rules) {
  for (std::string_view r : rules) {
    // Trailing spaces and carriage returns go, except a space after a backslash; GlobMatch later
    // reads that pair as a plain space.
    while (!r.empty() && (r.back() == '\r' || (r.back() == ' ' && (r.size() < 2 || r[r.size() - 2] != '\\'))))
      r.remove_suffix(1);
    if (r.empty() || r.front() == '#') continue;
    Rule rule;
    if (r.front() == '!') {
      rule.negate = true;
      r.remove_prefix(1);
    } else if (r.starts_with("\\!") || r.starts_with("\\#")) {
      // Only the backslash is dropped, so "\#x" matches a file named "#x" and isn't taken for a
      // comment.
      r.remove_prefix(1);
    }
    // Trailing slashes go before the test for inner ones; otherwise "build/" would count as
    // anchored and match only at the top.
    if (!r.empty() && r.back() == '/') {
      rule.dirOnly = true;
      while (!r.empty() && r.back() == '/') r.remove_suffix(1);
    }
    if (r.empty()) continue;
    if (r.front() == '/') {
      rule.anchored = true;
      while (!r.empty() && r.front() == '/') r.remove_prefix(1);
    } else if (r.find('/') != std::string_view::npos) {
      rule.anchored = true;
    }
    if (r.empty()) continue;
    rule.parts = SplitSlash(r);
    // An unanchored rule may match at any depth: "*.o" becomes "**", "*.o". Anchored ones start at
    // the root, so "/x" has the single part "x".
    if (!rule.anchored) rule.parts.insert(rule.parts.begin(), "**");
    rules_.push_back(std::move(rule));
  }
}

bool IgnoreMatcher::Ignored(std::string_view relPath, bool isDir) const {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start < relPath.size()) {
    size_t e = relPath.find('/', start);
    if (e == std::string_view::npos) e = relPath.size();
    // Empty parts are skipped, so leading, trailing and doubled slashes in the path make no
    // difference.
    if (e > start) parts.push_back(relPath.substr(start, e - start));
    start = e + 1;
  }
  if (parts.empty()) return false;
  // The last matching rule decides, hence the backward walk: with "*.log" and then "!keep.log",
  // keep.log is not ignored but other.log is.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dirOnly && !isDir) continue;
    if (MatchParts(it->parts, 0, parts, 0)) return !it->negate;
  }
  return false;
}

// ---- retention ----

namespace {

std::string Bucket(Time t, const char* fmt) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Buckets follow the local time zone of the process, so the same snapshots may fall into other
  // days or hours on a machine set differently.
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

}  // namespace

// For example, with keepLatest 1 and keepDaily 2, and snapshots on Monday and Tuesday at 9:00 and
// 18:00, Tuesday 18:00 is kept as latest and for its day, Monday 18:00 as the second day, and both
// 9:00 ones expire. If all counts are unset or 0, every complete snapshot expires.
std::vector<std::string> ExpiredSnapshots(const RetentionPolicy& p, std::vector<RetentionCandidate> snaps) {
  // Newest first, so that the first snapshot met in a bucket is its newest, the one to keep.
  std::stable_sort(snaps.begin(), snaps.end(),
                   [](const auto& a, const auto& b) { return a.start > b.start; });
  std::optional<Time> newestComplete;
  for (const auto& s : snaps)
    if (!s.incomplete) {
      newestComplete = s.start;
      break;
    }
  struct Kind {
    int keep;
    const char* fmt;
    std::set<std::string> seen;
  };
  // Weeks use the ISO year and week number together, so a week across New Year stays one bucket:
  // 2024-12-30 falls into 2025-W01.
  std::vector<Kind> kinds = {
      {p.keepHourly.value_or(0), "%Y-%m-%d %H", {}}, {p.keepDaily.value_or(0), "%Y-%m-%d", {}},
      {p.keepWeekly.value_or(0), "%G-W%V", {}},      {p.keepMonthly.value_or(0), "%Y-%m", {}},
      {p.keepAnnual.value_or(0), "%Y", {}},
  };
  int latest = 0, keepLatest = p.keepLatest.value_or(0);
  std::vector<std::string> expired;
  for (const auto& s : snaps) {
    if (s.incomplete) {
      // An incomplete snapshot goes only when a complete one is newer; with no complete snapshot
      // at all, none goes. Either way it uses up no retention slot.
      if (newestComplete && s.start < *newestComplete) expired.push_back(s.id);
      continue;
    }
    bool keep = false;
    if (latest < keepLatest) {
      latest++;
      keep = true;
    }
    // Each kind is checked even if the snapshot is already kept, since one snapshot may fill an
    // hourly, a daily and a yearly slot at once.
    for (auto& k : kinds) {
      if (k.keep <= 0) continue;
      std::string b = Bucket(s.start, k.fmt);
      if (k.seen.contains(b)) continue;
      // Only buckets that hold a snapshot count, so days without one don't use up keepDaily.
      if (static_cast<int>(k.seen.size()) < k.keep) {
        k.seen.insert(b);
        keep = true;
      }
    }
    if (!keep) expired.push_back(s.id);
  }
  return expired;
}

// ---- maintenance parameters ----

std::string MaintenanceParams::ToJson() const {
  using namespace std::chrono;
  // Durations are stored as whole seconds; duration_cast cuts off the rest, so 1.5 s becomes 1.
  json j = {
      {"owner", owner},
      {"quick",
       {{"enabled", quickEnabled}, {"intervalSeconds", duration_cast<seconds>(quickInterval).count()}}},
      {"full", {{"enabled", fullEnabled}, {"intervalSeconds", duration_cast<seconds>(fullInterval).count()}}},
      {"logRetention",
       {{"maxTotalBytes", logMaxTotalBytes},
        {"maxCount", logMaxCount},
        {"maxAgeSeconds", duration_cast<seconds>(logMaxAge).count()}}},
      {"extendObjectLocks", extendObjectLocks}};
  return j.dump();
}

Result<MaintenanceParams> MaintenanceParams::FromJson(std::string_view text) {
  try {
    using std::chrono::seconds;
    json j = json::parse(text);
    MaintenanceParams m;
    // at() throws on a missing key, so in contrast to Policy::FromJson an incomplete document is
    // an error and no half-filled value is returned.
    m.owner = j.at("owner").get<std::string>();
    m.quickEnabled = j.at("quick").at("enabled").get<bool>();
    m.quickInterval = seconds(j.at("quick").at("intervalSeconds").get<int64_t>());
    m.fullEnabled = j.at("full").at("enabled").get<bool>();
    m.fullInterval = seconds(j.at("full").at("intervalSeconds").get<int64_t>());
    const json& l = j.at("logRetention");
    m.logMaxTotalBytes = l.at("maxTotalBytes").get<int64_t>();
    m.logMaxCount = l.at("maxCount").get<int>();
    m.logMaxAge = seconds(l.at("maxAgeSeconds").get<int64_t>());
    m.extendObjectLocks = j.at("extendObjectLocks").get<bool>();
    return m;
  } catch (const std::exception& e) {
    return Fail(Errorf("decode maintenance params: {}", e.what()));
  }
}

}  // namespace tavik::repo
