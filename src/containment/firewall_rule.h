// Single firewall rules added and deleted through PowerShell.
#pragma once

#include "base/result.h"
#include "command/params.h"
#include "containment/cli.h"

namespace corvel {

Result<PreparedCommand> newAddFirewallRuleCmd(const FirewallRuleParams& p);
// The text says how the change went; err is set when it failed.
TextOutcome addFirewallRule(const FirewallRuleParams& p);

PreparedCommand newDeleteFirewallRuleCmd(const FirewallRuleParams& p);
TextOutcome deleteFirewallRule(const FirewallRuleParams& p);

}  // namespace corvel
