#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/fs/directory.h"
#include "support/test_util.h"

namespace corvel {
namespace {

using corvel::testing::TempDir;

const DirListing::Entry* find(const DirListing& l, std::string_view name) {
  for (size_t i = 0; i < l.size(); ++i)
    if (l.name(l[i]) == name) return &l[i];
  return nullptr;
}

TEST(DirectoryLinux, KindsOfEntriesAndLinksNeverFollowed) {
  TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  corvel::testing::writeText(dir / "file", "x");
  ASSERT_EQ(::symlink((dir / "sub").c_str(), (dir / "dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "filelink").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string root = dir.path().string();
  auto d = Directory::openRoot(root);
  ASSERT_TRUE(d.has_value());
  DirListing l;
  ASSERT_TRUE(d->list(l, root).has_value());
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(find(l, "sub")->kind, DirEntryKind::kDirectory);
  EXPECT_EQ(find(l, "file")->kind, DirEntryKind::kRegular);
  EXPECT_EQ(find(l, "dirlink")->kind, DirEntryKind::kLink);
  EXPECT_EQ(find(l, "filelink")->kind, DirEntryKind::kLink);
  EXPECT_EQ(find(l, "fifo")->kind, DirEntryKind::kOther);

  // Entries replaced after the listing: a link where a directory was is not entered, a
  // link where a file was is not opened.
  std::filesystem::remove(dir / "sub");
  ASSERT_EQ(::symlink("/", (dir / "sub").c_str()), 0);
  Directory child;
  auto entered = d->openChild(l, *find(l, "sub"), root + "/sub", child);
  ASSERT_TRUE(entered.has_value()) << entered.error().message();
  EXPECT_FALSE(*entered);
  std::filesystem::remove(dir / "file");
  ASSERT_EQ(::symlink("/etc/hostname", (dir / "file").c_str()), 0);
  ClosableFile f;
  auto opened = d->openFile(l, *find(l, "file"), root + "/file", f);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), "open " + root + "/file: Too many levels of symbolic links");
}

TEST(DirectoryLinux, ASuspendedDirectoryComesBackThroughItsChildUnlessMoved) {
  TempDir dir;
  std::filesystem::create_directories(dir / "p" / "c");
  corvel::testing::writeText(dir / "p" / "f", "x");
  const std::string p = (dir / "p").string();
  auto parent = Directory::openRoot(p);
  ASSERT_TRUE(parent.has_value());
  DirListing l;
  ASSERT_TRUE(parent->list(l, p).has_value());
  Directory child;
  ASSERT_TRUE(parent->openChild(l, *find(l, "c"), p + "/c", child).value_or(false));

  parent->suspend();
  EXPECT_TRUE(parent->isSuspended());
  ASSERT_TRUE(parent->resumeFrom(child, p).has_value());
  EXPECT_FALSE(parent->isSuspended());
  ClosableFile f;
  EXPECT_TRUE(parent->openFile(l, *find(l, "f"), p + "/f", f).has_value());
  f.close();

  // The child moved elsewhere meanwhile: its parent is not the directory that was left.
  parent->suspend();
  std::filesystem::create_directory(dir / "elsewhere");
  std::filesystem::rename(dir / "p" / "c", dir / "elsewhere" / "c");
  auto resumed = parent->resumeFrom(child, p);
  ASSERT_FALSE(resumed.has_value());
  EXPECT_EQ(resumed.error().message(), "open " + p + ": the directory was moved during the walk");
}

}  // namespace
}  // namespace corvel
