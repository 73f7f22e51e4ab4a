// The parameter records of commands, decoded from a command's "params" map.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace corvel {

struct FileScanParams {
  std::vector<std::string> MIMETypes;

  static constexpr auto jsonFields() { return std::tuple{json::field("mimetypes", &FileScanParams::MIMETypes)}; }
};

struct QuarantineFileParams {
  std::string Path;  // the file to take into quarantine

  static constexpr auto jsonFields() { return std::tuple{json::field("path", &QuarantineFileParams::Path)}; }
};

struct RestoreFileFromQuarantineParams {
  std::string Name;  // the file's name in the quarantine directory

  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &RestoreFileFromQuarantineParams::Name)};
  }
};

struct DeleteFileFromQuarantineParams {
  std::string Name;  // the file's name in the quarantine directory

  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &DeleteFileFromQuarantineParams::Name)};
  }
};

struct FirewallRuleParams {
  std::string Name;       // always replaced by the executing command's ID
  std::string Action;     // "ALLOW" or "BLOCK"
  std::string Direction;  // "INBOUND" or "OUTBOUND"
  std::string IP;         // remote address; empty: none
  int64_t Port = 0;       // 0: none
  bool PortIsLocal = false;
  std::string Proto;  // passed on as it comes; empty: none

  static constexpr auto jsonFields() {
    using F = FirewallRuleParams;
    return std::tuple{json::field("name", &F::Name),           json::field("action", &F::Action),
                      json::field("direction", &F::Direction), json::field("ip", &F::IP),
                      json::field("port", &F::Port),           json::field("portIsLocal", &F::PortIsLocal),
                      json::field("proto", &F::Proto)};
  }
};

}  // namespace corvel
