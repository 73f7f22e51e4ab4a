#include "base/fs/volumes.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvel {
namespace {

TEST(Volumes, DriveRootsInLetterOrder) {
  using V = std::vector<std::string>;
  const std::pair<uint32_t, V> cases[] = {
      {0, {}},
      {(1u << 2) | (1u << 4), {"C:\\", "E:\\"}},
      {1u | (1u << 25), {"A:\\", "Z:\\"}},
      {(1u << 26) | (1u << 31) | (1u << 3), {"D:\\"}},  // no letter beyond Z
  };
  for (const auto& [mask, roots] : cases) EXPECT_EQ(driveRootsFromMask(mask), roots) << mask;
}

TEST(Volumes, MountInfoLines) {
  const std::string text =
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "36 35 98:0 /mnt1 /mnt/par\\040ent rw,noatime master:1 shared:2 - ext3 /dev/root rw,errors=continue\n"
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "garbage\n"
      "40 27 0:41 / /no/type rw\n"
      "41 27 8:1 / /back\\134slash rw - vfat /dev/sd\\0401 rw";
  const auto entries = parseMountInfo(text);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].mountPoint, "/");
  EXPECT_EQ(entries[0].fsType, "ext4");
  EXPECT_EQ(entries[0].source, "/dev/vda");
  EXPECT_EQ(entries[1].mountPoint, "/mnt/par ent");
  EXPECT_EQ(entries[1].fsType, "ext3");
  EXPECT_EQ(entries[1].source, "/dev/root");
  EXPECT_EQ(entries[2].mountPoint, "/proc");
  EXPECT_EQ(entries[2].source, "proc");
  EXPECT_EQ(entries[3].mountPoint, "/back\\slash");
  EXPECT_EQ(entries[3].source, "/dev/sd 1");
}

}  // namespace
}  // namespace corvel
