// Folder listings: the encoded form of one folder of a snapshot. Each entry
// names a file, folder or link with its kind, mode, size, modification time in
// nanoseconds, owner and object; a file entry also its inode change time and
// inode number, a folder entry the summary of everything below it. Entries are
// sorted by name (byte order) and unique. Listings of format version 1 (without
// the inode fields) are still read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/error.h"
#include "repo/object.h"

namespace tavik::repo {

enum class EntryKind : uint8_t { kFile = 1, kDir = 2, kSymlink = 3 };

struct FailedEntry {
  std::string path;  // relative to the folder the summary belongs to
  std::string error;
  bool operator==(const FailedEntry&) const = default;
};

// What lies below a folder (the folder itself not counted).
struct DirSummary {
  int64_t totalFileSize = 0;
  int64_t totalFileCount = 0;
  int64_t totalDirCount = 0;
  int64_t totalSymlinkCount = 0;
  int64_t errorCount = 0;
  int64_t ignoredErrorCount = 0;
  int64_t maxModTimeNs = 0;
  // The first kMaxFailedEntries errors (errorCount counts all of them).
  std::vector<FailedEntry> failedEntries;
  static constexpr size_t kMaxFailedEntries = 50;

  // Adds a child folder's summary; its failed entries get `prefix` + "/".
  void Add(const DirSummary& child, const std::string& prefix);
  void AddFailure(FailedEntry f);
  bool operator==(const DirSummary&) const = default;
};

struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::kFile;
  uint32_t mode = 0;  // permission bits (and set-id / sticky bits)
  int64_t size = 0;
  int64_t mtimeNs = 0;
  uint32_t uid = 0, gid = 0;
  ObjectID object;                    // file contents or folder listing
  std::string linkTarget;             // symbolic links only
  std::optional<DirSummary> summary;  // folders only
  // Files only: the inode change time (ns) and inode number the file had when
  // it was read; with size, mtime and mode they tell an unchanged file. 0 when
  // not recorded (listings written before these were kept).
  int64_t ctimeNs = 0;
  uint64_t inode = 0;

  bool IsDir() const { return kind == EntryKind::kDir; }
  bool operator==(const DirEntry&) const = default;
};

// Sorts entries by name; fails on duplicate or invalid names.
Status SortEntries(std::vector<DirEntry>& entries);

Bytes EncodeListing(std::span<const DirEntry> entries);
// Checks everything it reads: a damaged listing gives an error starting with
// "invalid folder listing: ", never a crash or a half-read result.
Result<std::vector<DirEntry>> DecodeListing(std::span<const uint8_t> data);

// A name may be stored when it is not empty, ".", "..", and holds no "/" or NUL.
bool ValidEntryName(std::string_view name);

}  // namespace tavik::repo
