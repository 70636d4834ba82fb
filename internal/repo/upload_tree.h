// The folder tree of one upload as its worker threads share it (upload_internal.h
// describes the threads and locks), and the listings written from it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "repo/content.h"
#include "repo/object.h"
#include "repo/tree.h"

namespace tavik::repo::uploadtree {

namespace fs = std::filesystem;

struct DirNode;

// One file being read; shared by the file task and its chunk tasks.
struct FileJob {
  DirNode* node;
  size_t index;  // entry in node->entries
  std::mutex mu;
  std::vector<ChunkRef> chunks;  // by slot, under mu (most files have one)
  int pendingChunks = 0;         // chunk tasks not done yet
  bool readDone = false;
  int64_t bytesRead = 0;
  std::optional<Error> err;
  // The previous snapshot's object of a large file when it had several chunks.
  ObjectID prev;
};

// The chunks of a large file's previous version, checked against the file by
// several workers at once: those before the first that differs are taken
// over, and chunking goes on from there. Cuts depend only on the bytes since
// the last cut, so a chunk whose bytes are unchanged is exactly the chunk
// chunking the file again would give (all but the last: it may have ended
// where the file did).
struct PrefixCheck {
  fs::path path;
  std::vector<ChunkRef> chunks;
  std::vector<int64_t> offsets;  // of each chunk, and the end of the last
  std::atomic<size_t> next{0};   // the next chunk to check
  std::atomic<size_t> firstBad;  // the first chunk that differs, or chunks.size()
  std::mutex mu;
  std::condition_variable idle;
  int active = 0;  // helpers checking chunks
  bool closed = false;

  void Bad(size_t i) {
    size_t cur = firstBad.load();
    while (i < cur && !firstBad.compare_exchange_weak(cur, i)) {
    }
  }
};

struct DirNode {
  DirNode* parent = nullptr;
  size_t indexInParent = 0;
  std::string relPath;
  fs::path abs;
  std::vector<std::vector<DirEntry>> prev;  // listings of the previous snapshots
  std::vector<ObjectID> prevIds;
  // Guarded by the uploader's state lock (shared for single-entry updates by the
  // node's own tasks, which never touch the same entry twice).
  std::vector<DirEntry> entries;
  std::vector<uint8_t> entryDone;  // 1 when the entry's object is final
  std::vector<uint8_t> entryFailed;
  std::vector<std::unique_ptr<DirNode>> children;  // open subfolders, owned
  std::mutex mu;                                   // failures
  DirSummary own;                                  // this folder's own errors
  std::atomic<int> pending{1};
  bool finalized = false;
};

// Small files of one folder read by one task, one after the other (a task,
// a folder handle and an update of the folder's entries for many files).
struct FileBatch {
  struct Item {
    size_t index;  // entry in node->entries
    std::string name;
    int64_t size;
  };
  std::vector<Item> items;
  int64_t bytes = 0;
};

struct Task {
  enum Kind { kDir, kFile, kFiles, kChunk, kCheck } kind;
  DirNode* node = nullptr;
  std::shared_ptr<FileJob> file;
  size_t slot = 0;
  Bytes data;  // a chunk task's chunk: data[offset, offset + length)
  size_t offset = 0;
  size_t length = 0;
  std::shared_ptr<PrefixCheck> check;  // a check task's file
  std::shared_ptr<FileBatch> batch;    // a files task's files
};

// Adds the kept entries of a folder to its summary (counts, sizes, the newest
// change, the subfolders' summaries).
void AddEntries(const std::vector<DirEntry>& kept, DirSummary& sum);

// Writes the listing of what of `node` is done so far, subfolders still open
// as partial listings of their own (a checkpoint); the caller holds the
// upload's state lock exclusively.
Result<ObjectID> PartialListing(const Context& ctx, ContentManager& contents, DirNode* node, DirSummary& sum);

}  // namespace tavik::repo::uploadtree
