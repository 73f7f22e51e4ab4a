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

// Whether another program holds the file open for writing is told by a second opening that
// shares reading only; the probe itself leaves nothing open.
TEST(ClosableFileWindows, AWriterHoldingTheFileOpenIsTold) {
  TempDir dir;
  corvel::testing::writeText(dir / "log.txt", "line");
  const std::wstring wide = win::longPath(dir / "log.txt");
  ClosableFile f;
  ASSERT_TRUE(f.open(pathToUtf8(dir / "log.txt")).has_value());
  EXPECT_TRUE(f.noOtherWriter());
  {
    win::UniqueHandle reader = win::adopt(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                      nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(reader) << win::lastError("CreateFileW").message();
    EXPECT_TRUE(f.noOtherWriter());  // readers are no writers
  }
  {
    win::UniqueHandle writer = win::adopt(CreateFileW(wide.c_str(), FILE_APPEND_DATA,
                                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                                      nullptr));
    ASSERT_TRUE(writer) << win::lastError("CreateFileW").message();
    EXPECT_FALSE(f.noOtherWriter());
  }
  EXPECT_TRUE(f.noOtherWriter());
  // Nothing of the probes stays open: a writer that shares no reading opens the file once
  // the scan's own handle is closed.
  f.close();
  EXPECT_FALSE(f.noOtherWriter());
  win::UniqueHandle exclusive =
      win::adopt(CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(exclusive) << win::lastError("CreateFileW").message();
}

}  // namespace
}  // namespace corvel
