#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/fs/kept_times_linux.h"
#include "support/test_util.h"

namespace corvel {
namespace {

using corvel::testing::TempDir;
using corvel::testing::writeText;

TEST(KeptTimesLinux, FileSystemsWhoseTimesOnlyTheKernelSets) {
  for (const long t : {0xEF53L, 0x58465342L, 0x9123683EL, 0xF2F52010L, 0xca451a4eL, 0x2fc12fc1L, 0x01021994L,
                       0x794c7630L})
    EXPECT_TRUE(kernelKeepsTimes(t)) << std::hex << t;
  // vfat, exfat, ntfs3, iso9660, udf, nfs, cifs, fuse, squashfs, erofs: no.
  for (const long t : {0x4d44L, 0x2011BAB0L, 0x7366746eL, 0x9660L, 0x15013346L, 0x6969L, 0xFF534D42L, 0x65735546L,
                       0x73717368L, 0xE0F5E1E2L, 0L})
    EXPECT_FALSE(kernelKeepsTimes(t)) << std::hex << t;
}

TEST(KeptTimesLinux, LoopDevicesAndRemovableMediaAreNotTrusted) {
  // A sysfs of its own: a fixed disk and its partition, a removable one and its partition,
  // a loop device and its partition, each linked from dev/block as the kernel does.
  TempDir sys;
  const auto device = [&](const std::string& rel, const char* removable) {
    std::filesystem::create_directories(sys / "devices" / rel);
    if (removable != nullptr) writeText(sys / "devices" / rel / "removable", removable);
  };
  device("vda", "0\n");
  device("vda/vda1", nullptr);
  writeText(sys / "devices/vda/vda1/partition", "1\n");
  device("sdb", "1\n");
  device("sdb/sdb1", nullptr);
  writeText(sys / "devices/sdb/sdb1/partition", "1\n");
  device("loop0", "0\n");
  std::filesystem::create_directory(sys / "devices/loop0/loop");
  device("loop0/loop0p1", nullptr);
  writeText(sys / "devices/loop0/loop0p1/partition", "1\n");
  std::filesystem::create_directories(sys / "dev/block");
  const auto link = [&](const char* majMin, const std::string& rel) {
    ASSERT_EQ(::symlink(("../../devices/" + rel).c_str(), (sys / "dev/block" / majMin).c_str()), 0);
  };
  link("254:0", "vda");
  link("254:1", "vda/vda1");
  link("8:16", "sdb");
  link("8:17", "sdb/sdb1");
  link("7:0", "loop0");
  link("259:0", "loop0/loop0p1");
  const std::string root = sys.path().string();
  const struct {
    unsigned maj, min;
    bool kept;
  } cases[] = {{254, 0, true}, {254, 1, true}, {8, 16, false}, {8, 17, false},
               {7, 0, false},  {259, 0, false}, {0, 40, true}};  // 0:40 has no block device
  for (const auto& c : cases)
    EXPECT_EQ(blockDeviceKeepsTimes(root, makedev(c.maj, c.min)), c.kept) << c.maj << ":" << c.min;
  // Without sysfs nothing is known.
  EXPECT_FALSE(blockDeviceKeepsTimes(root + "/absent", makedev(0, 40)));
}

}  // namespace
}  // namespace corvel
