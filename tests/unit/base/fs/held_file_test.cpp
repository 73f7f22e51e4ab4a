/*
 * Checks that HeldFile::open holds a file only when its content equals the given text, reports a
 * file with other content as changed before it was held, and reports a missing file as not found.
 */
#include <gtest/gtest.h>

#include "base/fs/file.h"
#include "support/test_util.h"

namespace corvel {
namespace {

using corvel::testing::TempDir;

TEST(HeldFile, IsHeldOnlyWithTheContentThatWasWritten) {
  TempDir dir;
  corvel::testing::writeText(dir / "run.ps1", "Write-Output 1");
  EXPECT_TRUE(HeldFile::open(dir / "run.ps1", "Write-Output 1"));

  corvel::testing::writeText(dir / "swapped.ps1", "Stop-Computer");
  auto changed = HeldFile::open(dir / "swapped.ps1", "Write-Output 1");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), pathToUtf8(dir / "swapped.ps1") + " changed before it was held");

  auto missing = HeldFile::open(dir / "gone.ps1", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound()) << missing.error().message();
}

}  // namespace
}  // namespace corvel
