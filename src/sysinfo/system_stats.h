// The host statistics record: last boot and the interactive user sessions. Keys, order and
// omission rules are the wire format towards the endpoint service.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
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

}  // namespace corvel::sysinfo
