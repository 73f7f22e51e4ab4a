/*
 * Rules that turn raw Windows readings into the reported records. WMI values become texts,
 * enclosure rows, chassis names and BIOS release timestamps. Registry values become the edition
 * record, and firmware probe outcomes become the firmware mode and the Secure Boot flag.
 * NetUserEnum entries become user records, and LSA logon sessions joined with per-session process
 * data become user sessions.
 */
#include "sysinfo/windows_rules.h"

#include <array>
#include <set>

#include "base/format.h"
#include "base/text.h"

namespace corvel::sysinfo {

std::string lookupChassisType(int64_t code) {
  static constexpr std::array<const char*, 25> kTypes = {
      "unknown",               // 0, read like 2
      "other",                 // 1
      "unknown",               // 2
      "desktop",               // 3
      "low-profile desktop",   // 4
      "pizza box",             // 5
      "mini-tower",            // 6
      "tower",                 // 7
      "portable",              // 8
      "laptop",                // 9
      "notebook",              // 10
      "hand-held",             // 11
      "docking station",       // 12
      "all-in-one",            // 13
      "subnotebook",           // 14
      "space-saving",          // 15
      "lunch box",             // 16
      "main system chassis",   // 17
      "expansion chassis",     // 18
      "subchassis",            // 19
      "bus expansion chassis", // 20
      "peripheral chassis",    // 21
      "storage chassis",       // 22
      "rackmount chassis",     // 23
      "sealed-case pc",        // 24
  };
  // Codes outside 0 to 24 read as "other": 30 and -1 both give "other", while 9 gives "laptop".
  if (code < 0 || code >= static_cast<int64_t>(kTypes.size())) return "other";
  return kTypes[static_cast<size_t>(code)];
}

int64_t chassisTypeCode(const std::vector<Win32_SystemEnclosure>& rows) {
  // Only the first enclosure's first code counts. No rows or an empty list gives 0, which
  // lookupChassisType reads as "unknown".
  if (rows.empty() || rows.front().ChassisTypes.empty()) return 0;
  return rows.front().ChassisTypes.front();
}

std::string wmiText(const WmiValue& v) { return v.kind == WmiValue::Kind::kText ? v.text : std::string(); }

Result<Win32_SystemEnclosure> enclosureFromValue(const WmiValue& v) {
  Win32_SystemEnclosure row;
  // A null ChassisTypes is an enclosure with no codes, not an error.
  if (v.kind == WmiValue::Kind::kNull) return row;
  if (v.kind != WmiValue::Kind::kIntegerList) return fail("Win32_SystemEnclosure.ChassisTypes: not a list of integers");
  row.ChassisTypes = v.integers;
  return row;
}


Result<Timestamp> parseCimDateTime(std::string_view text) {
  auto bad = [&](const char* why) { return fail(format("parsing CIM datetime %q: %s", text, why)); };
  // The zone offset starts at the first "+", or at a "-" past the 14 date and time digits.
  std::string_view s = text;
  // The offset is cut off and not applied: the digits become Unix seconds as they stand.
  if (const size_t plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  if (const size_t minus = s.find('-', 14); minus != std::string_view::npos) s = s.substr(0, minus);
  int y, mo, d, h, mi, se;
  if (!parseDigits(s, 0, 4, y) || !parseDigits(s, 4, 2, mo) || !parseDigits(s, 6, 2, d) || !parseDigits(s, 8, 2, h) ||
      !parseDigits(s, 10, 2, mi) || !parseDigits(s, 12, 2, se))
    return bad("malformed date or time");
  if (mo < 1 || mo > 12) return bad("month out of range");
  if (d < 1 || d > daysInMonth(y, mo)) return bad("day out of range");
  if (h > 23) return bad("hour out of range");
  if (mi > 59) return bad("minute out of range");
  if (se > 59) return bad("second out of range");
  int32_t nanos = 0;
  // Anything past the 14 digits must be "." followed by one to six digits.
  if (s.size() > 14) {
    if (s[14] != '.') return bad("extra text after time");
    const std::string_view frac = s.substr(15);
    if (frac.empty() || frac.size() > 6) return bad("fraction must have one to six digits");
    for (const char c : frac) {
      if (c < '0' || c > '9') return bad("malformed fraction");
      nanos = nanos * 10 + (c - '0');
    }
    // Scales to nanoseconds: the fraction "123" is multiplied by 10 six more times, giving
    // 123000000.
    for (size_t k = frac.size(); k < 9; ++k) nanos *= 10;
  }
  const int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Day 1 at 01:00:00 gives 86400 + 3600 = 90000 seconds.
  return Timestamp(days * 86400 + h * 3600 + mi * 60 + se, nanos, 0);
}

Result<Timestamp> biosReleaseDate(const WmiValue& v) {
  // A missing release date still lets the profile be collected, while a non-text value fails it.
  if (v.kind == WmiValue::Kind::kNull) return Timestamp::zero();
  if (v.kind != WmiValue::Kind::kText) return fail("Win32_BIOS.ReleaseDate: not a text");
  return parseCimDateTime(v.text);
}

std::string formatWindowsVersion(uint64_t major, uint64_t minor, std::string_view build, uint64_t revision) {
  return format("%d.%d.%s.%d", major, minor, build, revision);
}

EditionInfo editionFromCurrentVersion(const CurrentVersionValues& v) {
  EditionInfo e;
  e.Name = v.productName;
  e.Version = formatWindowsVersion(v.currentMajorVersionNumber, v.currentMinorVersionNumber, v.currentBuildNumber,
                                   v.ubr);
  e.DisplayVersion = v.displayVersion;
  // A registry integer beyond the range of times is read as the largest time rather than wrapped.
  constexpr uint64_t kMaxSeconds = 253402300799ULL;  // 9999-12-31T23:59:59Z
  e.InstallationTime =
      Timestamp::fromUnix(static_cast<int64_t>(v.installDate > kMaxSeconds ? kMaxSeconds : v.installDate));
  e.ProductID = v.productId;
  e.RegisteredOwner = v.registeredOwner;
  e.RegisteredOrganization = v.registeredOrganization;
  return e;
}

std::string firmwareMode(bool probeFailed, uint32_t error) {
  // Only a failed probe with kErrorInvalidFunction means Legacy; a successful probe or any other
  // error counts as UEFI.
  return probeFailed && error == kErrorInvalidFunction ? "Legacy" : "UEFI";
}

bool secureBootEnabled(bool readFailed, uint32_t error, uint8_t value) {
  // Any other failure falls to the value check, which a zeroed value turns into false.
  if (readFailed && error == kErrorInvalidFunction) return false;
  return value != 0;
}

UserInfo userFromNetUser(const NetUserEntry& e) {
  UserInfo u;
  u.Username = e.name;
  u.FullName = e.fullName;
  // Each flag is tested as a bit, so one account can carry several at once. IsAdmin compares the
  // privilege level, not a flag.
  u.IsEnabled = (e.flags & kUfAccountDisable) == 0;
  u.IsLocked = (e.flags & kUfLockout) != 0;
  u.IsAdmin = e.privilege == kUserPrivAdmin;
  u.PasswordNeverExpires = (e.flags & kUfDontExpirePasswd) != 0;
  u.NoChangePassword = (e.flags & kUfPasswdCantChange) != 0;
  return u;
}

std::vector<UserInfo> humanUsersFromNetUsers(const std::vector<NetUserEntry>& entries) {
  std::vector<UserInfo> users;
  for (const auto& e : entries) {
    UserInfo u = userFromNetUser(e);
    if (u.IsEnabled) users.push_back(std::move(u));
  }
  return users;
}

std::string logonTypeText(uint32_t logonType) {
  switch (logonType) {
    case kLogonInteractive:
      return "INTERACTIVE_LOGON";
    case kLogonRemoteInteractive:
      return "REMOTE_INTERACTIVE_LOGON";
    case kLogonCachedInteractive:
      return "CACHED_INTERACTIVE_LOGON";
    default:
      return "UNKNOWN";
  }
}

Timestamp timestampFromFileTime(int64_t ticks) {
  constexpr int64_t kTicksPerSecond = 10'000'000;
  constexpr int64_t kEpochDiff = 11644473600LL;  // seconds from 1601 to 1970
  int64_t seconds = ticks / kTicksPerSecond;
  int64_t rest = ticks % kTicksPerSecond;
  // Floors negative tick counts: -1 tick gives -1 second plus 9999999 ticks, or 999999900
  // nanoseconds, before the epoch moves from 1601 to 1970.
  if (rest < 0) rest += kTicksPerSecond, seconds -= 1;
  return Timestamp(seconds - kEpochDiff, static_cast<int32_t>(rest * 100), 0);
}

std::string toUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::vector<UserSession> selectUserSessions(const std::vector<LogonSessionData>& sessions,
                                            const SessionProcesses& processes, std::string_view hostname) {
  std::vector<UserSession> out;
  std::set<std::string> listed;
  const std::string host = toUpperAscii(hostname);
  for (const auto& s : sessions) {
    if (!s.hasSid) continue;
    if (s.logonType != kLogonInteractive && s.logonType != kLogonRemoteInteractive &&
        s.logonType != kLogonCachedInteractive)
      continue;
    const std::string domain = toUpperAscii(s.logonDomain);
    // Sessions in these two domains are skipped by name even when they are interactive.
    if (domain == "WINDOW MANAGER" || domain == "FONT DRIVER HOST") continue;
    const std::string user = toLowerAscii(s.userName);
    const std::string key = domain + "\\" + user;
    if (listed.contains(key)) continue;
    const auto proc = processes.find(s.logonId);
    if (proc == processes.end()) continue;
    listed.insert(key);
    UserSession u;
    u.Username = user;
    u.Domain = domain;
    // Local when the domain equals the host name after the same ASCII upper-casing.
    u.IsLocal = domain == host;
    u.IsAdmin = proc->second;
    u.LogonType = logonTypeText(s.logonType);
    // The LSA logon time is read as 100 ns ticks since 1601 and shown in the local zone.
    u.StartTime = timestampFromFileTime(s.logonTime).local();
    u.DNSDomainName = s.dnsDomainName;
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace corvel::sysinfo
