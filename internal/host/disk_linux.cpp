// Linux side of the hosted blob store: statvfs for the volume's space and
// renameat2 for a rename that never replaces.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "base/file.h"
#include "host/platform.h"

namespace tavik::host::platform {
namespace {

int64_t clampProduct(uint64_t blocks, uint64_t size) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (size != 0 && blocks > kMax / size) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(blocks * size);
}

}  // namespace

Result<DiskSpace> VolumeSpace(const std::filesystem::path& existing) {
  struct statvfs v {};
  if (::statvfs(existing.c_str(), &v) != 0) return Fail(ErrnoError("statvfs", existing, errno));
  uint64_t unit = v.f_frsize ? v.f_frsize : v.f_bsize;
  return DiskSpace{.Free = clampProduct(v.f_bavail, unit), .Total = clampProduct(v.f_blocks, unit)};
}

Result<bool> RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) return Fail(ErrnoError("rename", from, errno));
  // A file system without RENAME_NOREPLACE: the callers hold the owner's
  // lock, so test-then-rename does not race with another rename of ours.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return false;
  if (errno != ENOENT) return Fail(ErrnoError("stat", to, errno));
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(ErrnoError("rename", from, errno));
  return true;
}

}  // namespace tavik::host::platform
