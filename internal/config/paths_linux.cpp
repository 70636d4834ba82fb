// Default data directory on Linux: the service runs as root and keeps its data
// under /var/lib; a user running the agent by hand gets the XDG data folder.
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "config/config.h"

namespace tavik::config {

std::string defaultDataDirFor(const Lookup& lookup, bool root) {
  if (root) return "/var/lib/tavik";
  // Relative XDG paths are to be ignored.
  if (auto xdg = lookup("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return (std::filesystem::path(*xdg) / "tavik").string();
  }
  std::string home;
  if (auto h = lookup("HOME"); h && !h->empty()) home = *h;
  if (home.empty()) {
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  if (home.empty()) home = "/";
  return (std::filesystem::path(home) / ".local" / "share" / "tavik").string();
}

std::string DefaultDataDir() { return defaultDataDirFor(ProcessEnv, geteuid() == 0); }

}  // namespace tavik::config
