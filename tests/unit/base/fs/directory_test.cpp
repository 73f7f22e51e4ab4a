/*
 * Checks the behaviour of Directory that is the same on every platform. A root opened with
 * openRoot lists its entries into a DirListing, sortByName orders them by raw bytes, and openChild
 * and openFile open entries through that listing and the path passed with them. A missing root
 * fails either when opened or when listed, with the path in the message, and leaves the listing
 * empty.
 */
#include "base/fs/directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fs/file.h"
#include "support/test_util.h"

namespace corvel {
namespace {

using corvel::testing::TempDir;
using corvel::testing::writeText;

// Collects the names in listing order, so that whole orders can be compared.
std::vector<std::string> names(const DirListing& l) {
  std::vector<std::string> out;
  for (size_t i = 0; i < l.size(); ++i) out.emplace_back(l.name(l[i]));
  return out;
}

const DirListing::Entry* find(const DirListing& l, std::string_view name) {
  for (size_t i = 0; i < l.size(); ++i)
    if (l.name(l[i]) == name) return &l[i];
  return nullptr;
}

TEST(Directory, ListsEveryEntrySortedByTheBytesOfItsName) {
  TempDir dir;
  // Names that differ in more than letter case: Windows file systems ignore it.
  writeText(dir / "c.txt", "c");
  writeText(dir / "A.txt", "A");
  writeText(dir / "B.txt", "B");
  writeText(dir.path() / pathFromUtf8("\xc3\xa9t\xc3\xa9"), "utf-8 sorts after ASCII");
  std::filesystem::create_directory(dir / "a");
  writeText(dir / "a" / "inner", "x");

  const std::string root = pathToUtf8(dir.path());
  auto d = Directory::openRoot(root);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  DirListing l;
  ASSERT_TRUE(d->list(l, root).has_value());
  l.sortByName();
  // Byte order puts upper case before lower case, and the name whose first byte is 0xC3 after
  // every ASCII name.
  EXPECT_EQ(names(l), (std::vector<std::string>{"A.txt", "B.txt", "a", "c.txt", "\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(find(l, "a")->kind, DirEntryKind::kDirectory);
  EXPECT_EQ(find(l, "c.txt")->kind, DirEntryKind::kRegular);

  // The subdirectory and a file, opened through the listing.
  Directory child;
  // The path passed with the entry is built with the platform separator; error messages name this
  // path.
  const std::string childPath = root + kPathSeparator + "a";
  auto opened = d->openChild(l, *find(l, "a"), childPath, child);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  // True means the entry was a directory and has been entered.
  EXPECT_TRUE(*opened);
  DirListing inner;
  ASSERT_TRUE(child.list(inner, childPath).has_value());
  EXPECT_EQ(names(inner), std::vector<std::string>{"inner"});

  ClosableFile f;
  const std::string filePath = root + kPathSeparator + "c.txt";
  ASSERT_TRUE(d->openFile(l, *find(l, "c.txt"), filePath, f).has_value());
  uint8_t buf[4];
  auto n = f.read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  // Reading into a 4-byte buffer returns the single byte that was written.
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(buf[0], 'c');
}

TEST(Directory, AMissingRootFailsToOpenOrToList) {
  TempDir dir;
  const std::string missing = pathToUtf8(dir / "missing");
  DirListing l;
  auto d = Directory::openRoot(missing);
  // Linux opens the root at once, Windows when it is listed.
  if (d.has_value()) {
    auto listed = d->list(l, missing);
    ASSERT_FALSE(listed.has_value());
    EXPECT_NE(listed.error().message().find(missing), std::string::npos) << listed.error().message();
  } else {
    EXPECT_NE(d.error().message().find(missing), std::string::npos) << d.error().message();
  }
  // Either way, the listing gets no entries.
  EXPECT_TRUE(l.empty());
}

}  // namespace
}  // namespace corvel
