// A process killed in the middle of saving the program data never leaves a torn file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "app/cache.h"
#include "support/test_util.h"

namespace corvel::app {
namespace {

// Fills the shared cache with 20000 entries of 40 copies of `letter`, so that each save writes a
// file large enough for a kill to land in the middle of it.
void fillQuarantineMap(char letter) {
  withCache([&](Cache& c) {
    c.FileQuarantine.OriginalPath.clear();
    for (int i = 0; i < 20000; ++i)
      c.FileQuarantine.OriginalPath["q" + std::to_string(i)] = std::string(40, letter);
  });
}

TEST(CacheSave, KillDuringSaveLeavesTheOldOrTheNewFileWhole) {
  testing::TempDir dir;
  const auto path = dir / "cache.json";
  fillQuarantineMap('a');
  ASSERT_TRUE(saveProgramData(path));
  // Each round, the child saves in a loop and is killed after a wait that grows by 1.5 ms per
  // round (2 ms, 3.5 ms, up to 23 ms in round 14), so the kills fall at different points of a
  // save.
  for (int round = 0; round < 15; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      fillQuarantineMap(round % 2 ? 'b' : 'c');
      // The child never leaves this loop; only the SIGKILL ends it.
      for (;;) (void)saveProgramData(path);
    }
    usleep(2000 + round * 1500);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    auto text = readFile(path);
    ASSERT_TRUE(text);
    Cache loaded;
    // Whichever save last completed, the file must decode and hold all 20000 entries; a torn file
    // fails here.
    ASSERT_TRUE(json::decode(*text, loaded)) << "round " << round;
    ASSERT_EQ(loaded.FileQuarantine.OriginalPath.size(), 20000u);
  }
  // A later start clears what the killed savers left behind.
  loadProgramData(path);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
  EXPECT_EQ(files, 1);
  // Resets the process-wide cache so that the tests after this one start empty.
  withCache([](Cache& c) { c = Cache{}; });
}

TEST(CacheLinux, TheProgramDataFileIsReadableByTheGroupOnly) {
  testing::TempDir dir;
  const auto path = dir / "cache.json";
  ASSERT_TRUE(saveProgramData(path));
  EXPECT_EQ(*filePermissions(path), 0640u);
}

}  // namespace
}  // namespace corvel::app
