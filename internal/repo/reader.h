// Reading a file of a snapshot: a FileReader over the file's chunks that
// fetches the next chunks in the background while the caller reads.
#pragma once

#include <memory>

#include "repo/content.h"
#include "repo/repo.h"
#include "repo/tree.h"

namespace tavik::repo {

// A chunk of a file and where it starts.
struct ChunkSpan {
  ContentID id;
  int64_t offset = 0, length = 0;
};

// The chunks of a file entry (empty for an empty file). A file of one chunk
// reports the entry's size as its length.
Result<std::vector<ChunkSpan>> FileChunks(const Context& ctx, ContentManager& cm, const DirEntry& file);

Result<std::unique_ptr<FileReader>> OpenObjectReader(const Context& ctx, ContentManager& cm,
                                                     const DirEntry& file);

}  // namespace tavik::repo
