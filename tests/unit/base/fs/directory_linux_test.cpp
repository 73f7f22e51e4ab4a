/*
 * Exercises the Linux side of Directory: it lists through a handle from openRoot, then opens
 * children and files from the listing's entries. Entries are classified as the listing saw them,
 * while opening checks the object on disk again, so a name swapped for a symbolic link after
 * listing is refused. A parent can be suspended and then resumed through an open child, which
 * fails once that child has moved. Opening a file also reports, through facts, whether any writer
 * still holds it.
 */
#include <fcntl.h>
#include <sys/mman.h>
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

// A linear search by name that returns null when the name is absent; callers look up only names
// they created.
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
  // Exactly the five entries created here, with no . or .. among them.
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(find(l, "sub")->kind, DirEntryKind::kDirectory);
  EXPECT_EQ(find(l, "file")->kind, DirEntryKind::kRegular);
  EXPECT_EQ(find(l, "dirlink")->kind, DirEntryKind::kLink);
  EXPECT_EQ(find(l, "filelink")->kind, DirEntryKind::kLink);
  EXPECT_EQ(find(l, "fifo")->kind, DirEntryKind::kOther);

  // Entries replaced after the listing: a link where a directory was is not entered, a
  // link where a file was is not opened.
  std::filesystem::remove(dir / "sub");
  // The listed directory is replaced by a link to the root directory.
  ASSERT_EQ(::symlink("/", (dir / "sub").c_str()), 0);
  Directory child;
  auto entered = d->openChild(l, *find(l, "sub"), root + "/sub", child);
  ASSERT_TRUE(entered.has_value()) << entered.error().message();
  // The open succeeds but returns false: the swapped entry is skipped, not reported as an error.
  EXPECT_FALSE(*entered);
  std::filesystem::remove(dir / "file");
  ASSERT_EQ(::symlink("/etc/hostname", (dir / "file").c_str()), 0);
  ClosableFile f;
  auto opened = d->openFile(l, *find(l, "file"), root + "/file", f);
  ASSERT_FALSE(opened.has_value());
  // The error text is "open", the path, then the system's message for refusing to follow a link.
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

  // After suspend, resumeFrom recovers the parent through the open child and the parent's path;
  // the openFile that follows shows the old listing still works with the resumed parent.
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
  // Moving the child makes its parent a different directory from p.
  std::filesystem::rename(dir / "p" / "c", dir / "elsewhere" / "c");
  auto resumed = parent->resumeFrom(child, p);
  ASSERT_FALSE(resumed.has_value());
  EXPECT_EQ(resumed.error().message(), "open " + p + ": the directory was moved during the walk");
}

TEST(DirectoryLinux, AFileOpenForWritingIsToldAtItsOpen) {
  TempDir dir;
  corvel::testing::writeText(dir / "f", std::string(4096, 'a'));
  const std::string root = dir.path().string();
  auto d = Directory::openRoot(root);
  ASSERT_TRUE(d.has_value());
  DirListing l;
  ASSERT_TRUE(d->list(l, root).has_value());
  // Opens the file fresh each time, reads noWriters from its facts, and closes it again, so no
  // probe stays open into the next check.
  const auto noWriters = [&] {
    ClosableFile f;
    EXPECT_TRUE(d->openFile(l, *find(l, "f"), root + "/f", f).has_value());
    const bool none = f.facts().noWriters;
    f.close();
    return none;
  };
  EXPECT_TRUE(noWriters());
  const std::string path = root + "/f";
  const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(noWriters());  // readers are no writers
  const int writer = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_FALSE(noWriters());
  // A shared writable mapping outlives its descriptor and writes without moving any time.
  void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, writer, 0);
  ASSERT_NE(map, MAP_FAILED);
  ::close(writer);
  // The descriptor is closed, yet the shared mapping still counts as a writer.
  EXPECT_FALSE(noWriters());
  ::munmap(map, 4096);
  // Unmapping removes the last writer.
  EXPECT_TRUE(noWriters());
  // The lease is given back: a writer opens at once.
  const int again = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // With O_NONBLOCK, an open that would have to wait fails at once, so this success shows that
  // nothing still blocks writers.
  EXPECT_GE(again, 0);
  if (again >= 0) ::close(again);
  ::close(reader);
}

}  // namespace
}  // namespace corvel
