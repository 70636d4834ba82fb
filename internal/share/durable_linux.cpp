// Stable storage for the files a synchronisation received: each file's
// content written out as soon as it has arrived (several at once), then one
// syncfs of the file system that holds the shared folder, instead of an fsync
// per file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "share/internal.h"

namespace tavik::share::detail {

FileSystemSync::FileSystemSync(const std::filesystem::path& dir)
    : dir_(dir), handle_(tavik::File::Open(dir, OpenFlags::kRead | OpenFlags::kDirectory)) {}

Status FileSystemSync::Sync() const {
  if (!handle_) return Fail(handle_.error());
  if (::syncfs(handle_->fd().get()) != 0) return Fail(ErrnoError("syncfs", dir_.string(), errno));
  return Ok();
}

Status WriteBack(const tavik::File& f) {
  // Neither metadata nor the device's cache: the syncfs above does both for
  // all files at once. Waiting here keeps a receiving thread from running
  // ahead of the disk and leaving all the writing to that syncfs.
  constexpr unsigned kFlags =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  if (::sync_file_range(f.fd().get(), 0, 0, kFlags) == 0) return Ok();
  int err = errno;
  // A file system without it leaves all the writing to the syncfs.
  if (err == ENOSYS || err == EOPNOTSUPP || err == EINVAL) return Ok();
  return Fail(ErrnoError("write back", f.path(), err));
}

}  // namespace tavik::share::detail
