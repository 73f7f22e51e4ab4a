#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "scan/file_tree.h"
#include "scan/scan_test_util.h"
#include "support/test_util.h"

namespace corvel::scan {
namespace {

namespace fs = std::filesystem;
using corvel::testing::TempDir;
using testing::LogCapture;
using testing::writeBytes;

// Every file of one byte or more is profiled.
constexpr ProfileLimits kLimits{.minFileSizeBytes = 1};

std::vector<std::string> walkPaths(const std::string& root) {
  ProfileQueue queue(100000);
  getFileHashProfiles(root, {"*"}, kLimits, queue);
  queue.close();
  std::vector<std::string> paths;
  std::vector<FileHashProfile> taken;
  while (queue.takeAll(taken, std::chrono::steady_clock::now())) {
    for (const auto& p : taken) paths.push_back(p.Path);
    taken.clear();
  }
  return paths;
}

class FileTreeLinuxTest : public ::testing::Test {
 protected:
  void put(const std::string& rel, const std::string& content) {
    fs::create_directories((dir_.path() / rel).parent_path());
    writeBytes(dir_.path() / rel, content);
  }
  std::string root() const { return dir_.path().string(); }
  TempDir dir_;
};

TEST_F(FileTreeLinuxTest, LinksPipesAndSocketsArePassedOverWithoutAWord) {
  LogCapture logs;
  put("real/file.txt", "the only file");
  ASSERT_EQ(::symlink((dir_.path() / "real").c_str(), (dir_.path() / "dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((dir_.path() / "real" / "file.txt").c_str(), (dir_.path() / "filelink").c_str()), 0);
  ASSERT_EQ(::symlink("/", (dir_.path() / "rootlink").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(walkPaths(root()), std::vector<std::string>{root() + "/real/file.txt"});
  EXPECT_TRUE(logs.records().empty()) << ::testing::PrintToString(logs.messages());
}

// Root reads every directory; the walk runs as another user to meet one it cannot list.
TEST_F(FileTreeLinuxTest, ADirectoryThatCannotBeListedCostsOneWarningAndItsSiblingsAreWalked) {
  LogCapture logs;
  put("a/before.txt", "before the locked one");
  put("b/hidden.txt", "behind a locked door");
  put("c/after.txt", "after the locked one");
  ASSERT_EQ(::chmod((dir_.path() / "b").c_str(), 0), 0);
  std::vector<std::string> paths;
  std::thread walker([&] {
    // Per thread: the file-system user of this thread alone changes.
    ::syscall(SYS_setfsgid, 65534);
    ::syscall(SYS_setfsuid, 65534);
    paths = walkPaths(root());
  });
  walker.join();
  ::chmod((dir_.path() / "b").c_str(), 0755);
  EXPECT_EQ(paths, (std::vector<std::string>{root() + "/a/before.txt", root() + "/c/after.txt"}));
  const auto warns = logs.withMessage("Error when walking file tree");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].attr("err"), "open " + root() + "/b: Permission denied");
}

// Deep in a tree (where the walk keeps no descriptor of the directories above) a
// directory is moved away while it is walked: the way back through its ".." leads
// elsewhere, so the walk opens its ancestors again by their names, and every file left
// in them is still scanned, with one warning for the directory that moved.
TEST_F(FileTreeLinuxTest, ADirectoryMovedDuringTheWalkCostsOneWarningAndNothingAboveIt) {
  constexpr int kLevels = 60;
  constexpr int kMovedAt = 55;
  std::string rel;
  std::vector<std::string> levels;  // each level's folder, relative
  for (int i = 0; i < kLevels; ++i) {
    rel += (i ? "/" : "") + std::string("d");
    levels.push_back(rel);
    put(rel + "/z.txt", "a file after the way down, level " + std::to_string(i));
  }
  put(levels[kMovedAt] + "/c-moved/in.txt", "the first file read: its folder moves away");
  const fs::path moved = dir_.path() / levels[kMovedAt] / "c-moved";
  TempDir elsewhere;

  LogCapture logs;
  HashProfilerOptions options;
  bool done = false;
  options.beforeRead = [&](uint64_t) {
    if (!done) fs::rename(moved, elsewhere.path() / "moved");
    done = true;
  };
  ProfileQueue queue(1000);
  ASSERT_TRUE(walkFiletreeRoots({root()}, {"*"}, kLimits, queue, nullptr, options).has_value());
  std::vector<std::string> paths;
  std::vector<FileHashProfile> taken;
  while (queue.takeAll(taken, std::chrono::steady_clock::now())) {
    for (const auto& p : taken) paths.push_back(p.Path);
    taken.clear();
  }
  std::vector<std::string> want{root() + "/" + levels[kMovedAt] + "/c-moved/in.txt"};
  for (int i = kLevels - 1; i >= 0; --i) want.push_back(root() + "/" + levels[i] + "/z.txt");
  EXPECT_EQ(paths, want);
  const auto warns = logs.withMessage("Error when walking file tree");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].attr("err"), "open " + moved.string() + ": the directory was moved during the walk");
}

TEST_F(FileTreeLinuxTest, AnotherMountIsNotEntered) {
  put("before.txt", "on the root's file system");
  fs::create_directory(dir_.path() / "mnt");
  put("zafter.txt", "also on it");
  if (::mount("corvel-test", (dir_.path() / "mnt").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  writeBytes(dir_.path() / "mnt" / "inside.txt", "on the mounted file system");
  const auto paths = walkPaths(root());
  // Walked as a root of its own, it is there.
  const auto inside = walkPaths(root() + "/mnt");
  ::umount2((dir_.path() / "mnt").c_str(), MNT_DETACH);
  EXPECT_EQ(paths, (std::vector<std::string>{root() + "/before.txt", root() + "/zafter.txt"}));
  EXPECT_EQ(inside, std::vector<std::string>{root() + "/mnt/inside.txt"});
}

// Any user may take a write lease on a file of theirs, and the walk's first open (which
// must not wait) then fails: the file is kept and opened again, waiting for the lease's
// break, once the root is walked, and profiled like any other.
TEST_F(FileTreeLinuxTest, AFileUnderALeaseIsScannedOnceItsBreakIsThrough) {
  put("a.txt", "the file before");
  put("leased.bin", "the content a user hides behind a lease");
  put("z.txt", "the file after");
  struct sigaction ignore{}, before{};
  ignore.sa_handler = SIG_IGN;  // the break's notice
  ASSERT_EQ(::sigaction(SIGIO, &ignore, &before), 0);
  const int fd = ::open((dir_.path() / "leased.bin").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fcntl(fd, F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
  // The holder gives the lease up once a break has started, as holders must.
  std::atomic<bool> walked{false};
  std::thread holder([fd, &walked] {
    while (!walked && ::fcntl(fd, F_GETLEASE) == F_WRLCK) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
  });
  ScanProgress progress;
  ProfileQueue queue(100);
  EXPECT_TRUE(walkFiletreeRoots({root()}, {"*"}, kLimits, queue, &progress).has_value());
  walked = true;
  holder.join();
  ::close(fd);
  ::sigaction(SIGIO, &before, nullptr);
  std::vector<std::string> paths;
  std::vector<FileHashProfile> taken;
  while (queue.takeAll(taken, std::chrono::steady_clock::now())) {
    for (const auto& p : taken) paths.push_back(p.Path);
    taken.clear();
  }
  EXPECT_EQ(paths, (std::vector<std::string>{root() + "/a.txt", root() + "/z.txt", root() + "/leased.bin"}));
  EXPECT_EQ(progress.unread.count(), 0u);
}

}  // namespace
}  // namespace corvel::scan
