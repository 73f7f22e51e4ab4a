#include "app/operations.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace corvel {
namespace {

Command decodeCommand(const std::string& text) {
  Command c;
  auto s = json::decode(text, c);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return c;
}

TEST(AgentOperations, TheFileScanIsNotAvailableYet) {
  Command cmd = decodeCommand(R"({"code":"SCAN_FILES","params":{}})");
  Execute(cmd, agentOperations());
  EXPECT_EQ(cmd.Status, "FAILURE");
  EXPECT_EQ(cmd.Message, "scanFiles is not available in this build");
  EXPECT_FALSE(cmd.Details.has_value());
}

TEST(AgentOperations, EveryOtherOperationIsWiredAndBadParamsNeverReachIt) {
  const CommandOperations& ops = agentOperations();
  EXPECT_TRUE(ops.quarantineFile && ops.restoreFileFromQuarantine && ops.deleteFileFromQuarantine);
  EXPECT_TRUE(ops.addFirewallRule && ops.deleteFirewallRule && ops.isolate && ops.releaseFromIsolation &&
              ops.shutdown);
  for (const char* code : {"SCAN_FILES", "QUARANTINE_FILE", "RESTORE_FILE_FROM_QUARANTINE", "DELETE_FILE_FROM_QUARANTINE"}) {
    Command bad = decodeCommand(std::string(R"({"code":")") + code + R"(","params":{"path":1,"name":1,"mimetypes":1}})");
    Execute(bad, agentOperations());
    EXPECT_EQ(bad.Status, "FAILURE") << code;
    EXPECT_EQ(bad.Message.rfind("Error when decoding params, err=1 error(s) decoding:", 0), 0u) << bad.Message;
    EXPECT_FALSE(bad.Details.has_value()) << code;
  }
}

}  // namespace
}  // namespace corvel
