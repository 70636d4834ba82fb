// Policies of a repository: retention (which snapshots of a source to keep),
// ignore rules and the other upload choices. A policy leaves unset what it
// doesn't decide; the effective policy of a source is its own policy over the
// global one over the library's defaults.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace tavik::repo {

struct RetentionPolicy {
  std::optional<int> keepLatest, keepHourly, keepDaily, keepWeekly, keepMonthly, keepAnnual;
};

struct Policy {
  RetentionPolicy retention;
  // gitignore-style patterns relative to the source folder.
  std::optional<std::vector<std::string>> ignoreRules;
  // Symbolic links are stored as links (true) or left out (false).
  std::optional<bool> keepSymlinks;
  // Read errors of files / folders are counted as ignored instead of as errors.
  std::optional<bool> ignoreFileErrors, ignoreDirErrors;
  // "never", "when-available" or "always": whether to read from a snapshot of
  // the volume. This platform has none; "always" fails the upload.
  std::optional<std::string> volumeShadowCopy;
  // Files read in parallel (0: one per core).
  std::optional<int> uploadParallelism;

  // `over`'s set fields replace this policy's.
  Policy MergedWith(const Policy& over) const;
  // The library's defaults: keep 10 latest, 48 hourly, 7 daily, 4 weekly,
  // 24 monthly, 3 annual; no ignore rules; links kept; errors counted.
  static Policy Defaults();

  std::string ToJson() const;
  static Result<Policy> FromJson(std::string_view text);
};

// Ignore rules with gitignore semantics: "#" comments, "!" negation, a
// trailing "/" for folders only, a pattern with an inner "/" is anchored to
// the source folder, others match a name at any depth; "*", "?", "[...]" and
// "**". The last matching rule decides.
class IgnoreMatcher {
 public:
  explicit IgnoreMatcher(const std::vector<std::string>& rules);
  // `relPath` uses "/" and is relative to the source folder (no leading "/").
  bool Ignored(std::string_view relPath, bool isDir) const;
  bool Empty() const { return rules_.empty(); }

 private:
  struct Rule {
    std::vector<std::string> parts;  // pattern split at "/"
    bool negate = false, dirOnly = false, anchored = false;
  };
  std::vector<Rule> rules_;
};

// Shell-style match of one path component ("*", "?", "[a-z]", "[!x]", "\\").
bool GlobMatch(std::string_view pattern, std::string_view name);

struct RetentionCandidate {
  std::string id;
  Time start;
  bool incomplete = false;
};

// The IDs of the snapshots that fall out of `p` (kept: the newest keepLatest;
// the newest of each of the newest keepHourly hours, keepDaily days, ISO weeks,
// months and years in local time). Incomplete snapshots are kept only while
// they are newer than the newest complete one.
std::vector<std::string> ExpiredSnapshots(const RetentionPolicy& p, std::vector<RetentionCandidate> snaps);

// Maintenance parameters and what maintenance remembers between runs.
struct MaintenanceParams {
  std::string owner;  // "user@host" of the client that runs maintenance
  bool quickEnabled = true;
  Duration quickInterval = std::chrono::hours(1);
  bool fullEnabled = true;
  Duration fullInterval = std::chrono::hours(24);
  int64_t logMaxTotalBytes = 1 << 30;
  int logMaxCount = 10000;
  Duration logMaxAge = std::chrono::hours(720);
  bool extendObjectLocks = false;

  std::string ToJson() const;
  static Result<MaintenanceParams> FromJson(std::string_view text);
};

}  // namespace tavik::repo
