/*
 * Checks StagedFile::removeStale while a live StagedFile for digest.cache is open. Leftover
 * regular files named digest.cache.staged- plus any suffix go; the target, another file's
 * temporary, a name without the dot, a folder, a symlink and its target all stay, as does the live
 * temporary. Dropping the live file without commit removes it, and an absent folder is no error.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/fs/file.h"
#include "support/test_util.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace corvel {
namespace {

using corvel::testing::TempDir;
using corvel::testing::writeText;
namespace fs = std::filesystem;

TEST(StagedFile, StaleTemporaryFilesOfThePathGoTheLiveOnesAndAllElseStay) {
  TempDir dir;
  const fs::path target = dir / "digest.cache";
  writeText(target, "the committed cache");
  writeText(dir / "digest.cache.staged-3-12345", "left by a killed run");
  writeText(dir / "digest.cache.staged-", "left too");
  writeText(dir / "other.cache.staged-1-2", "another file's");
  writeText(dir / "digest.cachestaged-1-2", "not of the pattern");
  fs::create_directory(dir / "digest.cache.staged-dir");
#ifndef _WIN32
  writeText(dir / "elsewhere", "a link's target");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "digest.cache.staged-link").c_str()), 0);
#endif
  auto live = StagedFile::create(target, 0600);
  ASSERT_TRUE(live.has_value()) << live.error().message();
  // The live temporary's path is kept to check that it survives removeStale and is gone once
  // dropped.
  const fs::path liveTmp = live->file().path();

  // Only the target path is given; the leftovers are found in its folder by name.
  StagedFile::removeStale(target);

  EXPECT_FALSE(fs::exists(dir / "digest.cache.staged-3-12345"));
  EXPECT_FALSE(fs::exists(dir / "digest.cache.staged-"));
  for (const char* kept : {"digest.cache", "other.cache.staged-1-2", "digest.cachestaged-1-2", "digest.cache.staged-dir"})
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  EXPECT_TRUE(fs::exists(liveTmp));
#ifndef _WIN32
  // The link itself stays, and so does the file it points at.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "digest.cache.staged-link")));
  EXPECT_TRUE(fs::exists(dir / "elsewhere"));
#endif
  // Dropped without commit, the live one is gone too, and removeStale of an absent
  // directory is nothing at all.
  { StagedFile dropped = std::move(*live); }
  EXPECT_FALSE(fs::exists(liveTmp));
  StagedFile::removeStale(dir / "absent" / "digest.cache");
}

}  // namespace
}  // namespace corvel
