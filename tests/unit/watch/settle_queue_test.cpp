// The files waiting to settle: coalesced, taken in the order they became due, bounded.
#include "watch/settle_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvel::watch {
namespace {

using Clock = SettleQueue::Clock;
using std::chrono::milliseconds;

std::vector<std::string> takeDue(SettleQueue& q, Clock::time_point now) {
  std::vector<std::string> out;
  q.takeDue(now, out);
  return out;
}

TEST(SettleQueue, AFileWrittenAgainIsTakenOnceAfterItsLastChange) {
  SettleQueue q(16);
  const Clock::time_point t0{};
  EXPECT_EQ(q.touch("a", t0 + milliseconds(1000)), SettleQueue::Touched::kAdded);
  EXPECT_EQ(q.touch("b", t0 + milliseconds(1100)), SettleQueue::Touched::kAdded);
  EXPECT_EQ(q.touch("a", t0 + milliseconds(1200)), SettleQueue::Touched::kMoved);  // "a" again
  EXPECT_EQ(q.touch("c", t0 + milliseconds(1300)), SettleQueue::Touched::kAdded);
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.nextDue(), t0 + milliseconds(1100));

  EXPECT_EQ(takeDue(q, t0 + milliseconds(1050)), std::vector<std::string>{});  // "a" not yet: it changed again
  EXPECT_EQ(takeDue(q, t0 + milliseconds(1200)), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(q.nextDue(), t0 + milliseconds(1300));
  EXPECT_EQ(takeDue(q, t0 + milliseconds(5000)), std::vector<std::string>{"c"});
  EXPECT_EQ(q.nextDue(), std::nullopt);
  EXPECT_EQ(q.size(), 0u);

  // A key taken is new again.
  EXPECT_EQ(q.touch("a", t0 + milliseconds(6000)), SettleQueue::Touched::kAdded);
}

TEST(SettleQueue, WhenFullANewFileIsRefusedAndAWaitingOneStillMoves) {
  SettleQueue q(2);
  const Clock::time_point t0{};
  EXPECT_EQ(q.touch("a", t0 + milliseconds(1)), SettleQueue::Touched::kAdded);
  EXPECT_EQ(q.touch("b", t0 + milliseconds(2)), SettleQueue::Touched::kAdded);
  EXPECT_EQ(q.touch("c", t0 + milliseconds(3)), SettleQueue::Touched::kFull);
  EXPECT_EQ(q.touch("a", t0 + milliseconds(4)), SettleQueue::Touched::kMoved);
  EXPECT_EQ(takeDue(q, t0 + milliseconds(10)), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(q.touch("c", t0 + milliseconds(11)), SettleQueue::Touched::kAdded);
}

// A burst of distinct files and rewrites of each, as an unpacked tree gives: every file is
// taken exactly once, in the order of its last change. (Quadratic work here would take
// minutes; the test runs in a fraction of a second.)
std::string fileName(size_t i) {
  std::string s = "f";
  s += std::to_string(i);
  return s;
}

TEST(SettleQueue, ABurstOfManyFilesIsTakenWholeInOrder) {
  constexpr size_t kFiles = 100000;
  SettleQueue q(kFiles);
  const Clock::time_point t0{};
  for (size_t i = 0; i < kFiles; ++i) q.touch(fileName(i), t0 + milliseconds(i));
  for (size_t i = 0; i < kFiles; i += 2) q.touch(fileName(i), t0 + milliseconds(kFiles + i));
  EXPECT_EQ(q.size(), kFiles);
  std::vector<std::string> out;
  for (size_t step = 0; step <= 2 * kFiles; step += 997) q.takeDue(t0 + milliseconds(step), out);
  q.takeDue(t0 + milliseconds(3 * kFiles), out);
  ASSERT_EQ(out.size(), kFiles);
  for (size_t i = 0; i < kFiles / 2; ++i) EXPECT_EQ(out[i], fileName(2 * i + 1)) << i;
  for (size_t i = 0; i < kFiles / 2; ++i) EXPECT_EQ(out[kFiles / 2 + i], fileName(2 * i)) << i;
  EXPECT_EQ(q.size(), 0u);
}

}  // namespace
}  // namespace corvel::watch
