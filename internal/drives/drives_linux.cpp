// The Linux side of the drive candidates: the kernel's mount table and block
// device names from sysfs.
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "base/file.h"
#include "drives/drives.h"

namespace tavik::drives {

// Feeds RootsOf with the live mount table and a probe backed by sysfs and statvfs; a table that
// cannot be read yields an empty list.
std::vector<std::string> Roots() {
  auto text = ReadFile("/proc/self/mountinfo", {.maxBytes = 16 << 20});
  if (!text) return {};
  Probe probe{
      .blockDevice = [](unsigned major, unsigned minor) -> std::optional<std::string> {
        std::string link = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
        auto target = ReadLink(link);
        if (!target) return std::nullopt;
        // Only the link's last component is the device name: a target ending in "/block/sda/sda1"
        // gives "sda1".
        size_t slash = target->rfind('/');
        return slash == std::string::npos ? *target : target->substr(slash + 1);
      },
      .examinable =
          [](const std::string& mountPoint) {
            // Besides an answer to statvfs, the process must be able to list and enter the folder.
            struct statvfs st {};
            return ::statvfs(mountPoint.c_str(), &st) == 0 && ::access(mountPoint.c_str(), R_OK | X_OK) == 0;
          },
  };
  return RootsOf(ParseMountInfo(*text), probe);
}

}  // namespace tavik::drives
