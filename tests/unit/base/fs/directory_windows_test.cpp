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

// Path texts keep an unpaired surrogate exactly (the generalized three-byte form), so that
// a file named with one is opened again by its text: before, it became U+FFFD and the text
// named another file or none.
TEST(PathText, UnpairedSurrogatesComeBackExactly) {
  const struct {
    std::wstring wide;
    std::string text;
  } cases[] = {
      {L"plain", "plain"},
      {L"v\xD800x", "v\xed\xa0\x80x"},
      {L"\xDFFF", "\xed\xbf\xbf"},
      {L"\xDBFF\xDBFF", "\xed\xaf\xbf\xed\xaf\xbf"},
      {L"a\xD83D\xDE00" L"b", "a\xf0\x9f\x98\x80" "b"},  // a pair is one character
      {L"\xDE00\xD83D", "\xed\xb8\x80\xed\xa0\xbd"},  // the wrong way round is two halves
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win::toPathText(c.wide), c.text);
    EXPECT_EQ(win::fromPathText(c.text), c.wide);
    EXPECT_EQ(pathFromUtf8(pathToUtf8(std::filesystem::path(c.wide))).native(), c.wide);
  }
  EXPECT_EQ(win::toUtf8(L"v\xD800x"), "v\xef\xbf\xbdx");  // other texts still replace it
  EXPECT_EQ(win::fromPathText("bad\xff"), L"bad\xFFFD");

  TempDir dir;
  const std::wstring name = L"v\xD800x.bin";
  const std::filesystem::path file = dir.path() / name;
  {
    win::UniqueHandle h = win::adopt(CreateFileW(win::longPath(file).c_str(), GENERIC_WRITE, 0, nullptr,
                                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) GTEST_SKIP() << "no file named with an unpaired surrogate here: " << win::lastError("CreateFileW").message();
  }
  const std::string root = pathToUtf8(dir.path());
  auto d = Directory::openRoot(root);
  ASSERT_TRUE(d.has_value());
  DirListing l;
  ASSERT_TRUE(d->list(l, root).has_value());
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l.name(l[0]), "v\xed\xa0\x80x.bin");
  ClosableFile f;
  EXPECT_TRUE(f.open(root + "\\" + std::string(l.name(l[0]))).has_value());
}

}  // namespace
}  // namespace corvel
