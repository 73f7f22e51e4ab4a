/*
 * Checks the volume list of the running host: "/" comes first, the list is sorted byte by byte, it
 * has no duplicates, and it leaves out the kernel's pseudo mounts.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/fs/volumes.h"

namespace corvel {
namespace {

TEST(VolumesLinux, RootFirstThenLocalDataMountsInByteOrder) {
  auto roots = listVolumeRoots();
  ASSERT_TRUE(roots.has_value()) << roots.error().message();
  ASSERT_FALSE(roots->empty());
  EXPECT_EQ(roots->front(), "/");
  EXPECT_TRUE(std::is_sorted(roots->begin(), roots->end()));
  // On a sorted list, adjacent_find finds any duplicate.
  EXPECT_EQ(std::adjacent_find(roots->begin(), roots->end()), roots->end());
  for (const char* pseudo : {"/proc", "/sys", "/dev", "/dev/pts"})
    EXPECT_EQ(std::find(roots->begin(), roots->end(), pseudo), roots->end()) << pseudo;
}

}  // namespace
}  // namespace corvel
