// Helpers shared by the files of the share module (not part of its API).
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "share/folder.h"

namespace tavik::share::detail {

// Reads up to buf.size() bytes; 0 at the end.
using ReadFn = std::function<Result<size_t>(std::span<uint8_t>)>;

// One entry as a JSON object with the keys path, size, mtime, hash and, when
// set, deleted.
void AppendEntryJSON(std::string& out, const Entry& e);

// Decodes a JSON object with an "entries" array of entries, handing each entry
// to `each` as soon as it is complete. At most `limit` bytes are read; a longer
// input is cut there and so fails to decode. The text under "scannedAt" goes
// to *scannedAt when asked for. Errors: the decoder's ("invalid JSON ...") or
// the first error of `read` or `each`, unwrapped.
Status DecodeIndex(const ReadFn& read, int64_t limit, std::string* scannedAt,
                   const std::function<Status(Entry&&)>& each);

// Writes a state file: parents created 0700 ("create state folder: %w"),
// then written 0600 under a temporary name and renamed over the target
// ("write state: %w"). Not synced: a state file lost in a crash costs a
// rehash or a conflict copy, never a file.
Status WriteStateFile(const std::filesystem::path& path, std::string_view text);
// Brings everything written to the file system that holds `dir` to stable
// storage (one call for all files a run received; platform file). The
// handle on the folder is opened when the run starts: a write-back error is
// reported only if it came after that, so opening it just before the sync
// could miss one of the run's own files.
class FileSystemSync {
 public:
  explicit FileSystemSync(const std::filesystem::path& dir);
  // The open's failure, or that of the sync.
  Status Sync() const;

 private:
  std::filesystem::path dir_;
  Result<tavik::File> handle_;
};
// Writes the file's content out to the disk and waits for it (see
// File::WriteBack; platform file).
Status WriteBack(const tavik::File& f);

// Lower-case hex SHA-256 of everything `read` yields; checks the context
// between chunks.
Result<std::string> HashStream(const Context& ctx, const ReadFn& read);

// A free name for the conflict copy of `rel` made for device `device` at time
// `now` ("docs/plan (Konflikt Laptop 2026-12-24 0830).txt", then numbered 2 to
// 52); empty when all are taken.
std::string ConflictName(Root& r, std::string_view rel, std::string_view device, Time now);

}  // namespace tavik::share::detail
