// Stable storage for the files a synchronisation received: one syncfs of the
// file system that holds the shared folder, instead of an fsync per file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "share/internal.h"

namespace tavik::share::detail {

Status SyncFileSystem(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", dir.string(), errno));
  int rc = ::syncfs(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(ErrnoError("syncfs", dir.string(), err));
  return Ok();
}

}  // namespace tavik::share::detail
