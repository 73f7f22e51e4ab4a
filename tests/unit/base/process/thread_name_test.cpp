#include "base/process/thread_name.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace corvel {
namespace {

TEST(ThreadName, ANamedThreadReadsItsOwnNameBack) {
  std::string seen;
  std::thread t([&] {
    setCurrentThreadName("corvel-test");
    seen = currentThreadName();
  });
  t.join();
  // Set on the thread itself, it never renames the thread that started it.
  EXPECT_EQ(seen, "corvel-test");
  EXPECT_NE(currentThreadName(), "corvel-test");
}

}  // namespace
}  // namespace corvel
