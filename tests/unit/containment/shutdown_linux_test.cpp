#include <gtest/gtest.h>

#include "support/fake_tool_linux.h"
#include "containment/shutdown.h"

namespace corvel::containment {
namespace {

TEST(Shutdown, RunsThePowerOffAndReturnsItsOutcome) {
  testing::FakeTool tool("shutdown");
  tool.answer(0, "");
  TextOutcome out = shutdown();
  EXPECT_FALSE(out.failed());
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(tool.lastArgs(), (std::vector<std::string>{"-P", "now"}));

  tool.answer(1, "Failed to power off system: Access denied\n");
  out = shutdown();
  EXPECT_TRUE(out.failed());
  EXPECT_EQ(out.text, "Failed to power off system: Access denied\n");
}

}  // namespace
}  // namespace corvel::containment
