#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs/file.h"
#include "support/test_util.h"

namespace corvel {
namespace {

using corvel::testing::TempDir;

// A link or a FIFO put where the script was is never opened as the script.
TEST(HeldFileLinux, NeitherALinkNorAFifoIsHeld) {
  TempDir dir;
  corvel::testing::writeText(dir / "real.ps1", "Write-Output 1");
  ASSERT_EQ(::symlink((dir / "real.ps1").c_str(), (dir / "link.ps1").c_str()), 0);
  EXPECT_FALSE(HeldFile::open(dir / "link.ps1", "Write-Output 1"));
  ASSERT_EQ(::mkfifo((dir / "fifo.ps1").c_str(), 0600), 0);
  auto fifo = HeldFile::open(dir / "fifo.ps1", "");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), pathToUtf8(dir / "fifo.ps1") + " changed before it was held");
}

}  // namespace
}  // namespace corvel
