// The upload of a local folder (internal to the library; callers use
// RepositoryWriter::Upload).
//
// Workers take tasks from one queue, newest first (so the walk stays
// depth-first and the set of open folders small): a folder task reads the
// folder, compares each file with the previous snapshots' entry of the same
// name (size, modification time, mode, inode change time and inode number
// equal: the old object is taken over unread, see UnchangedFile) and queues the others; a file task reads and
// chunks the file and writes each chunk; chunks of large files are handed to idle workers as chunk tasks so
// one big file doesn't run on one core. A folder whose last child is done is encoded and written, then its
// parent is told. Memory stays bounded: one read buffer per worker plus a fixed budget of chunks in flight.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "repo/chunker.h"
#include "repo/content.h"
#include "repo/policy.h"
#include "repo/repo.h"
#include "repo/snapshot.h"

namespace tavik::repo {

struct UploadEnv {
  ContentManager& contents;
  const Chunker& chunker;
  Logger log;
  std::shared_ptr<Clock> clock;
  // Makes a checkpoint durable and saves it; gives its snapshot ID.
  std::function<Result<std::string>(const Context&, SnapshotManifest&)> saveCheckpoint;
};

Result<SnapshotManifest> RunUpload(const Context& ctx, const UploadEnv& env,
                                   const std::filesystem::path& folder, const SourceInfo& src,
                                   const Policy& policy, const std::vector<SnapshotManifest>& previous,
                                   const UploadOptions& opts);

// True when the file `cur` found on disk may be taken over from the previous
// snapshot's entry `prev` unread: both files with equal size, mtime and mode,
// and equal inode change time and inode number where `prev` has them
// (listings of earlier versions don't: then size, mtime and mode decide).
bool UnchangedFile(const DirEntry& prev, const DirEntry& cur);

// Reads a folder listing content.
Result<std::vector<DirEntry>> ReadListing(const Context& ctx, ContentManager& cm, const ObjectID& id);

}  // namespace tavik::repo
