// Directory creation shared by the files of this module (not part of its API).
#pragma once

#include <filesystem>

#include "base/error.h"

namespace tavik::secrets::detail {

// Creates `dir` and its missing parents with permission bits 0700 (like
// mkdir -p). An existing non-directory in the way is an error.
Status MakePrivateDirs(const std::filesystem::path& dir);

}  // namespace tavik::secrets::detail
