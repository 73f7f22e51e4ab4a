/*
 * Tests the installer's way from a command line to a written configuration: skipProgramName drops
 * the program's first word, parseCommandTail reads the four values by fixed position, renderConfig
 * checks the identifier, key and host and makes text that loadConfig reads back, and
 * applyInstallRequest writes the file only when none exists. It also checks that createConfig
 * never opens an existing file and that inspectConfig tells a missing path from a folder.
 */
#include "installer/install_config.h"

#include <gtest/gtest.h>

#include "base/fs/file.h"
#include "core/config.h"
#include "installer/config_file.h"
#include "support/test_util.h"

namespace corvel::installer {
namespace {

// Uppercase and in braces, so the loaded configuration's lowercase, plain UUID text shows that
// both forms are accepted and normalised.
constexpr char kId[] = "0B7E5A34-4C1F-4D0E-9A51-3F2A8B6C9D10";
constexpr char kKey[] = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";

TEST(ParseCommandTail, ReadsTheValuesByPosition) {
  struct Case {
    const char* tail;
    const char* path;
    const char* id;
    const char* key;
    const char* host;
  };
  // Each case gives a command tail and the four values expected from it, in the order path,
  // identifier, key, host.
  const Case cases[] = {
      {R"(--conf "C:\ProgramData\Palvenor\Ternyx\corvel.json" --endpoint-id=a --product-key=b --endpoint-host=h:443)",
       R"(C:\ProgramData\Palvenor\Ternyx\corvel.json)", "a", "b", "h:443"},
      // The host is the rest of the line, whatever it holds.
      {R"(--conf "C:\x y\c.json" --endpoint-id=a --product-key=b --endpoint-host= sp "q" \ --product-key=z)",
       R"(C:\x y\c.json)", "a", "b", R"( sp "q" \ --product-key=z)"},
      // Empty values stay empty (and are refused later, as values).
      {R"(--conf "/c.json" --endpoint-id= --product-key= --endpoint-host=)", "/c.json", "", "", ""},
      {"  --conf\t\"/c.json\"\t--endpoint-id=a  --product-key=b --endpoint-host=h", "/c.json", "a", "b", "h"},
  };
  // ASSERT stops at the first tail that fails to parse and prints it with the parser's message.
  for (const auto& c : cases) {
    auto r = parseCommandTail(c.tail);
    ASSERT_TRUE(r) << c.tail << ": " << r.error().message();
    EXPECT_EQ(r->ConfigPath, c.path) << c.tail;
    EXPECT_EQ(r->EndpointID, c.id) << c.tail;
    EXPECT_EQ(r->ProductKey, c.key) << c.tail;
    EXPECT_EQ(r->EndpointHost, c.host) << c.tail;
  }
}

TEST(ParseCommandTail, RefusesWhatIsOutOfPlace) {
  struct Case {
    const char* tail;
    const char* error;
  };
  // Each message names the first element that is out of place; parsing stops there, so later parts
  // of the tail are never looked at.
  const Case cases[] = {
      {"", "malformed command line: expected --conf"},
      {R"(--confx "/c" --endpoint-id=a --product-key=b --endpoint-host=h)", "malformed command line: expected a blank after --conf"},
      {R"(--conf /c --endpoint-id=a)", "malformed command line: expected the configuration path in double quotes"},
      {R"(--conf "/c --endpoint-id=a)", "malformed command line: expected the configuration path in double quotes"},
      {R"(--conf "" --endpoint-id=a)", "malformed command line: expected the configuration path in double quotes"},
      {R"(--conf "/c"--endpoint-id=a)", "malformed command line: expected a blank after the configuration path"},
      {R"(--conf "/c" --product-key=b --endpoint-host=h)", "malformed command line: expected --endpoint-id="},
      // A value with a blank in it cannot be an identifier: the next part is then out of place.
      {R"(--conf "/c" --endpoint-id=a b --product-key=b --endpoint-host=h)",
       "malformed command line: expected --product-key= after the endpoint identifier"},
      {R"(--conf "/c" --endpoint-id=a --product-key=b c --endpoint-host=h)",
       "malformed command line: expected --endpoint-host= after the product key"},
      {R"(--conf "/c" --endpoint-id=a --product-key=b)",
       "malformed command line: expected --endpoint-host= after the product key"},
  };
  for (const auto& c : cases) {
    auto r = parseCommandTail(c.tail);
    ASSERT_FALSE(r) << c.tail;
    EXPECT_EQ(r.error().message(), c.error) << c.tail;
  }
}

// A quoted first word ends at its closing quote and an unquoted one at a blank; blanks and tabs
// after it are dropped. An unclosed quote leaves nothing.
TEST(SkipProgramName, AsWindowsReadsTheFirstWord) {
  EXPECT_EQ(skipProgramName(R"("C:\Program Files\P\corvel-config.exe" --conf "x")"), R"(--conf "x")");
  EXPECT_EQ(skipProgramName("corvel-config.exe  \t--conf"), "--conf");
  EXPECT_EQ(skipProgramName("corvel-config.exe"), "");
  EXPECT_EQ(skipProgramName(R"("unterminated --conf)"), "");
}

// What the agent's own loader makes of the written file.
Result<Config> roundTrip(const std::string& host) {
  // The path is never used, since renderConfig only makes text.
  InstallRequest req{"unused", kId, kKey, host};
  auto text = renderConfig(req);
  if (!text) return fail(text.error());
  testing::TempDir dir;
  testing::writeText(dir / "corvel.json", *text);
  // The config is loaded before the temporary folder goes out of scope.
  return loadConfig(dir / "corvel.json");
}

TEST(RenderConfig, TheAgentLoadsWhatItWrites) {
  // Hosts with JSON quoting characters, control bytes, markup, UTF-8 and bytes that are not UTF-8.
  const std::string hosts[] = {
      "endpoint.example.com:8443",
      R"(quote" backslash\ slash/ tab	 end)",
      "line\nfeed\r\x01\x1f control",
      "<script>&amp;",
      "h\xc3\xa9te-\xe2\x82\xac.example",  // UTF-8 passes as it is
      "\xff\xfe not UTF-8",
  };
  for (const auto& host : hosts) {
    auto c = roundTrip(host);
    ASSERT_TRUE(c) << host << ": " << c.error().message();
    EXPECT_EQ(c->EndpointID.toString(), "0b7e5a34-4c1f-4d0e-9a51-3f2a8b6c9d10");
    EXPECT_EQ(c->ProductKey.toString(), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
    // Bytes that are not UTF-8 come back replaced, so that host is compared with its own expected
    // text.
    if (host.starts_with("\xff"))
      EXPECT_EQ(c->Service.Endpoint.Host, "\xef\xbf\xbd\xef\xbf\xbd not UTF-8");
    else
      EXPECT_EQ(c->Service.Endpoint.Host, host);
    // Everything else keeps the built-in defaults.
    Config defaults;
    // Copying the three loaded values into a default Config leaves the comparison to check only
    // every other field.
    defaults.EndpointID = c->EndpointID;
    defaults.ProductKey = c->ProductKey;
    defaults.Service.Endpoint.Host = c->Service.Endpoint.Host;
    EXPECT_EQ(*c, defaults);
  }
}

TEST(RenderConfig, ChecksTheIdentifierAndKey) {
  struct Case {
    const char* id;
    const char* key;
    const char* host;
    const char* error;
  };
  // Each case breaks one value, so each message shows which check refused it.
  const Case cases[] = {
      {"", kKey, "h", "ENDPOINTID is not a UUID: invalid UUID length: 0"},
      {"0b7e5a34-4c1f-4d0e-9a51-3f2a8b6c9d1g", kKey, "h", "ENDPOINTID is not a UUID: invalid UUID format"},
      {kId, "6f9619ff", "h", "PRODUCTKEY is not a UUID: invalid UUID length: 8"},
      {kId, "urn:uuix:6f9619ff-8b86-d011-b42d-00c04fc964ff", "h",
       "PRODUCTKEY is not a UUID: invalid urn prefix: \"urn:uuix:\""},
      {kId, kKey, "", "ENDPOINTHOST is empty"},
  };
  for (const auto& c : cases) {
    auto r = renderConfig({"unused", c.id, c.key, c.host});
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ApplyInstallRequest, WritesOnceAndNeverReplaces) {
  testing::TempDir dir;
  const auto path = dir.path() / "Palvenor" / "Ternyx" / "corvel.json";
  InstallRequest req{pathToUtf8(path), kId, kKey, "first.example"};
  auto r = applyInstallRequest(req);
  ASSERT_TRUE(r) << r.error().message();
  // The success text names the path it wrote.
  EXPECT_EQ(*r, "Wrote " + pathToUtf8(path));
  auto c = loadConfig(path);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Service.Endpoint.Host, "first.example");

  // An upgrade: other values, or none at all, leave the file as it is.
  const std::string before = *readFile(path);
  // Even empty values succeed here: an existing file is kept before the values are checked, which
  // would otherwise refuse an empty identifier.
  for (InstallRequest again : {InstallRequest{req.ConfigPath, kId, kKey, "second.example"},
                               InstallRequest{req.ConfigPath, "", "", ""}}) {
    auto k = applyInstallRequest(again);
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(*k, "Kept the existing " + pathToUtf8(path));
    EXPECT_EQ(*readFile(path), before);
  }
}

TEST(ApplyInstallRequest, BadValuesLeaveNoFile) {
  testing::TempDir dir;
  const auto path = dir.path() / "corvel.json";
  // The values are checked before anything is created, so the refusal leaves no file behind.
  auto r = applyInstallRequest({pathToUtf8(path), "nope", kKey, "h"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ENDPOINTID is not a UUID: invalid UUID length: 4");
  EXPECT_FALSE(pathExists(path));
}

TEST(CreateConfig, NeverOpensAnExistingFile) {
  testing::TempDir dir;
  const auto path = dir.path() / "corvel.json";
  testing::writeText(path, "planted");
  auto s = createConfig(path, "{}");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::kAlreadyExists);
  // The planted content is unchanged, so the file was never opened for writing.
  EXPECT_EQ(*readFile(path), "planted");
}

TEST(InspectConfig, AFolderIsNoConfiguration) {
  testing::TempDir dir;
  auto r = inspectConfig(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "configuration " + pathToUtf8(dir.path()) + " is not a regular file");
  // A missing file is a state, not an error, unlike a folder at the name.
  auto m = inspectConfig(dir.path() / "missing.json");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, ConfigState::kMissing);
}

}  // namespace
}  // namespace corvel::installer
