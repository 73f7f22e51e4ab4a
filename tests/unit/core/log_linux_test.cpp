// What only the Linux log file has: permission bits.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/fs/file.h"
#include "core/log.h"
#include "support/test_util.h"

namespace corvel::log {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LogRotatorLinux, NewFilesAreOwnerOnlyAndRotationKeepsTheMode) {
  testing::TempDir dir;
  const fs::path file = dir / "corvel.log";
  RotatorSettings settings;
  settings.filename = file;
  settings.maxSizeBytes = 10;
  settings.maxBackups = 9;
  LogRotator r(settings);
  ASSERT_TRUE(r.write("12345\n"));
  EXPECT_EQ(*filePermissions(file), 0600u);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(r.write("67890\n"));  // rotates
  r.waitIdle();
  EXPECT_EQ(slurp(file), "67890\n");
  EXPECT_EQ(*filePermissions(file), 0640u);
}

}  // namespace
}  // namespace corvel::log
