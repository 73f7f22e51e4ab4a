// The rules of the Linux collectors, apart from reading the files: os-release, the DMI
// date, the secure-boot variable, the account files (passwd, shadow, group, shells) and the
// login records. Pure functions on file contents, so both builds test them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/timestamp.h"
#include "sysinfo/system_info.h"
#include "sysinfo/system_stats.h"

namespace corvel::sysinfo {

// ---- os-release --------------------------------------------------------------------------

// KEY=value lines of an os-release file. Values may be quoted with "..." (backslash escapes
// \\ \" \$ \`) or '...'; comments, blank lines and lines without "=" are skipped; a later
// line replaces an earlier one.
std::map<std::string, std::string> parseOsRelease(std::string_view text);

// Name = PRETTY_NAME, Version = VERSION_ID, DisplayVersion = VERSION_CODENAME ("" when
// absent), ProductID = the machine id, RegisteredOwner and RegisteredOrganization empty.
EditionInfo editionFromOsRelease(const std::map<std::string, std::string>& osRelease, std::string_view machineId,
                                 const Timestamp& installTime);

// The text of a one-line system file with surrounding white space (the line end) removed.
std::string trimText(std::string_view s);

// ---- firmware ----------------------------------------------------------------------------

// A DMI bios_date "MM/DD/YYYY" (or "MM/DD/YY", read as 19YY) at midnight UTC; an empty
// text gives the zero time. Fails with `parsing BIOS date "<text>": <reason>`.
Result<Timestamp> parseDmiDate(std::string_view text);

// A DMI chassis_type as a code; an empty text gives 0.
// Fails with `parsing chassis type "<text>": not a number`.
Result<int64_t> parseChassisCode(std::string_view text);

// The SecureBoot efivar's content: a 4-byte attribute header, then the data byte. On when
// that byte is present and non-zero.
bool secureBootFromEfivar(std::string_view content);

// ---- accounts ----------------------------------------------------------------------------

struct PasswdEntry {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string gecos;
  std::string shell;
};

struct ShadowEntry {
  std::string name;
  std::string password;
  std::optional<int64_t> minDays;
  std::optional<int64_t> maxDays;
  std::optional<int64_t> expireDay;  // days since 1970
};

struct GroupEntry {
  std::string name;
  uint32_t gid = 0;
  std::vector<std::string> members;
};

// Lines with too few fields, a non-numeric id, comments and NIS "+"/"-" lines are skipped.
std::vector<PasswdEntry> parsePasswd(std::string_view text);
std::vector<ShadowEntry> parseShadow(std::string_view text);
std::vector<GroupEntry> parseGroup(std::string_view text);
// The shell paths of /etc/shells (comments and blank lines skipped).
std::vector<std::string> parseShells(std::string_view text);

// uid 0, or a member of "sudo", "wheel" or "admin": by primary group or by the member list.
// Without a passwd entry only the member lists count.
bool isAdminAccount(std::string_view name, const PasswdEntry* entry, const std::vector<GroupEntry>& groups);

// The contents of the account files; shadow is absent when it could not be read.
struct AccountFiles {
  std::string passwd;
  std::optional<std::string> shadow;
  std::string group;
  std::string shells;
};

// The human users, in passwd order: a login shell listed in /etc/shells (never one named
// "nologin" or "false"), and an account whose shadow expiry day has not been reached
// (expired when the day is set, above 0, and today >= it). FullName = GECOS up to its first
// comma; IsEnabled true; IsLocked = the shadow password starts with "!"; IsAdmin by
// isAdminAccount; PasswordNeverExpires = no maximum age, a negative one, or one of at least
// 99999 days; NoChangePassword = minimum age > maximum age (never without a maximum). Without shadow the shadow flags
// are false and no account is expired. `today` counts days since 1970.
std::vector<UserInfo> humanUsersFromAccountFiles(const AccountFiles& files, int64_t today);

// ---- login records -----------------------------------------------------------------------

// One utmp record.
struct LoginRecord {
  bool userProcess = false;  // ut_type USER_PROCESS
  int32_t pid = 0;
  std::string user;
  std::string host;  // empty for a local logon
  int64_t seconds = 0;
  int32_t micros = 0;
};

// The sessions of live user processes, one per user (the first in file order whose process
// is alive): Username in lower case, Domain the upper-case host name, IsLocal true, IsAdmin by
// `isAdmin(user)`, "REMOTE_INTERACTIVE_LOGON" with a remote host else "INTERACTIVE_LOGON"
// (an X display such as ":0" is not a remote host),
// StartTime the record's time in the local zone.
std::vector<UserSession> sessionsFromLoginRecords(const std::vector<LoginRecord>& records,
                                                  const std::function<bool(int32_t pid)>& alive,
                                                  const std::function<bool(std::string_view user)>& isAdmin,
                                                  std::string_view hostname);

}  // namespace corvel::sysinfo
