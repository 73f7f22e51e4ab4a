#include "base/fs/flush_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

namespace corvel {
namespace {

// Every caller is answered by a flush that began after its call; flushes never overlap;
// callers that arrive while a flush runs share the next one.
TEST(FlushGroup, CallersArrivingDuringAFlushShareTheNext) {
  FlushGroup group;
  constexpr int kCallers = 16;
  std::atomic<uint64_t> changes{0};   // what the callers changed before calling
  std::atomic<uint64_t> durable{0};   // how many changes the flushes so far took along
  std::atomic<int> inFlight{0}, flushes{0}, arrived{0};
  std::atomic<bool> overlapped{false};
  auto flush = [&]() -> Status {
    if (inFlight.fetch_add(1) != 0) overlapped = true;
    const uint64_t covers = changes.load();
    if (flushes.fetch_add(1) == 0) {
      // The first flush runs until every other caller is on its way in.
      while (arrived.load() < kCallers - 1) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    uint64_t seen = durable.load();
    while (seen < covers && !durable.compare_exchange_weak(seen, covers)) {
    }
    inFlight.fetch_sub(1);
    return ok();
  };
  std::vector<uint64_t> mine(kCallers), covered(kCallers);
  std::vector<std::thread> threads;
  mine[0] = ++changes;
  std::thread first([&] {
    ASSERT_TRUE(group.flushed(flush));
    covered[0] = durable.load();
  });
  while (flushes.load() == 0) std::this_thread::yield();
  for (int i = 1; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      mine[i] = ++changes;
      ++arrived;
      ASSERT_TRUE(group.flushed(flush));
      covered[i] = durable.load();
    });
  }
  first.join();
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  for (int i = 0; i < kCallers; ++i) EXPECT_GE(covered[i], mine[i]) << "caller " << i;
  // One flush for the first caller and one (rarely two, on a machine too loaded to let
  // every waiter in within the first flush) for all the others.
  EXPECT_LE(flushes.load(), 3);
}

// A failed or throwing flush fails every caller it covered; the next call flushes again.
TEST(FlushGroup, AFailureGoesToTheCallersItCoveredOnly) {
  FlushGroup group;
  int calls = 0;
  Status s = group.flushed([&]() -> Status {
    ++calls;
    return fail("disk gone");
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "disk gone");
  Status thrown = group.flushed([&]() -> Status {
    ++calls;
    throw std::bad_alloc();
  });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message(), "flush: std::bad_alloc");
  EXPECT_TRUE(group.flushed([&]() -> Status {
    ++calls;
    return ok();
  }));
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace corvel
