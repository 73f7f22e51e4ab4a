/*
 * Platform-neutral tests of the data directory: how defaultDataDirectory chooses its path from
 * CORVEL_DATA_DIR, and how makeDataDirectory and makeDataSubdirectory create missing folders,
 * accept folders they made before and refuse a file in the way with an error that names it.
 * ScopedEnv restores each variable when its block ends, so the blocks change the environment one
 * after another and leave it as it was.
 */
#include "app/data_dir.h"

#include <cstdlib>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/file.h"
#include "base/format.h"
#include "base/text.h"
#include "support/test_util.h"

namespace corvel::app {
namespace {

using ::testing::HasSubstr;

using corvel::testing::ScopedEnv;

TEST(DefaultDataDirectory, TheEnvironmentReplacesTheFixedPathUnlessEmpty) {
  std::filesystem::path fixed;
  {
    ScopedEnv env("CORVEL_DATA_DIR", std::nullopt);
    // With the variable removed, the fixed path is read, to compare against below.
    fixed = defaultDataDirectory();
  }
  EXPECT_TRUE(fixed.is_absolute()) << pathToUtf8(fixed);
  EXPECT_THAT(toLowerAscii(pathToUtf8(fixed)), HasSubstr("palvenor"));
  {
    // An empty value counts as unset and gives the same fixed path.
    ScopedEnv env("CORVEL_DATA_DIR", "");
    EXPECT_EQ(defaultDataDirectory(), fixed);
  }
  testing::TempDir dir;
  // A non-ASCII name checks that the variable's UTF-8 text turns into the same path.
  const std::filesystem::path custom = dir.path() / pathFromUtf8("dätä dir");
  ScopedEnv env("CORVEL_DATA_DIR", pathToUtf8(custom));
  EXPECT_EQ(defaultDataDirectory(), custom);
}

TEST(MakeDataDirectory, CreatesMissingParentsAndAcceptsItsOwnDirectoryAgain) {
  testing::TempDir tmp;
  const auto dir = tmp.path() / "Palvenor" / "Ternyx" / "Corvel";
  ASSERT_TRUE(makeDataDirectory(dir));
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  for (const char* sub : {"Firewall", "Quarantine"}) {
    ASSERT_TRUE(makeDataSubdirectory(dir / sub));
    // The second call on the same subdirectory must also succeed.
    ASSERT_TRUE(makeDataSubdirectory(dir / sub)) << "an existing subdirectory is used as it is";
  }
  // The agent can work inside what it made.
  ASSERT_TRUE(writeFileAtomic(dir / "Quarantine" / "f.bin", "data", 0600));
  EXPECT_EQ(*readFile(dir / "Quarantine" / "f.bin"), "data");
  EXPECT_TRUE(makeDataDirectory(dir)) << "an existing directory made by the agent is accepted";
}

TEST(MakeDataDirectory, AFileInTheWayIsAnErrorNamingThePath) {
  testing::TempDir tmp;
  const auto file = tmp.path() / "Corvel";
  testing::writeText(file, "x");
  // Both functions are checked on the same file, and each error message must contain its path.
  auto s = makeDataDirectory(file);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr(pathToUtf8(file)));
  auto sub = makeDataSubdirectory(file);
  ASSERT_FALSE(sub);
  EXPECT_THAT(sub.error().message(), HasSubstr(pathToUtf8(file)));
}

}  // namespace
}  // namespace corvel::app
