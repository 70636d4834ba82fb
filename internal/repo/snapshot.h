// Snapshot manifests: one per saved folder and run. A manifest names its source
// (host, user, path), start and end time, the statistics of the upload, the root
// folder entry (with the summary of everything below it) and, for a partial
// snapshot, why it is incomplete ("checkpoint", "canceled").
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "repo/tree.h"

namespace tavik::repo {

struct SourceInfo {
  std::string host, user, path;
  // "user@host:path"
  std::string String() const;
  auto operator<=>(const SourceInfo&) const = default;
};

struct SnapshotStats {
  int64_t totalFileSize = 0;
  int64_t totalFileCount = 0;
  int64_t totalDirectoryCount = 0;
  int64_t totalSymlinkCount = 0;
  int64_t errorCount = 0;
  int64_t ignoredErrorCount = 0;
  int64_t cachedFiles = 0;     // taken over from the previous snapshot unread
  int64_t nonCachedFiles = 0;  // read and hashed
  int64_t excludedFileCount = 0;
  int64_t excludedDirCount = 0;
  bool operator==(const SnapshotStats&) const = default;
};

inline constexpr std::string_view kIncompleteCheckpoint = "checkpoint";
inline constexpr std::string_view kIncompleteCanceled = "canceled";

struct SnapshotManifest {
  std::string id;  // set when saved
  SourceInfo source;
  std::string description;
  Time startTime{}, endTime{};
  SnapshotStats stats;
  DirEntry root;                 // a folder entry; root.summary holds the failed entries
  std::string incompleteReason;  // empty for a complete snapshot

  // Checkpoints this snapshot supersedes: deleted once it is saved (not stored).
  std::vector<std::string> supersedes;

  bool Incomplete() const { return !incompleteReason.empty(); }
};

Bytes EncodeManifest(const SnapshotManifest& m);
// "invalid snapshot manifest: ..." for anything malformed.
Result<SnapshotManifest> DecodeManifest(std::span<const uint8_t> data);

}  // namespace tavik::repo
