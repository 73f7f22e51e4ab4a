// The host statistics record: last boot and the interactive user sessions. Keys, order and
// omission rules are the wire format towards the endpoint service.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/codec.h"
#include "base/result.h"
#include "base/timestamp.h"

namespace corvel::sysinfo {

struct UserSession {
  std::string Username;  // lower case
  std::string Domain;    // upper case; the computer name for a local account
  bool IsLocal = false;
  bool IsAdmin = false;
  std::string LogonType;  // "INTERACTIVE_LOGON", "REMOTE_INTERACTIVE_LOGON", ...
  std::optional<Timestamp> StartTime;  // local zone, 100 ns resolution
  std::string DNSDomainName;

  bool operator==(const UserSession&) const = default;
  static constexpr auto jsonFields() {
    using U = UserSession;
    return std::tuple{json::field("username", &U::Username),
                      json::field("domain", &U::Domain),
                      json::field("isLocal", &U::IsLocal),
                      json::field("isAdmin", &U::IsAdmin),
                      json::field("logonType", &U::LogonType),
                      json::field("startTime", &U::StartTime),
                      json::field("dnsDomainName", &U::DNSDomainName, json::kOmitEmpty)};
  }
};

struct SystemStats {
  std::optional<Timestamp> BootTime;  // whole seconds, UTC
  // Absent in the empty record (written null); a collected record writes [] when empty.
  std::optional<std::vector<UserSession>> UserSessions;

  bool operator==(const SystemStats&) const = default;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("bootTime", &SystemStats::BootTime, json::kOmitEmpty),
                      json::field("userSessions", &SystemStats::UserSessions)};
  }
};

// ---- collection ----------------------------------------------------------------------------
//
// GetSystemStats collects the boot time and the interactive user sessions; an error of either
// step ends it with that error (naming the platform call), and no record is returned.
Result<SystemStats> GetSystemStats();

// The time of the last boot in whole seconds, UTC: computed on the first successful call in
// the process (now minus the uptime, each truncated to whole seconds) and the same value from
// then on, so that adjusting the wall clock does not move it. Safe to call from any thread.
Result<Timestamp> getBootTime();

// Now minus the uptime, in whole seconds since 1970, computed afresh (GetTickCount64 on
// Windows, CLOCK_BOOTTIME on Linux). getBootTime keeps its first result.
Result<int64_t> computeBootTime();

// The interactive user sessions, one per user, in the platform's order; an empty list when
// nobody is logged on.
// Windows: every process's logon session and administrator flag (SeDebugPrivilege, process
// snapshot, tokens), the LSA logon sessions of types 2, 10 and 11 that have a running process
// (selectUserSessions), and the account's privilege level (NetUserGetInfo locally, or at a
// domain controller of the session's DNS domain; none is asked without a DNS domain). Fails
// when the privilege cannot be enabled, the snapshot cannot be read, the session list cannot
// be had (LsaEnumerateLogonSessions) or the host name cannot; a single process, session or
// account look-up that fails only leaves that part out.
// Linux: utmp USER_PROCESS records with a live process (sessionsFromLoginRecords); no utmp
// file means no sessions.
Result<std::vector<UserSession>> getUserSessions();

}  // namespace corvel::sysinfo
