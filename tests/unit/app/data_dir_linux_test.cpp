/*
 * Checks on Linux that the data directory, a parent folder the agent has to create and a
 * subdirectory all get mode 0750, whatever the umask.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs/file.h"
#include "app/data_dir.h"
#include "support/test_util.h"

namespace corvel::app {
namespace {

TEST(MakeDataDirectoryLinux, NewDirectoriesAreClosedToOthers) {
  const mode_t old = ::umask(0);  // the bits must not depend on the caller's umask
  testing::TempDir tmp;
  const auto dir = tmp.path() / "palvenor" / "corvel";
  const bool made = makeDataDirectory(dir).has_value() && makeDataSubdirectory(dir / "Firewall").has_value();
  ::umask(old);
  ASSERT_TRUE(made);
  EXPECT_EQ(*filePermissions(tmp.path() / "palvenor"), 0750u);
  EXPECT_EQ(*filePermissions(dir), 0750u);
  EXPECT_EQ(*filePermissions(dir / "Firewall"), 0750u);
}

}  // namespace
}  // namespace corvel::app
