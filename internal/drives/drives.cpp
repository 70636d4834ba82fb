/*
 * Picks one mount point for each writable local disk file system and checks paths against such a
 * list. ParseMountInfo turns the text of a mount table into Mount records, the form RootsOf takes;
 * RootsOf filters them and uses the probe's callbacks to ask about devices and folders. Candidates
 * starts from the result of Roots and adds the current folder, and IsCandidate compares a cleaned
 * path with that list. Nothing is cached here: each check calls Roots again.
 */
#include "drives/drives.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/path.h"

namespace tavik::drives {
namespace {

// File system types that never hold a local disk's data.
const std::set<std::string, std::less<>> kNotLocal = {
    // network and cluster file systems
    "nfs", "nfs4", "cifs", "smb3", "smbfs", "sshfs", "fuse.sshfs", "9p", "afs", "ceph", "glusterfs",
    "fuse.glusterfs", "davfs", "fuse.davfs2", "ncpfs", "virtiofs",
    // optical media
    "iso9660", "udf",
    // memory and pseudo file systems
    "tmpfs", "ramfs", "devtmpfs", "proc", "sysfs", "cgroup", "cgroup2", "devpts", "mqueue", "debugfs",
    "tracefs", "securityfs", "pstore", "bpf", "autofs", "configfs", "fusectl", "hugetlbfs", "efivarfs",
    "binfmt_misc", "rpc_pipefs", "nsfs", "overlay", "squashfs", "fuse.portal", "fuse.gvfsd-fuse"};

// Kernel block device names that are no disk of their own: optical drives,
// RAM disks, compressed RAM, loop images, device-mapper snapshots of images.
bool notADisk(std::string_view name) {
  for (std::string_view prefix : {"sr", "ram", "zram", "loop", "nbd", "fd"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

bool isBootArea(std::string_view mp) {
  for (std::string_view b : {"/boot", "/efi"}) {
    // The equality test comes first, so the index is in range: a longer path that starts with b
    // has a character there. The slash lets "/boot/efi" match but not "/bootcamp".
    if (mp == b || (mp.starts_with(b) && mp[b.size()] == '/')) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> RootsOf(const std::vector<Mount>& mounts, const Probe& probe) {
  // device -> shortest mount point
  std::map<std::pair<unsigned, unsigned>, std::string> byDevice;
  for (const Mount& m : mounts) {
    if (m.root != "/") continue;  // a bind mount of a sub-folder
    if (kNotLocal.contains(m.fsType)) continue;
    if (std::find(m.options.begin(), m.options.end(), "ro") != m.options.end()) continue;
    if (isBootArea(m.mountPoint)) continue;
    // Without a blockDevice callback no mount passes, so the result is empty; a missing examinable
    // callback, in contrast, rejects nothing.
    auto name = probe.blockDevice ? probe.blockDevice(m.major, m.minor) : std::nullopt;
    if (!name || notADisk(*name)) continue;
    auto key = std::make_pair(m.major, m.minor);
    auto it = byDevice.find(key);
    // The shorter mount point wins and a tie keeps the earlier one: "/data" replaces "/mnt/data"
    // for the same device. Testing this first means examinable is asked only about a path that
    // would be taken, and a refusal leaves the earlier choice in place.
    if (it != byDevice.end() && it->second.size() <= m.mountPoint.size()) continue;
    if (probe.examinable && !probe.examinable(m.mountPoint)) continue;
    byDevice[key] = m.mountPoint;
  }
  std::vector<std::string> out;
  for (auto& [dev, mp] : byDevice) out.push_back(mp);
  // The map is ordered by device number, so the paths need their own sort. It also puts equal
  // paths side by side for unique, as two devices can be mounted over the same folder.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<Mount> ParseMountInfo(std::string_view text) {
  // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue"
  auto unescape = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 3 < s.size()) {
        auto oct = [](char c) { return c >= '0' && c <= '7'; };
        if (oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
          // Three octal digits make one byte: "\040" is 0 * 64 + 4 * 8 + 0 = 32, a space.
          out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
          i += 3;
          continue;
        }
      }
      out += s[i];
    }
    return out;
  };
  auto split = [](std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= s.size()) {
      size_t j = s.find(sep, i);
      if (j == std::string_view::npos) j = s.size();
      // Empty parts are dropped, so repeated separators and a final line break add nothing.
      if (j > i) parts.push_back(s.substr(i, j - i));
      i = j + 1;
    }
    return parts;
  };
  std::vector<Mount> out;
  for (std::string_view line : split(text, '\n')) {
    auto f = split(line, ' ');
    auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    // The number of optional fields before the "-" varies, so type and source are counted from the
    // dash. In the example above it is at index 7, with "ext3" and "/dev/root" after it. Six
    // fields must precede it.
    if (f.size() < 7 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) continue;
    Mount m;
    std::string_view dev = f[2];
    size_t colon = dev.find(':');
    if (colon == std::string_view::npos) continue;
    try {
      m.major = unsigned(std::stoul(std::string(dev.substr(0, colon))));
      m.minor = unsigned(std::stoul(std::string(dev.substr(colon + 1))));
    } catch (...) {
      // stoul throws when there is no number or it is too large; only this line is skipped.
      continue;
    }
    // Unescaping must follow the split, or an escaped space in a path would break it into two
    // fields.
    m.root = unescape(f[3]);
    m.mountPoint = unescape(f[4]);
    for (auto o : split(f[5], ',')) m.options.emplace_back(o);
    m.fsType = std::string(dash[1]);
    m.source = unescape(dash[2]);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> Candidates(std::string_view current) {
  std::vector<std::string> roots = Roots();
  if (current.empty() || std::find(roots.begin(), roots.end(), current) != roots.end()) return roots;
  // The current folder goes first and is offered even when Roots doesn't list it.
  roots.insert(roots.begin(), std::string(current));
  return roots;
}

bool IsCandidate(std::string_view path, std::string_view current) {
  std::string cleaned = CleanPath(path);
  for (const std::string& c : Candidates(current)) {
    // Only a whole path matches; a folder below a candidate doesn't count.
    if (c == cleaned) return true;
  }
  return false;
}

}  // namespace tavik::drives
