#include "core/config.h"

#include <gtest/gtest.h>

#include "support/sample_config.h"
#include "support/test_util.h"

namespace corvel {
namespace {

Result<Config> loadText(const std::string& text) {
  testing::TempDir dir;
  testing::writeText(dir / "config.json", text);
  return loadConfig(dir / "config.json");
}

TEST(Config, DefaultsWhenTheFileLeavesKeysOut) {
  for (const char* doc : {"{}", "null"}) {
    auto c = loadText(doc);
    ASSERT_TRUE(c) << doc;
    EXPECT_TRUE(c->EndpointID.isZero());
    EXPECT_EQ(c->Service.Endpoint.Host, "");
    EXPECT_EQ(c->Service.Endpoint.WSReconnectSecs, 5);
    EXPECT_EQ(c->Service.Vorpane.Host, kDefaultVorpaneHost);
    EXPECT_EQ(c->Service.Syslog.Host, "");
    EXPECT_EQ(c->Routine.ScanFiles.IntervalMins, 1440);
    EXPECT_EQ(c->Routine.ScanFiles.HashBatchSize, 99);
    EXPECT_EQ(c->Routine.ScanFiles.MinFileSizeBytes, 13);
    EXPECT_EQ(c->Routine.ScanFiles.MaxFileSizeBytes, 1073741824);
    EXPECT_EQ(c->Routine.ScanFiles.MaxFileOpenSecs, 60);
    EXPECT_EQ(c->Routine.ScanFiles.MIMETypes, std::vector<std::string>{"*"});
    EXPECT_EQ(c->Routine.ScanFiles.ProcessPriority, 64);
    EXPECT_TRUE(c->Routine.ScanFiles.DigestCache);
    EXPECT_FALSE(c->Routine.WatchFiles.Enabled);
    EXPECT_TRUE(c->Routine.WatchFiles.BlockExecution);
    EXPECT_EQ(c->Routine.CollectSystemInfo.IntervalMins, 60);
    EXPECT_EQ(c->Routine.CollectSystemStats.IntervalMins, 1);
    EXPECT_EQ(c->LogLevel, "debug");
  }
}

TEST(Config, PresentKeysReplaceDefaultsInAnyLetterCase) {
  auto c = loadText(R"({"ENDPOINTID":"6f9619ff8b86d011b42d00c04fc964ff","Service":{"Endpoint":{"host":"e:1",
    "wsReconnectSecs":0.25}},"routine":{"scanFiles":{"mimetypes":[],"intervalMins":0.5,"hashBatchSize":0},
    "collectSystemStats":{"intervalMins":3}},"logLevel":"","comment":"ignored"})");
  auto off = loadText(R"({"routine":{"scanFiles":{"DIGESTCACHE":false}}})");
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_FALSE(off->Routine.ScanFiles.DigestCache);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->EndpointID.toString(), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  EXPECT_EQ(c->Service.Endpoint.Host, "e:1");
  EXPECT_EQ(c->Service.Endpoint.WSReconnectSecs, 0.25);
  EXPECT_TRUE(c->Routine.ScanFiles.MIMETypes.empty());
  EXPECT_EQ(c->Routine.ScanFiles.IntervalMins, 0.5);
  EXPECT_EQ(c->Routine.ScanFiles.HashBatchSize, 0);
  EXPECT_EQ(c->Routine.ScanFiles.MinFileSizeBytes, 13);
  EXPECT_EQ(c->Routine.CollectSystemStats.IntervalMins, 3);
  EXPECT_EQ(c->LogLevel, "");
  auto w = loadText(R"({"routine":{"WatchFiles":{"Enabled":true,"blockexecution":false}}})");
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->Routine.WatchFiles, (WatchFilesRoutineConfig{.Enabled = true, .BlockExecution = false}));
  auto n = loadText(R"({"routine":{"scanFiles":{"mimetypes":null}}})");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->Routine.ScanFiles.MIMETypes.empty());
}

TEST(Config, LoadErrors) {
  struct Case {
    const char* doc;
    const char* error;
  } cases[] = {
      {R"({"endpointID":12})", "json: cannot unmarshal number into field endpointID of type UUID"},
      {R"({"endpointID":"abc"})", "invalid UUID length: 3"},
      {R"({"productKey":"urn:uuid6f9619ff-8b86-d011-b42d-00c04fc964ffx"})", "invalid urn prefix: \"urn:uuid6\""},
      {R"({"productKey":"6f9619ff-8b86-d011-b42d_00c04fc964ff"})", "invalid UUID format"},
      {R"({"routine":{"scanFiles":{"hashBatchSize":100.0}}})",
       "json: cannot unmarshal number 100.0 into field routine.scanFiles.hashBatchSize of type int64"},
      {R"({"routine":{"scanFiles":{"digestCache":"no"}}})",
       "json: cannot unmarshal string into field routine.scanFiles.digestCache of type bool"},
      {R"({"routine":{"watchFiles":{"enabled":"true"}}})",
       "json: cannot unmarshal string into field routine.watchFiles.enabled of type bool"},
      {R"({"routine":{"watchFiles":{"blockExecution":1}}})",
       "json: cannot unmarshal number into field routine.watchFiles.blockExecution of type bool"},
      {R"({"routine":{"watchFiles":"{\"enabled\":true}"}})",
       "json: cannot unmarshal string into field routine.watchFiles of type object"},
  };
  for (const auto& c : cases) {
    auto r = loadText(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_FALSE(loadText("{"));
  auto missing = loadConfig(testing::TempDir().path() / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());
}

TEST(Config, DerivedAddressesAndHeaders) {
  const Config c = testing::sampleServiceConfig();
  const DerivedServices d = deriveServices(c);
  EXPECT_EQ(d.dataURL.toString(), "https://endpoint.example:8443/endpoint/0b7e5a34-4c1f-4d0e-9a51-3f2a8b6c9d10");
  EXPECT_EQ(d.dataURL.withPath("/sys/info").toString(),
            "https://endpoint.example:8443/endpoint/0b7e5a34-4c1f-4d0e-9a51-3f2a8b6c9d10/sys/info");
  EXPECT_EQ(d.dataHeaders, (net::Headers{{"Content-Type", "application/json"},
                                    {"Product-Key", "6f9619ff-8b86-d011-b42d-00c04fc964ff"}}));
  EXPECT_EQ(d.vorpaneURL.toString(), "https://hashes.example");
  // base64("endpoint.example:6f9619ff-8b86-d011-b42d-00c04fc964ff")
  EXPECT_EQ(d.vorpaneHeaders,
            (net::Headers{{"Content-Type", "application/json"},
                     {"Authorization", "Basic ZW5kcG9pbnQuZXhhbXBsZTo2Zjk2MTlmZi04Yjg2LWQwMTEtYjQyZC0wMGMwNGZjOTY0ZmY="}}));
  EXPECT_EQ(getBasicAuthToken("user", "pass"), "dXNlcjpwYXNz");
}

}  // namespace
}  // namespace corvel
