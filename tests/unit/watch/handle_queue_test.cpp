// The files waiting to settle by short byte keys: coalesced, taken in the order they became
// due, bounded, and right after any mix of changes and takes (checked against a plain model).
#include "watch/handle_queue.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace corvel::watch {
namespace {

using Clock = HandleQueue::Clock;
using std::chrono::milliseconds;

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::vector<std::string> takeDue(HandleQueue& q, Clock::time_point now) {
  std::vector<std::string> out;
  while (q.nextDue() && *q.nextDue() <= now) {
    const auto k = q.frontKey();
    out.emplace_back(reinterpret_cast<const char*>(k.data()), k.size());
    q.popFront();
  }
  return out;
}

TEST(HandleQueue, AFileWrittenAgainIsTakenOnceAfterItsLastChange) {
  // Short keys held in place and keys longer than that, mixed.
  const std::string a = "a", b(HandleQueue::kInlineKey + 1, 'b'), c(HandleQueue::kMaxKey, 'c');
  HandleQueue q(16);
  const Clock::time_point t0{};
  EXPECT_EQ(q.touch(bytes(a), t0 + milliseconds(1000)), HandleQueue::Touched::kAdded);
  EXPECT_EQ(q.touch(bytes(b), t0 + milliseconds(1100)), HandleQueue::Touched::kAdded);
  EXPECT_EQ(q.touch(bytes(a), t0 + milliseconds(1200)), HandleQueue::Touched::kMoved);
  EXPECT_EQ(q.touch(bytes(c), t0 + milliseconds(1300)), HandleQueue::Touched::kAdded);
  EXPECT_EQ(q.touch(bytes(c), t0 + milliseconds(1350)), HandleQueue::Touched::kMoved);  // the last: stays last
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.nextDue(), t0 + milliseconds(1100));

  EXPECT_EQ(takeDue(q, t0 + milliseconds(1050)), std::vector<std::string>{});
  EXPECT_EQ(takeDue(q, t0 + milliseconds(1200)), (std::vector<std::string>{b, a}));
  EXPECT_EQ(takeDue(q, t0 + milliseconds(1300)), std::vector<std::string>{});
  EXPECT_EQ(takeDue(q, t0 + milliseconds(1350)), std::vector<std::string>{c});
  EXPECT_EQ(q.nextDue(), std::nullopt);
  EXPECT_TRUE(q.frontKey().empty());
  q.popFront();  // nothing waits: nothing happens
  EXPECT_TRUE(q.empty());

  // A key taken is new again, also after the tables were given back.
  EXPECT_EQ(q.touch(bytes(a), t0 + milliseconds(6000)), HandleQueue::Touched::kAdded);
  EXPECT_EQ(takeDue(q, t0 + milliseconds(6000)), std::vector<std::string>{a});
}

TEST(HandleQueue, WhenFullANewFileIsRefusedAndAWaitingOneStillMoves) {
  HandleQueue q(2);
  const Clock::time_point t0{};
  const std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(q.touch(bytes(a), t0 + milliseconds(1)), HandleQueue::Touched::kAdded);
  EXPECT_EQ(q.touch(bytes(b), t0 + milliseconds(2)), HandleQueue::Touched::kAdded);
  EXPECT_EQ(q.touch(bytes(c), t0 + milliseconds(3)), HandleQueue::Touched::kFull);
  EXPECT_EQ(q.touch(bytes(a), t0 + milliseconds(4)), HandleQueue::Touched::kMoved);
  EXPECT_EQ(takeDue(q, t0 + milliseconds(10)), (std::vector<std::string>{b, a}));
  EXPECT_EQ(q.touch(bytes(c), t0 + milliseconds(11)), HandleQueue::Touched::kAdded);
}

TEST(HandleQueue, KeysOfNoBytesOrTooManyAreRefused) {
  HandleQueue q(8);
  EXPECT_EQ(q.touch({}, Clock::time_point{}), HandleQueue::Touched::kFull);
  EXPECT_EQ(q.touch(bytes(std::string(HandleQueue::kMaxKey + 1, 'x')), Clock::time_point{}),
            HandleQueue::Touched::kFull);
  EXPECT_TRUE(q.empty());
}

// Many keys that differ in one byte only, or only in length, with rewrites and takes
// interleaved, as a burst gives them: the queue always agrees with a plain list and map.
// Removal from the index closes gaps in place, so a fault there loses or duplicates keys
// only after a particular mix; a long random run covers those.
TEST(HandleQueue, AgreesWithAPlainModelThroughABurstOfChangesAndTakes) {
  constexpr size_t kCapacity = 3000;
  HandleQueue q(kCapacity);
  std::list<std::pair<std::string, Clock::time_point>> model;  // due order
  std::map<std::string, std::list<std::pair<std::string, Clock::time_point>>::iterator> where;
  std::mt19937 rng(20);
  const auto keyOf = [](uint32_t n) {
    std::string k(n % 3 == 0 ? 30 : 12, '\0');  // both held in place and not
    for (size_t i = 0; i < 4; ++i) k[i] = static_cast<char>(n >> (8 * i));
    return k;
  };
  Clock::time_point now{};
  for (int step = 0; step < 200000; ++step) {
    now += std::chrono::microseconds(10);
    const uint32_t n = rng() % 5000;
    if (rng() % 4 != 0) {
      const std::string k = keyOf(n);
      const auto due = now + milliseconds(1000);
      const auto got = q.touch(bytes(k), due);
      if (auto it = where.find(k); it != where.end()) {
        ASSERT_EQ(got, HandleQueue::Touched::kMoved) << step;
        model.erase(it->second);
        model.emplace_back(k, due);
        it->second = std::prev(model.end());
      } else if (model.size() >= kCapacity) {
        ASSERT_EQ(got, HandleQueue::Touched::kFull) << step;
      } else {
        ASSERT_EQ(got, HandleQueue::Touched::kAdded) << step;
        model.emplace_back(k, due);
        where[k] = std::prev(model.end());
      }
    } else {
      // Take a few of the first, due or not, as the judge would once they are due.
      for (uint32_t i = rng() % 8; i > 0 && !model.empty(); --i) {
        ASSERT_EQ(q.nextDue(), model.front().second) << step;
        const auto k = q.frontKey();
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(k.data()), k.size()), model.front().first) << step;
        q.popFront();
        where.erase(model.front().first);
        model.pop_front();
      }
    }
    ASSERT_EQ(q.size(), model.size()) << step;
  }
  std::vector<std::string> rest;
  for (const auto& [k, due] : model) rest.push_back(k);
  EXPECT_EQ(takeDue(q, now + milliseconds(2000)), rest);
  EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace corvel::watch
