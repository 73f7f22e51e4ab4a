#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fs/file.h"
#include "base/win/util.h"
#include "base/win/windows_include.h"
#include "scan/file_tree.h"
#include "scan/scan_test_util.h"
#include "support/test_util.h"

namespace corvel::scan {
namespace {

using corvel::testing::TempDir;
using testing::writeBytes;

// A file another process holds open without read sharing cannot be opened when the walk
// meets it: it is tried again once the root is walked (here it was let go meanwhile, while
// the walk read the next file), and profiled like any other.
TEST(FileTreeWindows, AFileHeldWithoutReadSharingIsTriedAgainAtTheEnd) {
  TempDir dir;
  writeBytes(dir.path() / "a.txt", "the file before");
  writeBytes(dir.path() / "held.bin", "the content someone holds without sharing");
  writeBytes(dir.path() / "z.txt", "the file after");
  win::UniqueHandle holder = win::adopt(CreateFileW((dir.path() / "held.bin").c_str(), GENERIC_READ, 0, nullptr,
                                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(holder);
  HashProfilerOptions options;
  int reads = 0;
  options.beforeRead = [&](uint64_t) {
    if (++reads == 2) holder.reset();  // the read of z.txt: the holder lets go
  };
  ScanProgress progress;
  ProfileQueue queue(100);
  ASSERT_TRUE(walkFiletreeRoots({pathToUtf8(dir.path())}, {"*"}, {.minFileSizeBytes = 1}, queue, &progress, options)
                  .has_value());
  std::vector<std::string> paths;
  std::vector<FileHashProfile> taken;
  while (queue.takeAll(taken, std::chrono::steady_clock::now())) {
    for (const auto& p : taken) paths.push_back(p.Path);
    taken.clear();
  }
  const std::string root = pathToUtf8(dir.path());
  EXPECT_EQ(paths, (std::vector<std::string>{root + "\\a.txt", root + "\\z.txt", root + "\\held.bin"}));
  EXPECT_EQ(progress.unread.count(), 0u);

  // Held to the end, it is counted as not scanned.
  holder = win::adopt(CreateFileW((dir.path() / "held.bin").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(holder);
  ScanProgress again;
  ProfileQueue queue2(100);
  ASSERT_TRUE(walkFiletreeRoots({root}, {"*"}, {.minFileSizeBytes = 1}, queue2, &again).has_value());
  EXPECT_EQ(again.unread.count(), 1u);
  EXPECT_EQ(again.unread.paths(), std::vector<std::string>{root + "\\held.bin"});
}

}  // namespace
}  // namespace corvel::scan
