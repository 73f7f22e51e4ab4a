#include "sysinfo/windows_zones.h"

#include <algorithm>
#include <array>

namespace corvel::sysinfo {

namespace {

// Windows zone key name -> abbreviations of the zone's representative location (the
// "001" territory of the Windows-to-location mapping), as that location uses them today.
// Where the location has no letters of its own the abbreviation is its offset ("+03").
// Sorted by key name in byte order; the lookup relies on it.
constexpr std::array kZones = std::to_array<WindowsZoneAbbreviations>({
  {"AUS Central Standard Time", "ACST", "ACST"},  // Australia/Darwin
  {"AUS Eastern Standard Time", "AEST", "AEDT"},  // Australia/Sydney
  {"Afghanistan Standard Time", "+0430", "+0430"},  // Asia/Kabul
  {"Alaskan Standard Time", "AKST", "AKDT"},  // America/Anchorage
  {"Aleutian Standard Time", "HST", "HDT"},  // America/Adak
  {"Altai Standard Time", "+07", "+07"},  // Asia/Barnaul
  {"Arab Standard Time", "+03", "+03"},  // Asia/Riyadh
  {"Arabian Standard Time", "+04", "+04"},  // Asia/Dubai
  {"Arabic Standard Time", "+03", "+03"},  // Asia/Baghdad
  {"Argentina Standard Time", "-03", "-03"},  // America/Buenos_Aires
  {"Astrakhan Standard Time", "+04", "+04"},  // Europe/Astrakhan
  {"Atlantic Standard Time", "AST", "ADT"},  // America/Halifax
  {"Aus Central W. Standard Time", "+0845", "+0845"},  // Australia/Eucla
  {"Azerbaijan Standard Time", "+04", "+04"},  // Asia/Baku
  {"Azores Standard Time", "-01", "+00"},  // Atlantic/Azores
  {"Bahia Standard Time", "-03", "-03"},  // America/Bahia
  {"Bangladesh Standard Time", "+06", "+06"},  // Asia/Dhaka
  {"Belarus Standard Time", "+03", "+03"},  // Europe/Minsk
  {"Bougainville Standard Time", "+11", "+11"},  // Pacific/Bougainville
  {"Canada Central Standard Time", "CST", "CST"},  // America/Regina
  {"Cape Verde Standard Time", "-01", "-01"},  // Atlantic/Cape_Verde
  {"Caucasus Standard Time", "+04", "+04"},  // Asia/Yerevan
  {"Cen. Australia Standard Time", "ACST", "ACDT"},  // Australia/Adelaide
  {"Central America Standard Time", "CST", "CST"},  // America/Guatemala
  {"Central Asia Standard Time", "+06", "+06"},  // Asia/Almaty
  {"Central Brazilian Standard Time", "-04", "-04"},  // America/Cuiaba
  {"Central Europe Standard Time", "CET", "CEST"},  // Europe/Budapest
  {"Central European Standard Time", "CET", "CEST"},  // Europe/Warsaw
  {"Central Pacific Standard Time", "+11", "+11"},  // Pacific/Guadalcanal
  {"Central Standard Time", "CST", "CDT"},  // America/Chicago
  {"Central Standard Time (Mexico)", "CST", "CST"},  // America/Mexico_City
  {"Chatham Islands Standard Time", "+1245", "+1345"},  // Pacific/Chatham
  {"China Standard Time", "CST", "CST"},  // Asia/Shanghai
  {"Cuba Standard Time", "CST", "CDT"},  // America/Havana
  {"Dateline Standard Time", "-12", "-12"},  // Etc/GMT+12
  {"E. Africa Standard Time", "EAT", "EAT"},  // Africa/Nairobi
  {"E. Australia Standard Time", "AEST", "AEST"},  // Australia/Brisbane
  {"E. Europe Standard Time", "EET", "EEST"},  // Europe/Chisinau
  {"E. South America Standard Time", "-03", "-03"},  // America/Sao_Paulo
  {"Easter Island Standard Time", "-06", "-05"},  // Pacific/Easter
  {"Eastern Standard Time", "EST", "EDT"},  // America/New_York
  {"Eastern Standard Time (Mexico)", "EST", "EST"},  // America/Cancun
  {"Egypt Standard Time", "EET", "EEST"},  // Africa/Cairo
  {"Ekaterinburg Standard Time", "+05", "+05"},  // Asia/Yekaterinburg
  {"FLE Standard Time", "EET", "EEST"},  // Europe/Kiev
  {"Fiji Standard Time", "+12", "+12"},  // Pacific/Fiji
  {"GMT Standard Time", "GMT", "BST"},  // Europe/London
  {"GTB Standard Time", "EET", "EEST"},  // Europe/Bucharest
  {"Georgian Standard Time", "+04", "+04"},  // Asia/Tbilisi
  {"Greenland Standard Time", "-02", "-01"},  // America/Godthab
  {"Greenwich Standard Time", "GMT", "GMT"},  // Atlantic/Reykjavik
  {"Haiti Standard Time", "EST", "EDT"},  // America/Port-au-Prince
  {"Hawaiian Standard Time", "HST", "HST"},  // Pacific/Honolulu
  {"India Standard Time", "IST", "IST"},  // Asia/Calcutta
  {"Iran Standard Time", "+0330", "+0330"},  // Asia/Tehran
  {"Israel Standard Time", "IST", "IDT"},  // Asia/Jerusalem
  {"Jordan Standard Time", "+03", "+03"},  // Asia/Amman
  {"Kaliningrad Standard Time", "EET", "EET"},  // Europe/Kaliningrad
  {"Korea Standard Time", "KST", "KST"},  // Asia/Seoul
  {"Libya Standard Time", "EET", "EET"},  // Africa/Tripoli
  {"Line Islands Standard Time", "+14", "+14"},  // Pacific/Kiritimati
  {"Lord Howe Standard Time", "+1030", "+11"},  // Australia/Lord_Howe
  {"Magadan Standard Time", "+11", "+11"},  // Asia/Magadan
  {"Magallanes Standard Time", "-03", "-03"},  // America/Punta_Arenas
  {"Marquesas Standard Time", "-0930", "-0930"},  // Pacific/Marquesas
  {"Mauritius Standard Time", "+04", "+04"},  // Indian/Mauritius
  {"Middle East Standard Time", "EET", "EEST"},  // Asia/Beirut
  {"Montevideo Standard Time", "-03", "-03"},  // America/Montevideo
  {"Morocco Standard Time", "+01", "+00"},  // Africa/Casablanca
  {"Mountain Standard Time", "MST", "MDT"},  // America/Denver
  {"Mountain Standard Time (Mexico)", "CST", "CST"},  // America/Chihuahua
  {"Myanmar Standard Time", "+0630", "+0630"},  // Asia/Rangoon
  {"N. Central Asia Standard Time", "+07", "+07"},  // Asia/Novosibirsk
  {"Namibia Standard Time", "CAT", "CAT"},  // Africa/Windhoek
  {"Nepal Standard Time", "+0545", "+0545"},  // Asia/Katmandu
  {"New Zealand Standard Time", "NZST", "NZDT"},  // Pacific/Auckland
  {"Newfoundland Standard Time", "NST", "NDT"},  // America/St_Johns
  {"Norfolk Standard Time", "+11", "+12"},  // Pacific/Norfolk
  {"North Asia East Standard Time", "+08", "+08"},  // Asia/Irkutsk
  {"North Asia Standard Time", "+07", "+07"},  // Asia/Krasnoyarsk
  {"North Korea Standard Time", "KST", "KST"},  // Asia/Pyongyang
  {"Omsk Standard Time", "+06", "+06"},  // Asia/Omsk
  {"Pacific SA Standard Time", "-04", "-03"},  // America/Santiago
  {"Pacific Standard Time", "PST", "PDT"},  // America/Los_Angeles
  {"Pacific Standard Time (Mexico)", "PST", "PDT"},  // America/Tijuana
  {"Pakistan Standard Time", "PKT", "PKT"},  // Asia/Karachi
  {"Paraguay Standard Time", "-04", "-03"},  // America/Asuncion
  {"Qyzylorda Standard Time", "+05", "+05"},  // Asia/Qyzylorda
  {"Romance Standard Time", "CET", "CEST"},  // Europe/Paris
  {"Russia Time Zone 10", "+11", "+11"},  // Asia/Srednekolymsk
  {"Russia Time Zone 11", "+12", "+12"},  // Asia/Kamchatka
  {"Russia Time Zone 3", "+04", "+04"},  // Europe/Samara
  {"Russian Standard Time", "MSK", "MSK"},  // Europe/Moscow
  {"SA Eastern Standard Time", "-03", "-03"},  // America/Cayenne
  {"SA Pacific Standard Time", "-05", "-05"},  // America/Bogota
  {"SA Western Standard Time", "-04", "-04"},  // America/La_Paz
  {"SE Asia Standard Time", "+07", "+07"},  // Asia/Bangkok
  {"Saint Pierre Standard Time", "-03", "-02"},  // America/Miquelon
  {"Sakhalin Standard Time", "+11", "+11"},  // Asia/Sakhalin
  {"Samoa Standard Time", "+13", "+13"},  // Pacific/Apia
  {"Sao Tome Standard Time", "GMT", "GMT"},  // Africa/Sao_Tome
  {"Saratov Standard Time", "+04", "+04"},  // Europe/Saratov
  {"Singapore Standard Time", "+08", "+08"},  // Asia/Singapore
  {"South Africa Standard Time", "SAST", "SAST"},  // Africa/Johannesburg
  {"South Sudan Standard Time", "CAT", "CAT"},  // Africa/Juba
  {"Sri Lanka Standard Time", "+0530", "+0530"},  // Asia/Colombo
  {"Sudan Standard Time", "CAT", "CAT"},  // Africa/Khartoum
  {"Syria Standard Time", "+03", "+03"},  // Asia/Damascus
  {"Taipei Standard Time", "CST", "CST"},  // Asia/Taipei
  {"Tasmania Standard Time", "AEST", "AEDT"},  // Australia/Hobart
  {"Tocantins Standard Time", "-03", "-03"},  // America/Araguaina
  {"Tokyo Standard Time", "JST", "JST"},  // Asia/Tokyo
  {"Tomsk Standard Time", "+07", "+07"},  // Asia/Tomsk
  {"Tonga Standard Time", "+13", "+13"},  // Pacific/Tongatapu
  {"Transbaikal Standard Time", "+09", "+09"},  // Asia/Chita
  {"Turkey Standard Time", "+03", "+03"},  // Europe/Istanbul
  {"Turks And Caicos Standard Time", "EST", "EDT"},  // America/Grand_Turk
  {"US Eastern Standard Time", "EST", "EDT"},  // America/Indianapolis
  {"US Mountain Standard Time", "MST", "MST"},  // America/Phoenix
  {"UTC", "UTC", "UTC"},  // Etc/UTC
  {"UTC+12", "+12", "+12"},  // Etc/GMT-12
  {"UTC+13", "+13", "+13"},  // Etc/GMT-13
  {"UTC-02", "-02", "-02"},  // Etc/GMT+2
  {"UTC-08", "-08", "-08"},  // Etc/GMT+8
  {"UTC-09", "-09", "-09"},  // Etc/GMT+9
  {"UTC-11", "-11", "-11"},  // Etc/GMT+11
  {"Ulaanbaatar Standard Time", "+08", "+08"},  // Asia/Ulaanbaatar
  {"Venezuela Standard Time", "-04", "-04"},  // America/Caracas
  {"Vladivostok Standard Time", "+10", "+10"},  // Asia/Vladivostok
  {"Volgograd Standard Time", "MSK", "MSK"},  // Europe/Volgograd
  {"W. Australia Standard Time", "AWST", "AWST"},  // Australia/Perth
  {"W. Central Africa Standard Time", "WAT", "WAT"},  // Africa/Lagos
  {"W. Europe Standard Time", "CET", "CEST"},  // Europe/Berlin
  {"W. Mongolia Standard Time", "+07", "+07"},  // Asia/Hovd
  {"West Asia Standard Time", "+05", "+05"},  // Asia/Tashkent
  {"West Bank Standard Time", "EET", "EEST"},  // Asia/Hebron
  {"West Pacific Standard Time", "+10", "+10"},  // Pacific/Port_Moresby
  {"Yakutsk Standard Time", "+09", "+09"},  // Asia/Yakutsk
  {"Yukon Standard Time", "MST", "MST"},  // America/Whitehorse
});

}  // namespace

std::span<const WindowsZoneAbbreviations> windowsZoneTable() { return kZones; }

std::optional<WindowsZoneAbbreviations> lookupWindowsZone(std::string_view keyName) {
  const auto it = std::lower_bound(kZones.begin(), kZones.end(), keyName,
                                   [](const WindowsZoneAbbreviations& z, std::string_view k) { return z.keyName < k; });
  if (it == kZones.end() || it->keyName != keyName) return std::nullopt;
  return *it;
}

std::string capitalLetters(std::string_view name) {
  std::string out;
  for (const char c : name)
    if (c >= 'A' && c <= 'Z') out += c;
  return out;
}

TimezoneInfo timezoneFromWindowsZone(const WindowsZoneState& zone) {
  TimezoneInfo tz;
  const bool dst = zone.daylightInEffect;
  auto row = zone.keyName.empty() ? std::nullopt : lookupWindowsZone(zone.keyName);
  if (!row && !zone.standardName.empty()) row = lookupWindowsZone(zone.standardName);
  if (row)
    tz.Name = std::string(dst ? row->daylight : row->standard);
  else
    tz.Name = capitalLetters(dst ? zone.daylightName : zone.standardName);
  const int64_t westMinutes = int64_t{zone.bias} + (dst ? zone.daylightBias : zone.standardBias);
  tz.UTCOffsetMinutes = -westMinutes;
  return tz;
}

}  // namespace corvel::sysinfo
