// Until the containment operations are built, they answer with a failure, never success.
#include "containment/firewall_rule.h"
#include "containment/isolate.h"
#include "containment/shutdown.h"

namespace corvel {

namespace {
// Every operation below answers with empty text and this error, so callers see a failure, never
// success.
TextOutcome notAvailable() { return {"", Error("operation not available in this build")}; }
}  // namespace

TextOutcome executeCLICommand(const PreparedCommand&) { return notAvailable(); }
// The builders return an empty command, except the add-rule builder, which fails with its own
// shorter message.
PreparedCommand newShutdownCmd() { return {}; }
TextOutcome shutdown() { return notAvailable(); }
Result<PreparedCommand> newAddFirewallRuleCmd(const FirewallRuleParams&) { return fail("not available"); }
TextOutcome addFirewallRule(const FirewallRuleParams&) { return notAvailable(); }
PreparedCommand newDeleteFirewallRuleCmd(const FirewallRuleParams&) { return {}; }
TextOutcome deleteFirewallRule(const FirewallRuleParams&) { return notAvailable(); }
TextOutcome isolate(const std::vector<std::string>&, const std::string&) { return notAvailable(); }
TextOutcome releaseFromIsolation() { return notAvailable(); }

}  // namespace corvel
