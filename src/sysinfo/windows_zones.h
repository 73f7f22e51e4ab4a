// Time zone abbreviations for the Windows zones.
//
// Windows names a zone by its registry key ("W. Europe Standard Time") and by localised
// standard and daylight names; it has no abbreviations. The table here gives, for each
// Windows zone, the abbreviations of the zone's representative location ("CET" and "CEST"
// for "W. Europe Standard Time"); a zone not in the table is abbreviated by the capital
// letters of its standard or daylight name. Pure functions: no platform calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sysinfo/system_info.h"

namespace corvel::sysinfo {

struct WindowsZoneAbbreviations {
  std::string_view keyName;   // "W. Europe Standard Time"
  std::string_view standard;  // "CET"
  std::string_view daylight;  // "CEST"; the standard one for a zone without daylight saving time
};

// The whole table, sorted by key name (byte order, no duplicates).
std::span<const WindowsZoneAbbreviations> windowsZoneTable();

// The table row of a Windows zone key name (exact match), or none.
std::optional<WindowsZoneAbbreviations> lookupWindowsZone(std::string_view keyName);

// The capital letters A to Z of a name, in order: "Mitteleuropäische Sommerzeit" -> "MS".
std::string capitalLetters(std::string_view name);

// The local zone as Windows reports it (GetDynamicTimeZoneInformation), in UTF-8. Biases are
// minutes west of UTC, as Windows counts them.
struct WindowsZoneState {
  std::string keyName;       // registry key name, English; may be empty
  std::string standardName;  // localised
  std::string daylightName;  // localised
  bool daylightInEffect = false;
  int32_t bias = 0;
  int32_t standardBias = 0;
  int32_t daylightBias = 0;
};

// Name: the table's daylight or standard abbreviation, looked up by key name and then by
// standard name; otherwise the capital letters of the daylight or standard name.
// UTCOffsetMinutes: minutes east of UTC in effect, -(bias + standard or daylight bias).
TimezoneInfo timezoneFromWindowsZone(const WindowsZoneState& zone);

}  // namespace corvel::sysinfo
