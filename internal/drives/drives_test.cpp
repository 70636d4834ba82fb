#include "drives/drives.h"

#include <gtest/gtest.h>

#include <map>

namespace tavik::drives {
namespace {

// A mount table with one of each kind, and the block devices behind it.
constexpr std::string_view kTable =
    "28 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
    "29 28 8:2 / /home rw,relatime - ext4 /dev/sda2 rw\n"
    "30 28 8:3 / /boot/efi rw - vfat /dev/sda3 rw\n"
    "31 28 11:0 / /media/cdrom ro - iso9660 /dev/sr0 ro\n"
    "32 28 8:17 / /media/usb\\040stick rw,nosuid - exfat /dev/sdb1 rw\n"
    "33 28 0:40 / /mnt/nas rw - nfs4 nas:/export rw\n"
    "34 28 0:41 / /tmp rw - tmpfs tmpfs rw\n"
    "35 28 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
    "36 28 8:1 /srv /srv rw - ext4 /dev/sda1 rw\n"          // bind mount of a sub-folder
    "37 28 8:2 / /var/home-again rw - ext4 /dev/sda2 rw\n"  // the same disk once more
    "38 28 8:33 / /media/empty rw - ext4 /dev/sdc1 rw\n"    // removable, no medium answering
    "39 28 252:0 / /data rw - xfs /dev/mapper/vg-data rw\n"
    "40 28 8:49 / /media/ro ro - ext4 /dev/sdd1 ro\n"
    "garbage line\n";

Probe fakeProbe() {
  static const std::map<std::pair<unsigned, unsigned>, std::string> devs = {
      {{8, 1}, "sda1"},  {{8, 2}, "sda2"},  {{8, 3}, "sda3"},   {{11, 0}, "sr0"}, {{8, 17}, "sdb1"},
      {{7, 0}, "loop0"}, {{8, 33}, "sdc1"}, {{252, 0}, "dm-0"}, {{8, 49}, "sdd1"}};
  return Probe{
      .blockDevice = [](unsigned a, unsigned b) -> std::optional<std::string> {
        auto it = devs.find({a, b});
        if (it == devs.end()) return std::nullopt;
        return it->second;
      },
      .examinable = [](const std::string& mp) { return mp != "/media/empty"; },
  };
}

TEST(RootsOf, OnlyLocalDisksEachOnceSorted) {
  auto mounts = ParseMountInfo(kTable);
  ASSERT_EQ(mounts.size(), 13u);
  EXPECT_EQ(mounts[4].mountPoint, "/media/usb stick");
  EXPECT_EQ(mounts[8].root, "/srv");
  EXPECT_EQ(RootsOf(mounts, fakeProbe()),
            (std::vector<std::string>{"/", "/data", "/home", "/media/usb stick"}));
}

TEST(Candidates, CurrentLocationLeadsUnlessItIsARoot) {
  // The real mount table of this machine: whatever it holds, "/" is a local
  // disk or nothing is; the shape of the answer is what is tested.
  auto roots = Roots();
  auto c = Candidates("");
  EXPECT_EQ(c, roots);
  c = Candidates("/srv/tavik-hosting");
  ASSERT_EQ(c.size(), roots.size() + 1);
  EXPECT_EQ(c.front(), "/srv/tavik-hosting");
  if (!roots.empty()) {
    EXPECT_EQ(Candidates(roots.front()), roots);
  }
}

TEST(IsCandidate, CleansThePathButKeepsItsCase) {
  const std::string cur = "/srv/Tavik";
  EXPECT_TRUE(IsCandidate("/srv/Tavik", cur));
  EXPECT_TRUE(IsCandidate("/srv/./Tavik/", cur));
  EXPECT_TRUE(IsCandidate("/srv//x/../Tavik", cur));
  EXPECT_FALSE(IsCandidate("/srv/tavik", cur));
  EXPECT_FALSE(IsCandidate("/srv", cur));
}

}  // namespace
}  // namespace tavik::drives
