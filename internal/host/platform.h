// The platform's side of the hosted blob store (disk_linux.cpp).
#pragma once

#include <filesystem>

#include "base/error.h"
#include "host/store.h"

namespace tavik::host::platform {

// Free bytes available to this process and total bytes of the volume holding
// `existing` (a path that exists). Errors carry the system's error number.
Result<DiskSpace> VolumeSpace(const std::filesystem::path& existing);

// Renames `from` to `to` unless `to` exists (then false and nothing changes).
Result<bool> RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tavik::host::platform
