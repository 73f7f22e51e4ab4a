/*
 * Tests the lookup pool and its WaitGroup: tasks run concurrently up to the pool size, join
 * returns once every submitted task has finished, and a task's exception is logged without
 * stopping the others.
 */
#include "scan/lookup_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/log_capture.h"

namespace corvel::scan {
namespace {

TEST(LookupPool, RunsEveryTaskAtMostFourAtATime) {
  LookupPool pool(4);
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 12; ++i) {
    pool.submit([&] {
      const int now = ++running;
      int seen = most.load();
      // Raises the shared peak to this task's count; a failed exchange reloads seen, and the loop
      // ends once the peak is at least now.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --running;
      ++done;
    });
  }
  pool.join();
  EXPECT_EQ(done.load(), 12);
  EXPECT_LE(most.load(), 4);
  EXPECT_GE(most.load(), 1);
}

TEST(LookupPool, ATaskThatThrowsIsLoggedAndTheOthersStillRun) {
  testing::LogCapture log;
  WaitGroup wg;
  std::atomic<int> done{0};
  LookupPool pool(2);
  for (int i = 0; i < 6; ++i) {
    wg.add(1);
    pool.submit([&, i] {
      struct CountDown {
        WaitGroup& wg;
        // Runs during unwinding too, so throwing tasks still count down and wg.wait returns.
        ~CountDown() { wg.done(); }
      } countDown{wg};
      // Tasks 0, 2 and 4 throw, leaving three that finish and three logged errors.
      if (i % 2 == 0) throw std::runtime_error("broken answer");
      ++done;
    });
  }
  wg.wait();
  pool.join();
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(log.withMessage("Error in lookup task").size(), 3u);
}

TEST(WaitGroup, WaitUntilTellsADeadlineFromTheEnd) {
  WaitGroup wg;
  wg.add(1);
  EXPECT_FALSE(wg.waitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  std::thread t([&] { wg.done(); });
  EXPECT_TRUE(wg.waitUntil(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  t.join();
}

}  // namespace
}  // namespace corvel::scan
