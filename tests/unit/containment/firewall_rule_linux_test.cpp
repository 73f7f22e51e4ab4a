// The firewall operations against a stand-in "powershell" first on PATH.
#include <gtest/gtest.h>

#include "support/fake_tool_linux.h"
#include "containment/firewall_rule.h"

namespace corvel::containment {
namespace {

// Every run in this file uses this rule: allow, inbound, local port 8080.
FirewallRuleParams allowIn() {
  FirewallRuleParams p;
  p.Name = "0b5c6a3e-2f1d-4c8b-9a7e-5d4c3b2a1f0e";
  p.Action = "ALLOW";
  p.Direction = "INBOUND";
  p.Port = 8080;
  p.PortIsLocal = true;
  return p;
}

// The fake stands first on PATH as "powershell". answer sets the exit status and standard error
// text of its next runs.
TEST(FirewallRuleRun, AddOutcomes) {
  testing::FakeTool ps("powershell");
  const std::string exists =
      "New-NetFirewallRule : Cannot create a file when that file already exists.\r\n"
      "    + FullyQualifiedErrorId : Windows System Error 183,New-NetFirewallRule\r\n";
  const struct {
    int status;
    std::string stderrText;
    bool failed;
  } cases[] = {
      {0, "", false},
      {0, "WARNING: something\r\n", false},  // a success keeps its text
      {1, exists, false},                    // the rule is in place already
      {1, "The parameter is incorrect.\r\n", true},
      {1, "", true},
  };
  // Standard error text comes back unchanged in every case, even when the existing-rule text turns
  // exit status 1 into a success.
  for (const auto& c : cases) {
    ps.answer(c.status, c.stderrText);
    const TextOutcome out = addFirewallRule(allowIn());
    EXPECT_EQ(out.text, c.stderrText);
    EXPECT_EQ(out.failed(), c.failed) << c.stderrText;
    // The fake saw exactly the arguments newAddFirewallRuleCmd builds. Its result is dereferenced
    // because building can fail.
    EXPECT_EQ(ps.lastArgs(), newAddFirewallRuleCmd(allowIn())->args);
  }
}

// Delete gives no special meaning to the existing-rule text: a non-zero status always fails.
TEST(FirewallRuleRun, DeleteReturnsTheRunUnchanged) {
  testing::FakeTool ps("powershell");
  // Even the existing-rule text counts as a failure on delete.
  ps.answer(1, "Remove-NetFirewallRule : No MSFT_NetFirewallRule objects found\r\nWindows System Error 183\r\n");
  const TextOutcome out = deleteFirewallRule(allowIn());
  EXPECT_TRUE(out.failed());
  EXPECT_EQ(out.text, "Remove-NetFirewallRule : No MSFT_NetFirewallRule objects found\r\nWindows System Error 183\r\n");
  EXPECT_EQ(ps.lastArgs(), newDeleteFirewallRuleCmd(allowIn()).args);

  ps.answer(0, "");
  EXPECT_FALSE(deleteFirewallRule(allowIn()).failed());
}

// The action mapping is case-sensitive. A lowercase action stops before any process starts, so the
// fake's run count stays 0.
TEST(FirewallRuleRun, BadActionStartsNothing) {
  testing::FakeTool ps("powershell");
  FirewallRuleParams p = allowIn();
  p.Action = "allow";
  EXPECT_TRUE(addFirewallRule(p).failed());
  EXPECT_EQ(ps.runs(), 0);
}

}  // namespace
}  // namespace corvel::containment
