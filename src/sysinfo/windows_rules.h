// The decisions of the Windows collectors, apart from the platform calls: the chassis table,
// WMI values and the CIM datetime form, the version text, the account flags, the firmware
// probes and the choice of interactive logon sessions. Pure functions on plain values, so
// both builds test them; the Windows units feed them what the platform returned.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/timestamp.h"
#include "sysinfo/system_info.h"
#include "sysinfo/system_stats.h"

namespace corvel::sysinfo {

// ---- chassis -----------------------------------------------------------------------------

// SMBIOS chassis type code -> text: 0 and 2 "unknown", 1 "other", 3 "desktop" ... 24
// "sealed-case pc"; negative codes and codes from 25 on "other".
std::string lookupChassisType(int64_t code);

// One row of the enclosure query: the WMI property "ChassisTypes".
struct Win32_SystemEnclosure {
  std::vector<int64_t> ChassisTypes;
};

// The first code of the first row; 0 when there is no row or the first row has no codes.
int64_t chassisTypeCode(const std::vector<Win32_SystemEnclosure>& rows);

// ---- WMI values --------------------------------------------------------------------------

// A WMI property value as read from its VARIANT.
struct WmiValue {
  enum class Kind { kNull, kText, kInteger, kIntegerList, kOther };
  Kind kind = Kind::kNull;
  std::string text;               // kText (UTF-8)
  int64_t integer = 0;            // kInteger
  std::vector<int64_t> integers;  // kIntegerList
};

// The text of a text value; empty for any other kind.
std::string wmiText(const WmiValue& v);

// The enclosure row of a "ChassisTypes" value: a list of integers, or null for no codes.
// Any other kind fails: "Win32_SystemEnclosure.ChassisTypes: not a list of integers".
Result<Win32_SystemEnclosure> enclosureFromValue(const WmiValue& chassisTypes);

// A CIM datetime ("20190514000000.000000+000") as a UTC time. The part before the zone
// offset (the first "+", or a "-" after the date and time digits) must be yyyyMMddHHmmss,
// optionally followed by a point and one to six fraction digits; the offset itself is ignored.
// Fails with `parsing CIM datetime "<text>": <reason>`.
Result<Timestamp> parseCimDateTime(std::string_view text);

// The BIOS release date of a "ReleaseDate" value: null gives the zero time, a text is parsed
// by parseCimDateTime, any other kind fails ("Win32_BIOS.ReleaseDate: not a text").
Result<Timestamp> biosReleaseDate(const WmiValue& releaseDate);

// ---- edition -----------------------------------------------------------------------------

// The values of the CurrentVersion key; a missing value is "" or 0.
struct CurrentVersionValues {
  std::string productName;
  std::string displayVersion;
  std::string productId;
  std::string registeredOwner;
  std::string registeredOrganization;
  std::string currentBuildNumber;
  uint64_t currentMajorVersionNumber = 0;
  uint64_t currentMinorVersionNumber = 0;
  uint64_t ubr = 0;
  uint64_t installDate = 0;  // seconds since 1970 UTC
};

// "major.minor.build.revision", the build number as stored: "10.0.19045.3570".
std::string formatWindowsVersion(uint64_t major, uint64_t minor, std::string_view build, uint64_t revision);

EditionInfo editionFromCurrentVersion(const CurrentVersionValues& v);

// ---- firmware ----------------------------------------------------------------------------

inline constexpr uint32_t kErrorInvalidFunction = 1;  // ERROR_INVALID_FUNCTION

// The probe of the empty firmware variable: "Legacy" when it failed with
// ERROR_INVALID_FUNCTION, "UEFI" for any other outcome.
std::string firmwareMode(bool probeFailed, uint32_t error);

// The read of the "SecureBoot" variable into one byte: on when the read did not fail with
// ERROR_INVALID_FUNCTION and the byte is non-zero.
bool secureBootEnabled(bool readFailed, uint32_t error, uint8_t value);

// ---- local accounts ----------------------------------------------------------------------

inline constexpr uint32_t kUfAccountDisable = 0x2;
inline constexpr uint32_t kUfLockout = 0x10;
inline constexpr uint32_t kUfPasswdCantChange = 0x40;
inline constexpr uint32_t kUfDontExpirePasswd = 0x10000;
inline constexpr uint32_t kUserPrivAdmin = 2;

// One level-2 entry of the local account enumeration.
struct NetUserEntry {
  std::string name;
  std::string fullName;
  uint32_t flags = 0;
  uint32_t privilege = 0;
};

UserInfo userFromNetUser(const NetUserEntry& e);

// The enabled accounts, in the order given; no other property is considered.
std::vector<UserInfo> humanUsersFromNetUsers(const std::vector<NetUserEntry>& entries);

// ---- logon sessions ----------------------------------------------------------------------

inline constexpr uint32_t kLogonInteractive = 2;
inline constexpr uint32_t kLogonRemoteInteractive = 10;
inline constexpr uint32_t kLogonCachedInteractive = 11;

// "INTERACTIVE_LOGON", "REMOTE_INTERACTIVE_LOGON", "CACHED_INTERACTIVE_LOGON", else "UNKNOWN".
std::string logonTypeText(uint32_t logonType);

// A Windows file time (100 ns since 1601-01-01 UTC) as a UTC timestamp.
Timestamp timestampFromFileTime(int64_t ticks);

// One logon session's data as LSA reports it (texts in UTF-8, not case-folded).
struct LogonSessionData {
  uint64_t logonId = 0;  // the session's LUID
  uint32_t logonType = 0;
  std::string userName;
  std::string logonDomain;
  std::string dnsDomainName;
  int64_t logonTime = 0;  // file time
  bool hasSid = false;
};

// Logon session LUID -> whether the process found for that session runs as an administrator.
// Only sessions with a running process have an entry.
using SessionProcesses = std::map<uint64_t, bool>;

// The interactive sessions to list, in the order given: logon types 2, 10 and 11 only;
// the "WINDOW MANAGER" and "FONT DRIVER HOST" domains and sessions without a SID skipped;
// one session per domain\user (the first one that has a running process). Username in lower
// case, Domain in upper case (ASCII), IsLocal when the domain equals the upper-case host
// name (the caller upper-cases the domains and the host name with one mapping; ASCII
// letters left in either are upper-cased here), IsAdmin from the session's process, StartTime the logon time in the local zone,
// DNSDomainName unchanged. Account-level administrator look-ups come on top of this.
std::vector<UserSession> selectUserSessions(const std::vector<LogonSessionData>& sessions,
                                            const SessionProcesses& processes, std::string_view hostname);

// ASCII case mapping of the texts above.
std::string toUpperAscii(std::string_view s);

}  // namespace corvel::sysinfo
