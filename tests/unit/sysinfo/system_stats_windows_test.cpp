#include <gtest/gtest.h>

#include "base/win/windows_include.h"
#include "sysinfo/system_stats.h"
#include "sysinfo/win_support_windows.h"
#include "sysinfo/windows_rules.h"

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

// A host name with non-ASCII letters: its local sessions' domain (upper-cased by the
// system's mapping) must still equal the host name upper-cased for the comparison.
TEST(SysinfoWindows, ALocalSessionOfAHostWithNonAsciiLettersIsLocal) {
  LogonSessionData s;
  s.hasSid = true;
  s.logonId = 1;
  s.logonType = 2;
  s.userName = "j\xc3\xbcrgen";
  s.logonDomain = upperCase(L"b\u00fcro-pc");
  const auto out = selectUserSessions({s}, {{1, false}}, upperCase(L"B\u00fcro-PC"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Domain, "B\xc3\x9cRO-PC");
  EXPECT_TRUE(out[0].IsLocal);
}

}  // namespace
}  // namespace corvel::sysinfo
