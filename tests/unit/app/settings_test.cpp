/*
 * Checks the functions that carve subsystem settings out of one Config. scanSettings copies the
 * Routine.ScanFiles fields, and scanServices pairs the derived lookup and report addresses with
 * their headers. commandSettings takes the routine MIME types and the service hosts, and
 * commandChannelSettings builds the websocket URL, the key header and the reconnect delay.
 * Default-constructed Configs are compared as well, so the built-in defaults on both sides stay in
 * step.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/sample_config.h"

namespace corvel::app {
namespace {

using std::chrono::nanoseconds;

TEST(AgentSettings, TheScanGetsRoutineScanFilesAndTheDefaultsAgree) {
  // A subsystem's own defaults are the configuration's built-in ones.
  EXPECT_EQ(scanSettings(Config{}), scan::ScanSettings{});

  Config c;
  auto& r = c.Routine.ScanFiles;
  // Each field gets a distinct value, so two swapped fields would show up.
  r.HashBatchSize = 7;
  r.MinFileSizeBytes = 1;
  r.MaxFileSizeBytes = 2048;
  r.MaxFileOpenSecs = 3;
  r.ProcessPriority = 32;
  r.MIMETypes = {"image"};
  const scan::ScanSettings s = scanSettings(c);
  EXPECT_EQ(s.hashBatchSize, 7);
  EXPECT_EQ(s.processPriority, 32);
  EXPECT_EQ(s.limits, (scan::ProfileLimits{.minFileSizeBytes = 1, .maxFileSizeBytes = 2048, .maxFileOpenSecs = 3}));
}

TEST(AgentSettings, TheScanLooksUpWithTheHashServiceAndReportsToTheDataAddress) {
  const Config c = testing::sampleServiceConfig();
  const DerivedServices d = deriveServices(c);
  const scan::ScanServices s = scanServices(d);
  // Lookup goes with the vorpane URL and headers and report with the data ones; swapping the two
  // fails both checks.
  EXPECT_EQ(s.lookup, (scan::ServiceAddress{d.vorpaneURL, d.vorpaneHeaders}));
  EXPECT_EQ(s.report, (scan::ServiceAddress{d.dataURL, d.dataHeaders}));
}

TEST(AgentSettings, TheDispatcherGetsTheRoutineTypesAndTheServiceHosts) {
  Config c;
  c.Routine.ScanFiles.MIMETypes = {"image/png", "application"};
  c.Service.Endpoint.Host = "endpoint.example:8443";
  c.Service.Syslog.Host = "syslog.example";
  c.Service.Vorpane.Host = "vorpane.example";
  const command::CommandSettings s = commandSettings(c);
  EXPECT_EQ(s.defaultMimeTypes, (std::vector<std::string>{"image/png", "application"}));
  EXPECT_EQ(s.endpointHost, "endpoint.example:8443");
  EXPECT_EQ(s.syslogHost, "syslog.example");
  EXPECT_EQ(s.vorpaneHost, "vorpane.example");
  // When no types are configured, the default list is a single wildcard.
  EXPECT_EQ(commandSettings(Config{}).defaultMimeTypes, std::vector<std::string>{"*"});
}

TEST(AgentSettings, TheCommandChannelsAddressHeaderAndDelay) {
  Config c = testing::sampleServiceConfig();
  c.Service.Endpoint.Host = "svc.example.com:8443";
  c.Service.Endpoint.WSReconnectSecs = 0.25;
  const auto s = commandChannelSettings(c);
  // The URL joins the wss scheme, the host with its port, and the endpoint id from the sample
  // config between fixed path parts.
  EXPECT_EQ(s.url, "wss://svc.example.com:8443/endpoint/0b7e5a34-4c1f-4d0e-9a51-3f2a8b6c9d10/command/batch");
  EXPECT_EQ(s.headers, (net::Headers{{"Product-Key", "6f9619ff-8b86-d011-b42d-00c04fc964ff"}}));
  // A value of 0.25 seconds becomes 250,000,000 ns; a default Config gives 5 seconds.
  EXPECT_EQ(s.reconnectDelay, nanoseconds(250'000'000));
  EXPECT_EQ(commandChannelSettings(Config{}).reconnectDelay, nanoseconds(5'000'000'000));
}

}  // namespace
}  // namespace corvel::app
