#include "containment/isolate.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "embedded/isolate_ps1.h"
#include "embedded/release_ps1.h"

namespace corvel::containment {
namespace {

const std::string kId = "0b5c6a3e-2f1d-4c8b-9a7e-5d4c3b2a1f0e";

PreparedCommand psCommand(std::string text) {
  return PreparedCommand{"powershell", {"-ExecutionPolicy", "RemoteSigned", "-Command", std::move(text)}};
}

TEST(IsolateCmd, CommandText) {
  const auto script = pathFromUtf8("C:\\Data\\Firewall\\isolate.42.ps1");
  const auto dir = pathFromUtf8("C:\\Data\\Firewall");
  const std::string head = "& 'C:\\Data\\Firewall\\isolate.42.ps1' -backupDir 'C:\\Data\\Firewall' -whitelist ";
  const std::string tail = " -group " + kId + " -description 'Ternyx: ISOLATE'";
  const struct {
    std::vector<std::string> hosts;
    std::string whitelist;
  } cases[] = {
      {{"endpoint.example.com:443", "10.0.0.5:514", "api.vorpane.net:443"},
       "endpoint.example.com:443,10.0.0.5:514,api.vorpane.net:443"},
      // No log collector, a host without a port, and values PowerShell would not read as
      // one bare text are left out.
      {{"endpoint.example.com:443", "", "api.vorpane.net"}, "endpoint.example.com:443"},
      {{":443", "a.b:", "-x:1", "a;calc:1", "a b:1", "h:44 3", "h:1,2", "h:$(x)", "h_1-2.x:8"}, "h_1-2.x:8"},
      {{}, "@()"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(newIsolateCmd(script, c.hosts, kId, dir), psCommand(head + c.whitelist + tail)) << c.whitelist;
}

TEST(IsolateCmd, PathsAndOddGroupStayQuoted) {
  const auto dir = pathFromUtf8("C:\\it's here");
  const auto script = pathFromUtf8("C:\\it's here\\isolate.1.ps1");
  EXPECT_EQ(newIsolateCmd(script, {"h:1"}, "x; calc", dir),
            psCommand("& 'C:\\it''s here\\isolate.1.ps1' -backupDir 'C:\\it''s here' -whitelist h:1 -group 'x; calc' "
                      "-description 'Ternyx: ISOLATE'"));
  EXPECT_EQ(newReleaseFromIsolationCmd(pathFromUtf8("C:\\it's here\\releaseFromIsolation.7.ps1"), dir),
            psCommand("& 'C:\\it''s here\\releaseFromIsolation.7.ps1' -backupDir 'C:\\it''s here'"));
}

// The scripts are written out byte for byte; PowerShell needs them as the Windows text they
// are kept as (a checkout that turned them into LF text would ship broken line ends).
TEST(IsolateScripts, WindowsTextWithTabIndents) {
  for (const std::string_view script : {embedded::isolate_ps1, embedded::release_ps1}) {
    ASSERT_FALSE(script.empty());
    size_t lines = 0;
    for (size_t i = 0; i < script.size(); ++i) {
      if (script[i] != '\n') continue;
      ++lines;
      ASSERT_TRUE(i > 0 && script[i - 1] == '\r') << "bare LF at byte " << i;
      ASSERT_FALSE(i + 1 < script.size() && script[i + 1] == ' ') << "space indent after byte " << i;
    }
    EXPECT_GT(lines, 5u);
    EXPECT_NE(script.find("\r\n\t"), std::string_view::npos);
    EXPECT_NE(script.find("[Parameter(Mandatory = $true)][string]$backupDir"), std::string_view::npos);
    EXPECT_NE(script.find("'\\policy_bak.wfw'"), std::string_view::npos);
  }
  for (const char* param : {"$whitelist", "$group", "$description"})
    EXPECT_NE(embedded::isolate_ps1.find(param), std::string_view::npos) << param;
}

}  // namespace
}  // namespace corvel::containment
