// Restoring a snapshot entry to local disk: workers restore files in parallel
// (the chunks of one file are fetched in batches and written in place), each
// file under a temporary name that is renamed over the target once complete;
// folder modes and times are set last, deepest first.
#pragma once

#include <filesystem>

#include "repo/content.h"
#include "repo/repo.h"

namespace tavik::repo {

Result<RestoreStats> RestoreEntry(const Context& ctx, ContentManager& cm, const DirEntry& entry,
                                  const std::filesystem::path& dest, const RestoreOutputOptions& out,
                                  const RestoreOptions& opts);

}  // namespace tavik::repo
