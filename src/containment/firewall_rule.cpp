/*
 * Builds PowerShell commands that add or remove one firewall rule from the decoded parameters and
 * runs them with executeCLICommand. The upper-case action and direction values are mapped to the
 * cmdlet's values, and an unknown value fails before anything runs. Every value goes in as a
 * single-quoted string, and protocol, address and port are added only when set. A rule that
 * already exists counts as added, and deletion names the rule only.
 */
#include "containment/firewall_rule.h"

#include <optional>
#include <string_view>

#include "base/format.h"
#include "containment/powershell_quote.h"

namespace corvel::containment {

namespace {

constexpr std::string_view kRuleDisplayName = "Halvistra";
constexpr std::string_view kAddCommandCode = "ADD_FIREWALL_RULE";
// PowerShell's report when a rule of the same name exists already (ERROR_ALREADY_EXISTS).
constexpr std::string_view kRuleExists = "Windows System Error 183";

// Matching is exact and case-sensitive, so "allow" is rejected.
std::optional<std::string_view> mapAction(std::string_view v) {
  if (v == "ALLOW") return "Allow";
  if (v == "BLOCK") return "Block";
  return std::nullopt;
}

std::optional<std::string_view> mapDirection(std::string_view v) {
  if (v == "INBOUND") return "Inbound";
  if (v == "OUTBOUND") return "Outbound";
  return std::nullopt;
}

// Appends an option and its value, the value as one single-quoted PowerShell string.
void addOption(PreparedCommand& cmd, std::string_view option, std::string_view value) {
  cmd.args.emplace_back(option);
  cmd.args.push_back(containment::quotePowerShell(value));
}

}  // namespace

Result<PreparedCommand> newAddFirewallRuleCmd(const FirewallRuleParams& p) {
  const auto action = mapAction(p.Action);
  if (!action) return fail(format("Unknown firewall rule action: %s", p.Action));
  const auto direction = mapDirection(p.Direction);
  if (!direction) return fail(format("Unknown firewall rule direction: %s", p.Direction));

  PreparedCommand cmd{"powershell", {"New-NetFirewallRule"}};
  addOption(cmd, "-Name", p.Name);
  addOption(cmd, "-DisplayName", kRuleDisplayName);
  addOption(cmd, "-Description", format("%s: %s", "Ternyx", kAddCommandCode));
  addOption(cmd, "-Action", *action);
  addOption(cmd, "-Direction", *direction);
  // The optional parts are passed only when set; otherwise PowerShell's own defaults apply.
  if (!p.Proto.empty()) addOption(cmd, "-Protocol", p.Proto);
  if (!p.IP.empty()) addOption(cmd, "-RemoteAddress", p.IP);
  // The port is passed as decimal text: 443 with PortIsLocal false becomes -RemotePort with the
  // value 443.
  if (p.Port != 0) addOption(cmd, p.PortIsLocal ? "-LocalPort" : "-RemotePort", format("%d", p.Port));
  return cmd;
}

TextOutcome addFirewallRule(const FirewallRuleParams& p) {
  Result<PreparedCommand> cmd = newAddFirewallRuleCmd(p);
  // When building the command fails, the error's message also becomes the text.
  if (!cmd) return TextOutcome{cmd.error().message(), cmd.error()};
  TextOutcome run = executeCLICommand(*cmd);
  // Executing the same command again finds its rule in place: that counts as done.
  if (run.failed() && run.text.find(kRuleExists) != std::string::npos) run.err.reset();
  return run;
}

PreparedCommand newDeleteFirewallRuleCmd(const FirewallRuleParams& p) {
  // Deletion uses only the rule name, and the other fields are ignored.
  PreparedCommand cmd{"powershell", {"Remove-NetFirewallRule"}};
  addOption(cmd, "-Name", p.Name);
  return cmd;
}

TextOutcome deleteFirewallRule(const FirewallRuleParams& p) { return executeCLICommand(newDeleteFirewallRuleCmd(p)); }

}  // namespace corvel::containment
