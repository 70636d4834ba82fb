// A file system view confined to one directory. Every operation takes a path
// relative to that directory with "/" as separator and can never reach outside
// it: no element may be "", "." or "..", and symbolic links are never followed,
// neither in the last element nor in any parent folder. Built on the
// file-system layer's confined look-up (base/file.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"

namespace tavik::share {

// The layer's metadata: type, size and mtimeNs are what the folder looks at.
using FileType = ::tavik::FileType;
using FileInfo = ::tavik::FileInfo;
// An entry's name and its metadata, links not followed (or why there is none).
using DirEntry = ::tavik::StatEntry;

// A readable stream; closed when destroyed.
class Reader {
 public:
  virtual ~Reader() = default;
  // Up to buf.size() bytes; 0 at the end of the stream.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

class File : public Reader {
 public:
  virtual Status Write(std::span<const uint8_t> data) = 0;
  // The file's metadata (as Root::Stat).
  virtual Result<FileInfo> Stat() = 0;
  virtual Status SetTimes(int64_t atimeNs, int64_t mtimeNs) = 0;
  // Writes what was written so far out to the disk and waits for it, without
  // the metadata or a cache flush of the device: many files of a run get on
  // their way at once while later ones still arrive, so that the one sync of
  // the file system at the end of the run (which makes them durable) has
  // little left to do. Fails when the disk reports a write error.
  virtual Status WriteBack() = 0;
  // Closes now and reports a failure of the close; the destructor closes too.
  virtual Status Close() = 0;
};

class Root {
 public:
  virtual ~Root() = default;
  // Information about the entry itself (a link is reported as a link). The
  // empty path names the root.
  virtual Result<FileInfo> Stat(std::string_view rel) = 0;
  // The entries of a folder (the empty path: the root), without "." and "..".
  virtual Result<std::vector<DirEntry>> ReadDir(std::string_view rel) = 0;
  // Opens a regular file for reading.
  virtual Result<std::unique_ptr<File>> Open(std::string_view rel) = 0;
  // Creates or truncates a file for reading and writing.
  virtual Result<std::unique_ptr<File>> Create(std::string_view rel, int mode) = 0;
  // Creates the folder and its missing parents.
  virtual Status MkdirAll(std::string_view rel, int mode) = 0;
  // Renames an entry (a link is renamed, not followed). With noReplace an
  // existing target fails the rename with EEXIST instead of being replaced.
  virtual Status Rename(std::string_view from, std::string_view to, bool noReplace) = 0;
  // Removes a folder with everything in it, or a single entry; a missing entry
  // is no error. Links inside are removed, never followed.
  virtual Status RemoveAll(std::string_view rel) = 0;
  virtual Status SetTimes(std::string_view rel, int64_t atimeNs, int64_t mtimeNs) = 0;
};

struct RootOptions {
  // Resolve paths element by element even where the kernel offers confined
  // look-ups (exercised by tests; the result is the same).
  bool elementWalk = false;
};

// Opens `dir` (which must be a folder) as a confined root.
Result<std::unique_ptr<Root>> OpenRoot(const std::filesystem::path& dir, RootOptions opts = {});

}  // namespace tavik::share
