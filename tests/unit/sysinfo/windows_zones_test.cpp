#include "sysinfo/windows_zones.h"

#include <gtest/gtest.h>

namespace corvel::sysinfo {
namespace {

TEST(SysinfoZones, TableIsSortedUniqueAndComplete) {
  const auto table = windowsZoneTable();
  ASSERT_GT(table.size(), 100u);
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_FALSE(table[i].standard.empty()) << table[i].keyName;
    EXPECT_FALSE(table[i].daylight.empty()) << table[i].keyName;
    if (i > 0) {
      EXPECT_LT(table[i - 1].keyName, table[i].keyName) << "lookup needs byte order at " << i;
    }
    // Every row must be reachable through the lookup.
    auto row = lookupWindowsZone(table[i].keyName);
    ASSERT_TRUE(row.has_value()) << table[i].keyName;
    EXPECT_EQ(row->standard, table[i].standard);
  }
}

TEST(SysinfoZones, KnownZones) {
  struct Case {
    const char* key;
    const char* standard;
    const char* daylight;
  };
  const Case cases[] = {
      {"W. Europe Standard Time", "CET", "CEST"}, {"Eastern Standard Time", "EST", "EDT"},
      {"Pacific Standard Time", "PST", "PDT"},    {"GMT Standard Time", "GMT", "BST"},
      {"UTC", "UTC", "UTC"},                      {"Tokyo Standard Time", "JST", "JST"},
      {"AUS Eastern Standard Time", "AEST", "AEDT"}, {"India Standard Time", "IST", "IST"},
      {"Arab Standard Time", "+03", "+03"},
  };
  for (const auto& c : cases) {
    auto row = lookupWindowsZone(c.key);
    ASSERT_TRUE(row.has_value()) << c.key;
    EXPECT_EQ(row->standard, c.standard) << c.key;
    EXPECT_EQ(row->daylight, c.daylight) << c.key;
  }
  EXPECT_FALSE(lookupWindowsZone("Mars Standard Time").has_value());
  EXPECT_FALSE(lookupWindowsZone("w. europe standard time").has_value()) << "key names match exactly";
  EXPECT_FALSE(lookupWindowsZone("").has_value());
}

TEST(SysinfoZones, CapitalLetters) {
  EXPECT_EQ(capitalLetters("Coordinated Universal Time"), "CUT");
  EXPECT_EQ(capitalLetters("Mitteleuropäische Sommerzeit"), "MS");
  EXPECT_EQ(capitalLetters("lower case only"), "");
  EXPECT_EQ(capitalLetters(""), "");
}

TEST(SysinfoZones, ZoneInEffect) {
  struct Case {
    WindowsZoneState zone;
    TimezoneInfo want;
  };
  const Case cases[] = {
      // One hour east of UTC: 60 in winter, 120 and the daylight name in summer.
      {{"W. Europe Standard Time", "W. Europe Standard Time", "W. Europe Daylight Time", false, -60, 0, -60},
       {"CET", 60}},
      {{"W. Europe Standard Time", "W. Europe Standard Time", "W. Europe Daylight Time", true, -60, 0, -60},
       {"CEST", 120}},
      // A localised host: the key name decides, not the display names.
      {{"W. Europe Standard Time", "Mitteleuropäische Zeit", "Mitteleuropäische Sommerzeit", true, -60, 0, -60},
       {"CEST", 120}},
      // No key name: the standard name is tried as one.
      {{"", "Eastern Standard Time", "Eastern Daylight Time", false, 300, 0, -60}, {"EST", -300}},
      // Not in the table: the capitals of the name in effect.
      {{"Mars Standard Time", "Mitteleuropäische Zeit", "Mitteleuropäische Sommerzeit", true, -60, 0, -60},
       {"MS", 120}},
      {{"Mars Standard Time", "Mars Standard Time", "Mars Daylight Time", false, -60, 0, -60}, {"MST", 60}},
      // Half-hour zones and a standard bias of its own.
      {{"Newfoundland Standard Time", "", "", true, 210, 0, -60}, {"NDT", -150}},
      {{"India Standard Time", "", "", false, -330, 0, 0}, {"IST", 330}},
      {{"Odd Zone", "Odd Zone", "", false, 0, -30, 0}, {"OZ", 30}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timezoneFromWindowsZone(c.zone), c.want) << c.zone.keyName << " / " << c.zone.standardName;
  }
}

}  // namespace
}  // namespace corvel::sysinfo
