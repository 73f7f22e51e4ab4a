// Single firewall rules added and deleted through PowerShell.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json/codec.h"
#include "base/result.h"
#include "containment/cli.h"

namespace corvel::containment {

// The parameters of ADD_FIREWALL_RULE and DELETE_FIREWALL_RULE.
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

Result<PreparedCommand> newAddFirewallRuleCmd(const FirewallRuleParams& p);
// The text says how the change went; err is set when it failed.
TextOutcome addFirewallRule(const FirewallRuleParams& p);

PreparedCommand newDeleteFirewallRuleCmd(const FirewallRuleParams& p);
TextOutcome deleteFirewallRule(const FirewallRuleParams& p);

}  // namespace corvel::containment
