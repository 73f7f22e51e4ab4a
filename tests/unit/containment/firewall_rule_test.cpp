/*
 * Checks the argument lists built for adding and deleting a firewall rule through PowerShell. The
 * add command has a fixed head of name, display name and description. It continues with the action
 * and direction mapped from upper-case words, then optional protocol, remote address and a local
 * or remote port. Every value becomes one single-quoted literal, with quotes inside it doubled. An
 * action or direction outside the mapping yields an error, and addFirewallRule then returns that
 * error's text without starting a process.
 */
#include "containment/firewall_rule.h"

#include <gtest/gtest.h>

namespace corvel::containment {
namespace {

using Args = std::vector<std::string>;

const std::string kId = "0b5c6a3e-2f1d-4c8b-9a7e-5d4c3b2a1f0e";

// Proto and IP are left empty and Port at 0, so only the action and direction options appear
// unless a test sets more.
FirewallRuleParams rule(std::string action, std::string direction) {
  FirewallRuleParams p;
  p.Name = kId;
  p.Action = std::move(action);
  p.Direction = std::move(direction);
  return p;
}

TEST(AddFirewallRuleCmd, OptionsInOrderEachValueOneQuotedString) {
  const Args head = {
      "New-NetFirewallRule",        "-Name", "'" + kId + "'", "-DisplayName", "'Halvistra'", "-Description",
      "'Ternyx: ADD_FIREWALL_RULE'"};
  // Builds the expected command from the fixed head plus the options a case adds.
  auto with = [&](Args tail) {
    Args a = head;
    a.insert(a.end(), tail.begin(), tail.end());
    return PreparedCommand{"powershell", a};
  };

  FirewallRuleParams all = rule("BLOCK", "OUTBOUND");
  all.Proto = "TCP";
  all.IP = "10.1.2.3";
  all.Port = 443;
  // Options follow the order Action, Direction, Protocol, RemoteAddress, then the port.
  // PortIsLocal left false selects -RemotePort.
  EXPECT_EQ(newAddFirewallRuleCmd(all), with({"-Action", "'Block'", "-Direction", "'Outbound'", "-Protocol", "'TCP'",
                                              "-RemoteAddress", "'10.1.2.3'", "-RemotePort", "'443'"}));

  // Port 0 names no port, whatever PortIsLocal says; empty protocol and address are left out.
  FirewallRuleParams bare = rule("ALLOW", "INBOUND");
  bare.PortIsLocal = true;
  EXPECT_EQ(newAddFirewallRuleCmd(bare), with({"-Action", "'Allow'", "-Direction", "'Inbound'"}));

  FirewallRuleParams local = rule("ALLOW", "INBOUND");
  // Only a zero port is omitted, so -5 is still emitted as -LocalPort '-5'.
  local.Port = -5;
  local.PortIsLocal = true;
  EXPECT_EQ(newAddFirewallRuleCmd(local),
            with({"-Action", "'Allow'", "-Direction", "'Inbound'", "-LocalPort", "'-5'"}));

  // Whatever the service puts in a value stays inside its literal.
  FirewallRuleParams hostile = rule("ALLOW", "INBOUND");
  hostile.IP = "1.2.3.4'; Stop-Computer; '";
  hostile.Proto = "TCP\xE2\x80\x99 $(calc)";
  // The single quotes in the address and the three-byte sequence in the protocol are each doubled,
  // so each value stays one literal.
  EXPECT_EQ(newAddFirewallRuleCmd(hostile),
            with({"-Action", "'Allow'", "-Direction", "'Inbound'", "-Protocol", "'TCP\xE2\x80\x99\xE2\x80\x99 $(calc)'",
                  "-RemoteAddress", "'1.2.3.4''; Stop-Computer; '''"}));
}

TEST(AddFirewallRuleCmd, ActionAndDirectionOutsideTheMapping) {
  const struct {
    const char* action;
    const char* direction;
    const char* error;
  } cases[] = {
      {"allow", "INBOUND", "Unknown firewall rule action: allow"},
      {"", "INBOUND", "Unknown firewall rule action: "},
      {"DENY", "SIDEWAYS", "Unknown firewall rule action: DENY"},  // the action is tested first
      {"BLOCK", "Inbound", "Unknown firewall rule direction: Inbound"},
      {"ALLOW", "", "Unknown firewall rule direction: "},
  };
  for (const auto& c : cases) {
    // Building fails first, and the expected messages show the action is checked before the
    // direction.
    auto cmd = newAddFirewallRuleCmd(rule(c.action, c.direction));
    ASSERT_FALSE(cmd) << c.action << " " << c.direction;
    EXPECT_EQ(cmd.error().message(), c.error);
    // No process: the outcome is the error's text and the error.
    const TextOutcome out = addFirewallRule(rule(c.action, c.direction));
    EXPECT_EQ(out.text, c.error);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->message(), c.error);
  }
}

TEST(DeleteFirewallRuleCmd, RemovesByQuotedName) {
  FirewallRuleParams p = rule("", "");
  p.Name = "x' -Confirm:$false; '";
  // The name is quoted the same way as in the add command, with each single quote doubled.
  EXPECT_EQ(newDeleteFirewallRuleCmd(p),
            (PreparedCommand{"powershell", {"Remove-NetFirewallRule", "-Name", "'x'' -Confirm:$false; '''"}}));
}

}  // namespace
}  // namespace corvel::containment
