#include <gtest/gtest.h>

#include "base/win/windows_include.h"
#include "sysinfo/system_stats.h"

namespace corvel::sysinfo {
namespace {

TEST(SysinfoWindows, Statistics) {
  auto stats = GetSystemStats();
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  ASSERT_TRUE(stats->BootTime.has_value());
  EXPECT_TRUE(stats->BootTime->before(Timestamp::now()));
  ASSERT_TRUE(stats->UserSessions.has_value());
  for (const auto& s : *stats->UserSessions) {
    EXPECT_FALSE(s.Username.empty());
    EXPECT_TRUE(s.StartTime.has_value());
  }
}

}  // namespace
}  // namespace corvel::sysinfo
