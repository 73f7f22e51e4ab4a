#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs/directory.h"
#include "base/fs/file.h"
#include "base/win/util.h"
#include "support/test_util.h"

namespace corvel {
namespace {

using corvel::testing::TempDir;

const DirListing::Entry* find(const DirListing& l, std::string_view name) {
  for (size_t i = 0; i < l.size(); ++i)
    if (l.name(l[i]) == name) return &l[i];
  return nullptr;
}

// Symbolic links to directories and files are listed as links; a host that cannot make
// them (no privilege, or Wine) skips the test.
TEST(DirectoryWindows, SymbolicLinksAreListedAsLinks) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  corvel::testing::writeText(dir / "real" / "file.txt", "x");
  const DWORD flags = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (!CreateSymbolicLinkW(win::longPath(dir / "dirlink").c_str(), win::longPath(dir / "real").c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | flags) ||
      !CreateSymbolicLinkW(win::longPath(dir / "filelink").c_str(), win::longPath(dir / "real" / "file.txt").c_str(),
                           flags))
    GTEST_SKIP() << win::lastError("CreateSymbolicLinkW").message();
  // Wine answers success without making a link.
  if (GetFileAttributesW(win::longPath(dir / "dirlink").c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "CreateSymbolicLinkW made no link";
  const std::string root = pathToUtf8(dir.path());
  auto d = Directory::openRoot(root);
  ASSERT_TRUE(d.has_value());
  DirListing l;
  ASSERT_TRUE(d->list(l, root).has_value());
  ASSERT_NE(find(l, "dirlink"), nullptr);
  EXPECT_EQ(find(l, "dirlink")->kind, DirEntryKind::kLink);
  EXPECT_EQ(find(l, "filelink")->kind, DirEntryKind::kLink);
  EXPECT_EQ(find(l, "real")->kind, DirEntryKind::kDirectory);
  // Opened by path, the file link is refused as well.
  ClosableFile f;
  EXPECT_FALSE(f.open(root + "\\filelink").has_value());
}

}  // namespace
}  // namespace corvel
