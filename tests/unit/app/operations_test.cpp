/*
 * Runs command::Execute with the agent's operation table on commands decoded from JSON, then
 * checks the status, message and details it leaves on the command. One test runs a real file scan
 * over an empty temporary root with no endpoint service set. The other checks that every operation
 * is set, and that params of the wrong type fail at decoding for each file command.
 */
#include "app/operations.h"

#include <gtest/gtest.h>

#include <string>

#include "app/cache.h"
#include "base/fs/file.h"
#include "base/json/codec.h"
#include "support/test_util.h"

namespace corvel::app {
namespace {

// A decoding failure is a non-fatal expectation that shows the decoder's message, and the command
// is still returned, so the caller's own checks also run.
command::Command decodeCommand(const std::string& text) {
  command::Command c;
  auto s = json::decode(text, c);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return c;
}

// With no endpoint service configured the scan of an empty root runs to its end and fails
// only to post the report: the command carries that error, and the last-run time stays.
TEST(AgentOperations, TheFileScanRunsAndItsErrorBecomesTheMessage) {
  testing::TempDir dir;
  testing::ScopedEnv roots("CORVEL_SCAN_ROOTS", pathToUtf8(dir.path()));
  // Read before executing, so the last check can show that the failed scan left the cached
  // last-run time unchanged.
  const Timestamp before = withCache([](Cache& c) { return c.Routine.ScanFiles.LastRuntime; });
  command::Command cmd = decodeCommand(R"({"code":"SCAN_FILES","params":{"mimetypes":["image/png"]}})");
  command::Execute(cmd, agentOperations());
  EXPECT_EQ(cmd.Status, "FAILURE");
  EXPECT_EQ(cmd.Message.rfind("Error when making POST request to ", 0), 0u) << cmd.Message;
  EXPECT_NE(cmd.Message.find("/filescan/report"), std::string::npos) << cmd.Message;
  EXPECT_FALSE(cmd.Details.has_value());
  EXPECT_EQ(withCache([](Cache& c) { return c.Routine.ScanFiles.LastRuntime; }), before);
}

TEST(AgentOperations, EveryOperationIsWiredAndBadParamsNeverReachIt) {
  const command::CommandOperations& ops = agentOperations();
  EXPECT_TRUE(ops.scanFiles);
  EXPECT_TRUE(ops.quarantineFile && ops.restoreFileFromQuarantine && ops.deleteFileFromQuarantine);
  EXPECT_TRUE(ops.addFirewallRule && ops.deleteFirewallRule && ops.isolate && ops.releaseFromIsolation &&
              ops.shutdown);
  for (const char* code : {"SCAN_FILES", "QUARANTINE_FILE", "RESTORE_FILE_FROM_QUARANTINE", "DELETE_FILE_FROM_QUARANTINE"}) {
    // Every listed param is the number 1, a wrong type for each, so decoding fails whichever of
    // them a command reads; the expected message counts exactly one error for each code.
    command::Command bad = decodeCommand(std::string(R"({"code":")") + code + R"(","params":{"path":1,"name":1,"mimetypes":1}})");
    command::Execute(bad, agentOperations());
    EXPECT_EQ(bad.Status, "FAILURE") << code;
    EXPECT_EQ(bad.Message.rfind("Error when decoding params, err=1 error(s) decoding:", 0), 0u) << bad.Message;
    EXPECT_FALSE(bad.Details.has_value()) << code;
  }
}

}  // namespace
}  // namespace corvel::app
