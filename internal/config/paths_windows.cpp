// Default data directory on Windows: %ProgramData%\Tavik.
#include <filesystem>

#include "config/config.h"

namespace tavik::config {

std::string defaultDataDirFor(const Lookup& lookup, bool /*root*/) {
  std::string base = "C:\\ProgramData";
  if (auto v = lookup("ProgramData"); v && !v->empty()) base = *v;
  return (std::filesystem::path(base) / "Tavik").string();
}

std::string DefaultDataDir() { return defaultDataDirFor(ProcessEnv, false); }

}  // namespace tavik::config
