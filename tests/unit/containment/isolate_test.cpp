#include "containment/isolate.h"

#include <gtest/gtest.h>

#include "base/fs/file.h"
#include "embedded/isolate_ps1.h"
#include "embedded/release_ps1.h"
#include "support/test_util.h"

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
      // IPv6 literals keep their port, 443 when they name none, and are quoted as one text.
      {{"[fd00::1]:8443", "10.0.0.5:514", "[::ffff:10.0.0.1]"}, "'[fd00::1]:8443',10.0.0.5:514,'[::ffff:10.0.0.1]:443'"},
      {{"fd00::1:443", "[fd00::1%eth0]:443", "[fd00::g]:443", "[fd00::1]:0", "[fd00::1]:x", "['];calc]:1", "[10.0.0.1]:1"},
       "@()"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(newIsolateCmd(script, c.hosts, kId, dir), psCommand(head + c.whitelist + tail)) << c.whitelist;
}

// The agent's own channel goes through the proxy when one is set: the proxy stays reachable.
TEST(IsolationWhitelist, AddsTheProxyOfTheEndpointService) {
  testing::ScopedEnv upperProxy("HTTPS_PROXY", std::nullopt), upperNoProxy("NO_PROXY", std::nullopt);
  const std::vector<std::string> hosts = {"endpoint.example.com:8443", "10.0.0.5:514", "api.vorpane.net:443"};
  const struct {
    std::optional<std::string> proxy;
    std::optional<std::string> noProxy;
    std::vector<std::string> added;
  } cases[] = {
      {std::nullopt, std::nullopt, {}},
      {"http://user:pw@proxy.corp:3128", std::nullopt, {"proxy.corp:3128"}},
      {"[fd00::7]:8080", std::nullopt, {"[fd00::7]:8080"}},
      {"proxy.corp", std::nullopt, {"proxy.corp:80"}},
      {"http://10.0.0.5:514", std::nullopt, {}},  // already listed
      {"http://proxy.corp:3128", "example.com", {}},  // the endpoint service goes direct
      {"http://bad host:1", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv proxy("https_proxy", c.proxy), noProxy("no_proxy", c.noProxy);
    std::vector<std::string> want = hosts;
    want.insert(want.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(isolationWhitelist(hosts), want) << c.proxy.value_or("(none)");
  }
  // A bracketed IPv6 endpoint host without a port is reached on 443, and its proxy chosen so.
  testing::ScopedEnv proxy("https_proxy", "http://proxy.corp:3128"), noProxy("no_proxy", "[fd00::1]:8443");
  EXPECT_EQ(isolationWhitelist({"[fd00::1]"}), (std::vector<std::string>{"[fd00::1]", "proxy.corp:3128"}));
  EXPECT_EQ(isolationWhitelist({"[fd00::1]:8443"}), (std::vector<std::string>{"[fd00::1]:8443"}));
  EXPECT_EQ(isolationWhitelist({}), std::vector<std::string>{});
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
