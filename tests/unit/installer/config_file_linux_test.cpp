/*
 * Checks on Linux that createConfig makes missing parent folders and a file with mode 0600 holding
 * the given text, and refuses to write through a symbolic link at the name. It also checks that
 * inspectConfig refuses a link and a file owned by another uid, and that createConfig refuses a
 * folder owned by another uid; that test needs root for chown and is skipped otherwise.
 */
#include "installer/config_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs/file.h"
#include "support/test_util.h"

namespace corvel::installer {
namespace {

TEST(CreateConfigLinux, OwnerOnlyAndNoLinkFollowed) {
  testing::TempDir dir;
  const auto path = dir.path() / "a" / "b" / "corvel.json";
  ASSERT_TRUE(createConfig(path, "{}\n"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The 07777 mask keeps the set-id and sticky bits as well, so any of them makes the comparison
  // with 0600 fail.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*readFile(path), "{}\n");

  // A link at the name, to a file somewhere else: neither written through nor trusted.
  const auto target = dir.path() / "elsewhere.json";
  testing::writeText(target, "theirs");
  const auto link = dir.path() / "link.json";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto s = createConfig(link, "{}");
  ASSERT_FALSE(s);
  // The link counts as an existing entry, and the target keeps its own text.
  EXPECT_EQ(s.error().kind(), ErrorKind::kAlreadyExists);
  EXPECT_EQ(*readFile(target), "theirs");
  auto r = inspectConfig(link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "configuration " + link.native() + " is not a regular file");
}

TEST(CreateConfigLinux, WhatAnotherUserOwnsIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
  testing::TempDir dir;
  const auto planted = dir.path() / "corvel.json";
  testing::writeText(planted, "{}");
  // chown needs root; the ownership checks only pass for a file or folder of uid 0.
  ASSERT_EQ(::chown(planted.c_str(), 4321, 4321), 0);
  auto r = inspectConfig(planted);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "configuration " + planted.native() + " is owned by uid 4321, not by the system");

  const auto folder = dir.path() / "theirs";
  ASSERT_TRUE(createDirectories(folder, 0777));
  ASSERT_EQ(::chown(folder.c_str(), 4321, 4321), 0);
  auto s = createConfig(folder / "corvel.json", "{}");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "folder " + folder.native() + " is owned by uid 4321, not by the system");
  // The refusal comes before any file is made in that folder.
  EXPECT_FALSE(pathExists(folder / "corvel.json"));
}

}  // namespace
}  // namespace corvel::installer
