/*
 * Holds a script through HeldFile, then tries other opens on it through Win32. A read allowing
 * read sharing only succeeds, so the holder has no write access. A write allowing all sharing, a
 * rename and a delete all fail while the file is held, and once the hold is reset, deletion works.
 */
#include <gtest/gtest.h>

#include <optional>

#include "base/fs/file.h"
#include "base/win/util.h"
#include "support/test_util.h"

namespace corvel {
namespace {

using corvel::testing::TempDir;

// While a script is held, PowerShell (or anyone) may read it, nobody may write, rename or
// delete it; once released it can be removed.
TEST(HeldFileWindows, OthersMayReadButNotWriteRenameOrDelete) {
  TempDir dir;
  corvel::testing::writeText(dir / "run.ps1", "Write-Output 1");
  const std::wstring wide = win::longPath(dir / "run.ps1");
  std::optional<HeldFile> held;
  {
    auto h = HeldFile::open(dir / "run.ps1", "Write-Output 1");
    ASSERT_TRUE(h) << h.error().message();
    // Kept in an optional so that reset() can release the hold at a chosen point.
    held.emplace(std::move(*h));
  }

  // GENERIC_READ with FILE_SHARE_READ alone succeeds only if no open handle has write access.
  win::UniqueHandle reader = win::adopt(
      CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(reader) << win::lastError("CreateFileW").message();
  reader.reset();
  // Refused even though it allows every kind of sharing, so the holder's own share mode is what
  // excludes writers.
  win::UniqueHandle writer = win::adopt(CreateFileW(wide.c_str(), GENERIC_WRITE,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                    OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(writer);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(MoveFileExW(wide.c_str(), win::longPath(dir / "other.ps1").c_str(), 0));
  EXPECT_FALSE(DeleteFileW(wide.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

  held.reset();
  EXPECT_TRUE(DeleteFileW(wide.c_str()));
}

}  // namespace
}  // namespace corvel
