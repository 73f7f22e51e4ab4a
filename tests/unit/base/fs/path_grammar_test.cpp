// The Windows path grammar of the guarded opens, on both builds: which extended and NT
// forms name a file and how they split into a root and names, and where a link leads.
#include "base/fs/path_grammar.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvel::winpath {
namespace {

// The cases are ASCII: wide to narrow for the traces.
std::string narrow(std::wstring_view s) { return std::string(s.begin(), s.end()); }

// "root | openRoot | a/b", or "refused".
std::wstring describe(const std::optional<WalkPath>& p) {
  if (!p) return L"refused";
  std::wstring t = p->root + L" | " + p->openRoot + L" |";
  for (size_t i = 0; i < p->names.size(); ++i) t += (i == 0 ? L" " : L"/") + p->names[i];
  return t;
}

constexpr wchar_t kGuid[] = L"Volume{1b3c5e7a-90ab-4cde-8F01-23456789ABCD}";

TEST(PathGrammar, ExtendedFormsSplitIntoARootAndNamesAndTheRestAreRefused) {
  const std::wstring volume = kGuid;
  const std::wstring volumeRoot = LR"(\\?\)" + volume + L"\\";
  const struct {
    std::wstring in;  // with the "\\?\" or "\??\" prefix removed
    std::wstring parsed;
  } cases[] = {
      // Drives.
      {LR"(C:\a\b.txt)", LR"(C:\ | \\?\C:\ | a/b.txt)"},
      {LR"(d:/a/b)", LR"(d:\ | \\?\d:\ | a/b)"},
      {LR"(C:\a//b\\c\)", LR"(C:\ | \\?\C:\ | a/b/c)"},
      {LR"(C:\)", LR"(C:\ | \\?\C:\ |)"},
      {LR"(C:)", L"refused"},
      {LR"(C:a)", L"refused"},
      {LR"(1:\a)", L"refused"},
      // "." and ".." by their text; ".." at the root stays there.
      {LR"(C:\a\.\b\..\c)", LR"(C:\ | \\?\C:\ | a/c)"},
      {LR"(C:\..\..\a)", LR"(C:\ | \\?\C:\ | a)"},
      {LR"(C:\a\..\..)", LR"(C:\ | \\?\C:\ |)"},
      {LR"(C:\a\...\b)", LR"(C:\ | \\?\C:\ | a/.../b)"},
      // UNC: a server and a share, never climbed out of.
      {LR"(UNC\server\share\a\b)", LR"(\\server\share\ | \\?\UNC\server\share\ | a/b)"},
      {LR"(unc\server\share)", LR"(\\server\share\ | \\?\UNC\server\share\ |)"},
      {LR"(UNC\server\share\..\..\a)", LR"(\\server\share\ | \\?\UNC\server\share\ | a)"},
      {LR"(UNC\server)", L"refused"},
      {LR"(UNC\server\)", L"refused"},
      {LR"(UNC\\share\a)", L"refused"},
      {LR"(UNC\server\\a)", L"refused"},
      // Volume GUIDs: hex digits of either case and dashes where a GUID has them.
      {volume + LR"(\a\b)", volumeRoot + LR"( | )" + volumeRoot + LR"( | a/b)"},
      {LR"(volume{1b3c5e7a-90ab-4cde-8f01-23456789abcd}\)",
       LR"(\\?\volume{1b3c5e7a-90ab-4cde-8f01-23456789abcd}\ | \\?\volume{1b3c5e7a-90ab-4cde-8f01-23456789abcd}\ |)"},
      {LR"(Volume{12345678-1234-1234-1234-12345678}\a)", L"refused"},
      {LR"(Volume{1b3c5e7g-90ab-4cde-8f01-23456789abcd}\a)", L"refused"},
      {LR"(Volume{1b3c5e7a090ab-4cde-8f01-23456789abcd}\a)", L"refused"},
      {LR"(Volume{1b3c5e7a-90ab-4cde-8f01-23456789abcd})", L"refused"},
      {LR"(Volume{1b3c5e7a-90ab-4cde-8f01-23456789abcde}\a)", L"refused"},
      {LR"(Volume{..\pipe\x}\a)", L"refused"},
      // Devices, pipes and the object namespace are no file paths.
      {LR"(pipe\corvel)", L"refused"},
      {LR"(GLOBALROOT\Device\HarddiskVolume1\a)", L"refused"},
      {LR"(NUL)", L"refused"},
      {LR"(PhysicalDrive0)", L"refused"},
      {L"", L"refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.in));
    EXPECT_EQ(describe(parseExtended(c.in)), c.parsed);
  }
}

TEST(PathGrammar, TextJoinsTheRootAndTheFirstNames) {
  const auto p = parseExtended(LR"(UNC\server\share\a\b)");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text(0), LR"(\\server\share\)");
  EXPECT_EQ(p->text(1), LR"(\\server\share\a)");
  EXPECT_EQ(p->text(2), LR"(\\server\share\a\b)");
  EXPECT_EQ(p->text(9), LR"(\\server\share\a\b)");
}

TEST(PathGrammar, ALinkLeadsOnFromItsFolderOrItsNtTargetAndTheRestFollows) {
  // The walk is at C:\x\link\rest\f.txt; the link is names[1].
  const auto at = parseExtended(LR"(C:\x\link\rest\f.txt)");
  ASSERT_TRUE(at);
  const std::wstring volumeRoot = LR"(\\?\)" + std::wstring(kGuid) + L"\\";
  const struct {
    std::wstring target;
    bool relative;
    std::wstring next;
  } cases[] = {
      {LR"(y)", true, LR"(C:\ | \\?\C:\ | x/y/rest/f.txt)"},
      {LR"(y\z)", true, LR"(C:\ | \\?\C:\ | x/y/z/rest/f.txt)"},
      {LR"(.)", true, LR"(C:\ | \\?\C:\ | x/rest/f.txt)"},
      {LR"(..\y)", true, LR"(C:\ | \\?\C:\ | y/rest/f.txt)"},
      {LR"(..\..\..\y)", true, LR"(C:\ | \\?\C:\ | y/rest/f.txt)"},
      {LR"(\top\y)", true, LR"(C:\ | \\?\C:\ | top/y/rest/f.txt)"},
      {LR"(\??\D:\t)", false, LR"(D:\ | \\?\D:\ | t/rest/f.txt)"},
      {LR"(\??\D:\)", false, LR"(D:\ | \\?\D:\ | rest/f.txt)"},
      {LR"(\??\D:\t\..\u)", false, LR"(D:\ | \\?\D:\ | u/rest/f.txt)"},
      {LR"(\??\UNC\srv\sh\t)", false, LR"(\\srv\sh\ | \\?\UNC\srv\sh\ | t/rest/f.txt)"},
      {LR"(\??\)" + std::wstring(kGuid) + LR"(\t)", false, volumeRoot + L" | " + volumeRoot + L" | t/rest/f.txt"},
      // An absolute target is an NT path to a file, or the link cannot be followed.
      {LR"(D:\t)", false, L"refused"},
      {LR"(\\?\D:\t)", false, L"refused"},
      {LR"(\??\GLOBALROOT\Device\HarddiskVolume2\t)", false, L"refused"},
      {LR"(\??\pipe\x)", false, L"refused"},
      {LR"(\??\Volume{1b3c5e7a-90ab}\t)", false, L"refused"},
      {L"", false, L"refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.target));
    EXPECT_EQ(describe(followLink(*at, 1, c.target, c.relative)), c.next);
  }

  // A link last on the path, to its volume's root, leaves no names; one past the names is
  // no link of the path.
  const auto tail = parseExtended(LR"(C:\a\link)");
  ASSERT_TRUE(tail);
  EXPECT_EQ(describe(followLink(*tail, 1, L"..", true)), LR"(C:\ | \\?\C:\ |)");
  EXPECT_EQ(describe(followLink(*tail, 2, L"y", true)), L"refused");
}

TEST(PathGrammar, StreamNamesAndCaseInsensitiveCompares) {
  EXPECT_TRUE(namesStream(L"a.txt:x"));
  EXPECT_TRUE(namesStream(L"a.txt::$DATA"));
  EXPECT_TRUE(namesStream(L"D:x"));
  EXPECT_FALSE(namesStream(L"a.txt"));
  EXPECT_TRUE(equalsIgnoreCase(L"::$data", L"::$DATA"));
  EXPECT_FALSE(equalsIgnoreCase(L"::$DATA", L"::$DAT"));
  EXPECT_FALSE(equalsIgnoreCase(L"a", L"b"));
  EXPECT_TRUE(startsWithIgnoreCase(LR"(\\?\unc\s\x)", LR"(\\?\UNC\)"));
  EXPECT_FALSE(startsWithIgnoreCase(L"UN", L"UNC"));
  for (const auto& [a, b] : {std::pair{LR"(c:\Users\bob\Dropped.EXE)", LR"(C:\users\BOB\dropped.exe)"},
                             std::pair{L"a", L"b"}, std::pair{LR"(C:\x\)", LR"(C:\x)"}})
    EXPECT_EQ(foldCase(a) == foldCase(b), equalsIgnoreCase(a, b));
  EXPECT_EQ(foldCase(LR"(c:\Users\x.txt)"), LR"(C:\USERS\X.TXT)");
}

}  // namespace
}  // namespace corvel::winpath
