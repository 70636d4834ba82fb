// The places offered as the hosting location (where buddies' blobs are kept):
// the mount points of the computer's local disks, plus the current location
// when it lies elsewhere.
//
//   auto list = drives::Candidates(currentLocation);   // {"/srv/tavik", "/", "/media/usb"}
//   drives::IsCandidate("/media/usb/", currentLocation)  // true
//
// Local disks are file systems mounted from real block devices (fixed or
// removable disks and their partitions); network shares, optical media, RAM
// disks, loop images, pseudo file systems, read-only mounts, bind mounts of
// sub-folders and the boot partitions are left out, and so is a mount point
// that cannot be examined (no medium, unreadable). Linux reads the kernel's
// mount table (drives_linux.cpp).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik::drives {

// The mount roots offered, sorted by path, each once.
std::vector<std::string> Roots();

// The roots, led by `current` when it is set and is not one of them.
std::vector<std::string> Candidates(std::string_view current);

// Whether the cleaned `path` is exactly (same text, same case) one of the
// candidates of `current`.
bool IsCandidate(std::string_view path, std::string_view current);

// ---------------------------------------------------------------------------
// The parts of the Linux implementation (for tests).

// One line of /proc/self/mountinfo.
struct Mount {
  unsigned major = 0, minor = 0;  // the device of the mounted file system
  std::string root;               // the folder of that file system mounted here ("/" for all of it)
  std::string mountPoint;
  std::vector<std::string> options;  // per-mount options ("rw", "nosuid", ...)
  std::string fsType;
  std::string source;
};

// Parses the kernel's mount table text; malformed lines are skipped.
std::vector<Mount> ParseMountInfo(std::string_view text);

// What the platform tells about a device and a mount point.
struct Probe {
  // The kernel's name of block device major:minor ("sda1", "nvme0n1p2",
  // "sr0"), nullopt when it is no block device.
  std::function<std::optional<std::string>(unsigned major, unsigned minor)> blockDevice;
  // Whether the mounted file system answers a status query.
  std::function<bool(const std::string& mountPoint)> examinable;
};

// The mount roots of local disks among `mounts`, sorted, each device once (at
// its shortest mount point).
std::vector<std::string> RootsOf(const std::vector<Mount>& mounts, const Probe& probe);

}  // namespace tavik::drives
