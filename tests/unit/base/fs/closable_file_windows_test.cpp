#include <gtest/gtest.h>

#include "base/fs/closable_file.h"
#include "base/fs/file.h"
#include "base/win/util.h"
#include "support/test_util.h"

namespace corvel {
namespace {

using corvel::testing::TempDir;

// While the scan reads a file others may still read and write it, but not delete it.
TEST(ClosableFileWindows, OthersMayReadAndWriteButNotDelete) {
  TempDir dir;
  corvel::testing::writeText(dir / "shared.bin", "content");
  const std::wstring wide = win::longPath(dir / "shared.bin");
  ClosableFile f;
  ASSERT_TRUE(f.open(pathToUtf8(dir / "shared.bin")).has_value());

  win::UniqueHandle writer = win::adopt(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                    OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(writer) << win::lastError("CreateFileW").message();
  writer.reset();
  EXPECT_FALSE(DeleteFileW(wide.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

  f.close();
  EXPECT_TRUE(DeleteFileW(wide.c_str()));
}

}  // namespace
}  // namespace corvel
