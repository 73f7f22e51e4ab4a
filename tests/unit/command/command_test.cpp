/*
 * Checks the Command wire record and per-command dispatch. The wire tests decode a command and
 * require its encoding to match a given text, covering defaults, omitted fields and params kept in
 * their received form. The params tests decode parsed trees into typed records, with
 * case-insensitive key matching, number conversion and a fixed, sorted error report. The dispatch
 * tests give Execute operations that log each call and answer with the fixture's scripted err,
 * text and details. They then check which operation ran with which arguments, and the status,
 * message, details, timestamp and params left on the command.
 */
#include "command/command.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/json/codec.h"
#include "command/params.h"

namespace corvel::command {
namespace {

// On a parse failure the current test is marked failed and a default Value is returned, so the
// caller can go on.
json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Decode errors are reported with their message, but the partly filled command is still returned.
Command decodeCommand(const std::string& text) {
  Command c;
  auto s = json::decode(text, c);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return c;
}

// Marks the test failed and returns an empty string when encoding fails.
std::string encoded(const Command& c) {
  auto t = json::encode(c);
  EXPECT_TRUE(t.has_value());
  return t ? *t : "";
}

// ---- the wire record -------------------------------------------------------------------

TEST(CommandWire, ComesBackAsReceived) {
  // written is null when the encoding must equal received exactly.
  struct Case {
    const char* name;
    const char* received;
    const char* written;
  };
  const Case cases[] = {
      {"every field, offsets and fractions kept",
       R"({"id":"0b7d5f2e-3c4a-4f1e-9a2b-6c8d0e1f2a3b","code":"SHUTDOWN","status":"SUCCESS","message":"done",)"
       R"("details":{"z":1,"a":[true,null]},"timestamp":"2021-06-01T08:30:15.5+02:00","params":{},"condition":"OR"})",
       nullptr},
      {"absent keys: empty message, details and condition are left out, params null",
       R"({"id":"0B7D5F2E3C4A4F1E9A2B6C8D0E1F2A3B","code":"X"})",
       R"({"id":"0b7d5f2e-3c4a-4f1e-9a2b-6c8d0e1f2a3b","code":"X","status":"",)"
       R"("timestamp":"0001-01-01T00:00:00Z","params":null})"},
      {"null details and empty texts are left out",
       R"({"id":"0b7d5f2e-3c4a-4f1e-9a2b-6c8d0e1f2a3b","code":"X","status":"","message":"","details":null,)"
       R"("timestamp":"0001-01-01T00:00:00Z","params":null,"condition":""})",
       R"({"id":"0b7d5f2e-3c4a-4f1e-9a2b-6c8d0e1f2a3b","code":"X","status":"",)"
       R"("timestamp":"0001-01-01T00:00:00Z","params":null})"},
      {"params: member order, repeated keys, number literals; strings with the agent's escaping",
       R"({"id":"0b7d5f2e-3c4a-4f1e-9a2b-6c8d0e1f2a3b","code":"X","status":"",)"
       R"("timestamp":"0001-01-01T00:00:00Z","params":{"z":1.0,"a":[1e3,443.90,-0.0,18446744073709551615],)"
       R"("Z":{"y":"<b>&\/"},"z":-9223372036854775808}})",
       R"({"id":"0b7d5f2e-3c4a-4f1e-9a2b-6c8d0e1f2a3b","code":"X","status":"",)"
       R"("timestamp":"0001-01-01T00:00:00Z","params":{"z":1.0,"a":[1e3,443.90,-0.0,18446744073709551615],)"
       R"("Z":{"y":"\u003cb\u003e\u0026/"},"z":-9223372036854775808}})"},
      {"details of any kind",
       R"({"id":"0b7d5f2e-3c4a-4f1e-9a2b-6c8d0e1f2a3b","code":"X","status":"","details":[2.50,"x"],)"
       R"("timestamp":"0001-01-01T00:00:00Z","params":null})",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Command cmd = decodeCommand(c.received);
    // The whole text is compared, so field order and every literal count.
    EXPECT_EQ(encoded(cmd), c.written ? c.written : c.received);
  }
}

// A string, array, number or boolean for params makes the whole command fail to decode.
TEST(CommandWire, ParamsMustBeAnObjectOrNull) {
  for (const char* params : {R"("x")", "[]", "1", "true"}) {
    Command c;
    EXPECT_FALSE(json::decode(std::string(R"({"code":"X","params":)") + params + "}", c).has_value()) << params;
  }
}

// ---- decoding params -------------------------------------------------------------------

TEST(DecodeParams, FillsRecordsByTheMatchingRules) {
  // want lists the expected record in field order: Name, Action, Direction, IP, Port, PortIsLocal,
  // Proto.
  struct Case {
    const char* params;
    containment::FirewallRuleParams want;
  };
  // Port saturates: values beyond the int64 range, including 1e30 and 18446744073709551615, clamp
  // to these bounds.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Fractions are cut toward zero, so 443.9 gives 443, -443.9 gives -443 and 4.439e2 gives 443.
  // Keys match regardless of case, but an exact match beats folded ones, among folded ones the
  // last wins, and among exact repeats the last wins. Null values and unknown keys leave the
  // defaults.
  const Case cases[] = {
      {"null", {"", "", "", "", 0, false, ""}},
      {"{}", {"", "", "", "", 0, false, ""}},
      {R"({"name":"n","action":"ALLOW","direction":"INBOUND","ip":"10.0.0.1","port":443,"portIsLocal":true,)"
       R"("proto":"TCP","extra":[1]})",
       {"n", "ALLOW", "INBOUND", "10.0.0.1", 443, true, "TCP"}},
      {R"({"port":443.9})", {"", "", "", "", 443, false, ""}},
      {R"({"port":-443.9})", {"", "", "", "", -443, false, ""}},
      {R"({"port":4.439e2})", {"", "", "", "", 443, false, ""}},
      {R"({"port":1e30})", {"", "", "", "", kMax, false, ""}},
      {R"({"port":-1e30})", {"", "", "", "", kMin, false, ""}},
      {R"({"port":18446744073709551615})", {"", "", "", "", kMax, false, ""}},
      {R"({"ACTION":"BLOCK","PortIsLocal":true})", {"", "BLOCK", "", "", 0, true, ""}},
      {R"({"action":"ALLOW","Action":"BLOCK"})", {"", "ALLOW", "", "", 0, false, ""}},  // exact key first
      {R"({"ACTION":"A","Action":"B"})", {"", "B", "", "", 0, false, ""}},              // then the last folded one
      {R"({"action":"A","action":"B"})", {"", "B", "", "", 0, false, ""}},
      {R"({"action":null,"port":null,"portIsLocal":null})", {"", "", "", "", 0, false, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    containment::FirewallRuleParams got;
    // Success means no error and an empty text.
    const TextOutcome o = decodeParams(parsed(c.params), got);
    EXPECT_FALSE(o.failed()) << (o.err ? o.err->message() : "");
    EXPECT_EQ(o.text, "");
    EXPECT_EQ(got.Name, c.want.Name);
    EXPECT_EQ(got.Action, c.want.Action);
    EXPECT_EQ(got.Direction, c.want.Direction);
    EXPECT_EQ(got.IP, c.want.IP);
    EXPECT_EQ(got.Port, c.want.Port);
    EXPECT_EQ(got.PortIsLocal, c.want.PortIsLocal);
    EXPECT_EQ(got.Proto, c.want.Proto);
  }

  QuarantineFileParams q;
  // The key "Path" reaches Path by case folding.
  EXPECT_FALSE(decodeParams(parsed(R"({"Path":"C:\\Temp\\a.exe"})"), q).failed());
  EXPECT_EQ(q.Path, "C:\\Temp\\a.exe");

  // Both a filled list and an empty one decode, and the empty list stays empty.
  for (const auto& [params, want] : std::vector<std::pair<const char*, std::vector<std::string>>>{
           {R"({"mimetypes":["text/plain","image/*"]})", {"text/plain", "image/*"}},
           {R"({"MimeTypes":[]})", {}},
       }) {
    FileScanParams s;
    EXPECT_FALSE(decodeParams(parsed(params), s).failed()) << params;
    EXPECT_EQ(s.MIMETypes, want) << params;
  }
}

// Every field that fails is reported, not just the first; the lines follow a fixed form and are
// sorted as text.
TEST(DecodeParams, ReportsEveryProblemSorted) {
  using Decode = std::function<TextOutcome(const json::Value&)>;
  // Each decoder builds a fresh record, so cases share no state.
  const Decode quarantine = [](const json::Value& v) {
    QuarantineFileParams p;
    return decodeParams(v, p);
  };
  const Decode scan = [](const json::Value& v) {
    FileScanParams p;
    return decodeParams(v, p);
  };
  const Decode firewall = [](const json::Value& v) {
    containment::FirewallRuleParams p;
    return decodeParams(v, p);
  };
  struct Case {
    const Decode* decode;
    const char* params;
    const char* err;
  };
  // Sorting is by text, so 'mimetypes[10]' comes before 'mimetypes[1]' because '0' sorts before
  // ']'. Only each element is checked: [true] at index 3 gives one error without looking inside.
  // Values print in a fixed form: arrays as [1 x], objects as map[...] with keys sorted and a
  // repeated key's last value, null as <nil>. A root that is not an object gives one line without
  // the count header.
  const Case cases[] = {
      {&quarantine, R"({"path":5})",
       "1 error(s) decoding:\n\n* 'path' expected type 'string', got unconvertible type 'float64', value: '5'"},
      {&quarantine, R"({"PATH":true})",
       "1 error(s) decoding:\n\n* 'path' expected type 'string', got unconvertible type 'bool', value: 'true'"},
      {&scan, R"({"mimetypes":"text/plain"})",
       "1 error(s) decoding:\n\n* 'mimetypes': source data must be an array or slice, got string"},
      {&scan, R"({"mimetypes":{"a":1}})",
       "1 error(s) decoding:\n\n* 'mimetypes': source data must be an array or slice, got map"},
      {&scan, R"({"mimetypes":["a",2,"b",[true],"c","d","e","f","g","h",false]})",
       "3 error(s) decoding:\n\n"
       "* 'mimetypes[10]' expected type 'string', got unconvertible type 'bool', value: 'false'\n"
       "* 'mimetypes[1]' expected type 'string', got unconvertible type 'float64', value: '2'\n"
       "* 'mimetypes[3]' expected type 'string', got unconvertible type '[]interface {}', value: '[true]'"},
      {&scan, R"({"mimetypes":["image/png",null]})",
       "1 error(s) decoding:\n\n* 'mimetypes[1]' expected type 'string', got unconvertible type '<nil>', value: '<nil>'"},
      {&firewall,
       R"({"proto":1,"name":7,"portIsLocal":"yes","port":"443","ip":{"b":[1,"x"],"a":null,"b":{"k":2.5}},)"
       R"("direction":[1,"x"],"action":false})",
       "7 error(s) decoding:\n\n"
       "* 'action' expected type 'string', got unconvertible type 'bool', value: 'false'\n"
       "* 'direction' expected type 'string', got unconvertible type '[]interface {}', value: '[1 x]'\n"
       "* 'ip' expected type 'string', got unconvertible type 'map[string]interface {}', "
       "value: 'map[a:<nil> b:map[k:2.5]]'\n"
       "* 'name' expected type 'string', got unconvertible type 'float64', value: '7'\n"
       "* 'port' expected type 'int64', got unconvertible type 'string', value: '443'\n"
       "* 'portIsLocal' expected type 'bool', got unconvertible type 'string', value: 'yes'\n"
       "* 'proto' expected type 'string', got unconvertible type 'float64', value: '1'"},
      {&firewall, R"({"port":{}})",
       "1 error(s) decoding:\n\n"
       "* 'port' expected type 'int64', got unconvertible type 'map[string]interface {}', value: 'map[]'"},
      {&quarantine, R"("C:\\a.exe")", "'' expected a map, got 'string'"},
      {&quarantine, R"([])", "'' expected a map, got 'slice'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const TextOutcome o = (*c.decode)(parsed(c.params));
    ASSERT_TRUE(o.failed());
    EXPECT_EQ(o.err->message(), c.err);
    // The outcome text is the error after the prefix "Error when decoding params, err=", which the
    // dispatch cases expect as a failed command's message.
    EXPECT_EQ(o.text, std::string("Error when decoding params, err=") + c.err);
  }
}

// Numbers print with the shortest digits that give back the same double. Exponent form starts when
// the decimal exponent is below -4 or at least 6: 123456 (exponent 5) stays plain, while 1234567
// (exponent 6) becomes 1.234567e+06. 0.00001 becomes 1e-05, with at least two exponent digits, and
// 443.90 loses its trailing zero.
TEST(DecodeParams, NumbersInProblemsTakeTheirPlainTextForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"0", "0"},          {"-0.5", "-0.5"},
      {"123456", "123456"}, {"1234567", "1.234567e+06"},
      {"1e21", "1e+21"},   {"0.0001", "0.0001"},
      {"0.00001", "1e-05"}, {"1.5e-300", "1.5e-300"},
      {"443.90", "443.9"}, {"12345678901234567890", "1.2345678901234567e+19"},
  };
  for (const auto& [number, text] : cases) {
    QuarantineFileParams p;
    // Each number goes in as path, which must be a string, so the number only appears in the
    // error's value text.
    const TextOutcome o = decodeParams(parsed(std::string(R"({"path":)") + number + "}"), p);
    ASSERT_TRUE(o.failed()) << number;
    EXPECT_EQ(o.err->message(), std::string("1 error(s) decoding:\n\n* 'path' expected type 'string', got "
                                            "unconvertible type 'float64', value: '") +
                                    text + "'");
  }
}

// ---- dispatch --------------------------------------------------------------------------

constexpr const char* kID = "0b7d5f2e-3c4a-4f1e-9a2b-6c8d0e1f2a3b";

// Operations that record how they were called and answer with scripted outcomes, with
// settings as a configuration gives them.
class DispatchTest : public ::testing::Test {
 protected:
  // The settings feed dispatch: SCAN_FILES falls back to defaultMimeTypes, and ISOLATE builds its
  // host list from the three hosts.
  void SetUp() override {
    ops.settings.defaultMimeTypes = {"configured/type"};
    ops.settings.endpointHost = "endpoint.example:8443";
    ops.settings.syslogHost = "syslog.example";
    ops.settings.vorpaneHost = "vorpane.example";

    // Each operation records its name and arguments through called and answers from the shared
    // err, text and details, which each case sets before Execute. A full hash shows in the
    // recorded name, so cases can see which flag was passed.
    ops.scanFiles = [this](const std::vector<std::string>& m, bool fullHash) -> Status {
      called(fullHash ? "scanFiles+fullHash" : "scanFiles", json::encode(m).value_or(""));
      if (err) return fail(*err);
      return ok();
    };
    ops.quarantineFile = [this](const std::string& path) {
      called("quarantineFile", path);
      return DetailsOutcome{details, err};
    };
    ops.restoreFileFromQuarantine = [this](const std::string& name) {
      called("restoreFileFromQuarantine", name);
      return DetailsOutcome{details, err};
    };
    ops.deleteFileFromQuarantine = [this](const std::string& name) -> Status {
      called("deleteFileFromQuarantine", name);
      if (err) return fail(*err);
      return ok();
    };
    // Firewall params are recorded as their encoding, so cases see the name and port Execute
    // actually passed.
    ops.addFirewallRule = [this](const containment::FirewallRuleParams& p) {
      called("addFirewallRule", json::encode(p).value_or(""));
      return TextOutcome{text, err};
    };
    ops.deleteFirewallRule = [this](const containment::FirewallRuleParams& p) {
      called("deleteFirewallRule", json::encode(p).value_or(""));
      return TextOutcome{text, err};
    };
    // Records the host list and the command ID, separated by a space.
    ops.isolate = [this](const std::vector<std::string>& hosts, const std::string& id) {
      called("isolate", json::encode(hosts).value_or("") + " " + id);
      return TextOutcome{text, err};
    };
    ops.releaseFromIsolation = [this] {
      called("releaseFromIsolation", "");
      return TextOutcome{text, err};
    };
    ops.shutdown = [this] {
      called("shutdown", "");
      return TextOutcome{text, err};
    };
  }
  // Calls are kept as op(args) strings, so a case compares the whole sequence at once.
  void called(const std::string& op, const std::string& args) { calls.push_back(op + "(" + args + ")"); }

  // A command as the service sends it, with leftovers that execution must replace.
  Command command(const std::string& code, const std::string& params) {
    // The stale status, message, details and timestamp let the checks prove that Execute
    // overwrites them; params are inserted as given, so "null" is valid.
    Command c = decodeCommand(std::string(R"({"id":")") + kID + R"(","code":")" + code +
                              R"(","status":"SUCCESS","message":"stale","details":{"stale":true},)"
                              R"("timestamp":"2001-01-01T00:00:00Z","params":)" +
                              params + "}");
    return c;
  }

  CommandOperations ops;
  std::vector<std::string> calls;
  // The scripted outcome of every operation.
  std::optional<Error> err;
  // Returned by the text-outcome operations, and expected as the command's message for them.
  std::string text;
  // Returned by the quarantine and restore operations; absent unless a case sets withRecord.
  std::optional<json::Value> details;
};

TEST_F(DispatchTest, DispatchesOnTheCode) {
  // Both firewall operations must receive the command ID as the name, the port as an integer and
  // portIsLocal false, whatever name the params give.
  const std::string kFirewallJSON = R"({"name":")" + std::string(kID) +
                                    R"(","action":"BLOCK","direction":"OUTBOUND","ip":"1.2.3.4","port":443,)"
                                    R"("portIsLocal":false,"proto":"TCP"})";
  const std::string kDecodeFailure =
      "Error when decoding params, err=1 error(s) decoding:\n\n"
      "* 'path' expected type 'string', got unconvertible type 'float64', value: '5'";
  // The details record the quarantine and restore operations hand back when withRecord is set;
  // compared as a tree after Execute.
  const json::Value kRecord = parsed(R"({"name":"9f1c","isEncrypted":true,"dirpath":"C:\\Q"})");
  struct Case {
    const char* name;
    std::string code;
    std::string params;
    // scripted outcome
    std::optional<std::string> err;
    std::string text;
    bool withRecord;
    // expected
    std::vector<std::string> calls;
    const char* status;
    std::string message;
    bool hasDetails;
  };
  // Codes match exactly, so a lower-case or empty code is unknown and calls nothing. For
  // text-outcome operations the message is that text even on failure, as with shutdown's "Access
  // is denied."; for scan and delete it is the error message. Quarantine and restore keep their
  // details on failure, but a params decode failure drops them and calls nothing. Isolate gets the
  // endpoint host as configured, the syslog host unchanged and :443 added to the vorpane host.
  const Case cases[] = {
      {"lower-case code", "scan_files", "null", {}, "", false, {}, "FAILURE", "Unknown command code: scan_files",
       false},
      {"empty code", "", "null", {}, "", false, {}, "FAILURE", "Unknown command code: ", false},
      {"unknown code", "REBOOT", "null", {}, "", false, {}, "FAILURE", "Unknown command code: REBOOT", false},
      {"scan without params: configured types", "SCAN_FILES", "null", {}, "", false,
       {R"(scanFiles(["configured/type"]))"}, "SUCCESS", "", false},
      {"scan with an empty list: configured types", "SCAN_FILES", R"({"mimetypes":[]})", {}, "", false,
       {R"(scanFiles(["configured/type"]))"}, "SUCCESS", "", false},
      {"scan with types", "SCAN_FILES", R"({"mimetypes":["application/pdf"]})", {}, "", false,
       {R"(scanFiles(["application/pdf"]))"}, "SUCCESS", "", false},
      {"scan hashing everything", "SCAN_FILES", R"({"FullHash":true})", {}, "", false,
       {R"(scanFiles+fullHash(["configured/type"]))"}, "SUCCESS", "", false},
      {"scan with fullHash false", "SCAN_FILES", R"({"fullHash":false,"mimetypes":["image"]})", {}, "", false,
       {R"(scanFiles(["image"]))"}, "SUCCESS", "", false},
      {"scan with fullHash as text", "SCAN_FILES", R"({"fullHash":"yes"})", {}, "", false, {}, "FAILURE",
       "Error when decoding params, err=1 error(s) decoding:\n\n"
       "* 'fullHash' expected type 'bool', got unconvertible type 'string', value: 'yes'",
       false},
      {"scan failing", "SCAN_FILES", "{}", "disk gone", "", false, {R"(scanFiles(["configured/type"]))"}, "FAILURE",
       "disk gone", false},
      {"scan with a single type text", "SCAN_FILES", R"({"mimetypes":"text/plain"})", {}, "", false, {}, "FAILURE",
       "Error when decoding params, err=1 error(s) decoding:\n\n"
       "* 'mimetypes': source data must be an array or slice, got string",
       false},
      {"quarantine, key in another case", "QUARANTINE_FILE", R"({"Path":"C:\\a.exe"})", {}, "", true,
       {R"(quarantineFile(C:\a.exe))"}, "SUCCESS", "", true},
      {"quarantine failing keeps its record", "QUARANTINE_FILE", R"({"path":"C:\\a.exe"})", "access denied", "",
       true, {R"(quarantineFile(C:\a.exe))"}, "FAILURE", "access denied", true},
      {"quarantine with a number for path", "QUARANTINE_FILE", R"({"path":5})", {}, "", true, {}, "FAILURE",
       kDecodeFailure, false},
      {"restore", "RESTORE_FILE_FROM_QUARANTINE", R"({"name":"9f1c"})", {}, "", true,
       {"restoreFileFromQuarantine(9f1c)"}, "SUCCESS", "", true},
      {"restore failing keeps its record", "RESTORE_FILE_FROM_QUARANTINE", R"({"name":"9f1c"})",
       "Original path not found for 9f1c", "", true, {"restoreFileFromQuarantine(9f1c)"}, "FAILURE",
       "Original path not found for 9f1c", true},
      {"delete", "DELETE_FILE_FROM_QUARANTINE", R"({"name":"9f1c"})", {}, "", false,
       {"deleteFileFromQuarantine(9f1c)"}, "SUCCESS", "", false},
      {"delete failing", "DELETE_FILE_FROM_QUARANTINE", R"({"name":"9f1c"})", "no such file", "", false,
       {"deleteFileFromQuarantine(9f1c)"}, "FAILURE", "no such file", false},
      {"add rule: named after the command, port cut", "ADD_FIREWALL_RULE",
       R"({"name":"evil","action":"BLOCK","direction":"OUTBOUND","ip":"1.2.3.4","port":443.9,"proto":"TCP"})", {},
       "Rule added", false, {"addFirewallRule(" + kFirewallJSON + ")"}, "SUCCESS", "Rule added", false},
      {"add rule failing", "ADD_FIREWALL_RULE",
       R"({"action":"BLOCK","direction":"OUTBOUND","ip":"1.2.3.4","port":443,"proto":"TCP"})", "exit status 1",
       "cmdlet failed", false, {"addFirewallRule(" + kFirewallJSON + ")"}, "FAILURE", "cmdlet failed", false},
      {"delete rule: its own ID, not the name param", "DELETE_FIREWALL_RULE",
       R"({"Name":"other-rule","action":"BLOCK","direction":"OUTBOUND","ip":"1.2.3.4","port":443,"proto":"TCP"})",
       {}, "", false, {"deleteFirewallRule(" + kFirewallJSON + ")"}, "SUCCESS", "", false},
      {"isolate: configured hosts in order, HTTPS port for the services without one", "ISOLATE", "null", {}, "Endpoint isolated", false,
       {R"(isolate(["endpoint.example:8443","syslog.example","vorpane.example:443"] )" + std::string(kID) + ")"},
       "SUCCESS", "Endpoint isolated", false},
      {"release", "RELEASE_FROM_ISOLATION", "null", {}, "Endpoint released", false, {"releaseFromIsolation()"},
       "SUCCESS", "Endpoint released", false},
      {"shutdown failing", "SHUTDOWN", "null", "exit status 1", "Access is denied.", false, {"shutdown()"},
       "FAILURE", "Access is denied.", false},
  };
  // Each case resets the call log and the scripted outcome, then builds a fresh command that
  // carries stale fields.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    err = c.err ? std::optional<Error>(Error(*c.err)) : std::nullopt;
    text = c.text;
    details = c.withRecord ? std::optional<json::Value>(kRecord) : std::nullopt;

    Command cmd = command(c.code, c.params);
    const auto before = Timestamp::now();
    Execute(cmd, ops);

    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(cmd.Status, c.status);
    EXPECT_EQ(cmd.Message, c.message);
    EXPECT_EQ(cmd.Details.has_value(), c.hasDetails);
    // Details are compared as parsed trees, so formatting differences do not matter.
    if (c.hasDetails && cmd.Details) {
      auto detailsTree = cmd.Details->value();
      ASSERT_TRUE(detailsTree.has_value());
      EXPECT_EQ(*detailsTree, kRecord);
    }
    // The timestamp must be renewed, not earlier than the call, and in UTC.
    EXPECT_FALSE(cmd.Timestamp.before(before));
    EXPECT_EQ(cmd.Timestamp.offsetSeconds(), 0);
    // Params go back as they came.
    auto paramsTree = cmd.Params.value();
    ASSERT_TRUE(paramsTree.has_value());
    // Params are compared as trees against the case's text, so Execute must leave them alone even
    // when it renames a firewall rule.
    EXPECT_EQ(*paramsTree, parsed(c.params));
  }
}

// After a successful command with an empty message and no details, both keys are left out, while
// params keep their received key order and the 1.50 literal.
TEST_F(DispatchTest, WrittenBackWithoutEmptyMessageOrAbsentDetails) {
  Command cmd = command("RELEASE_FROM_ISOLATION", R"({"b":2,"a":1.50})");
  Execute(cmd, ops);
  const std::string json = encoded(cmd);
  EXPECT_EQ(json.find("\"message\""), std::string::npos) << json;
  EXPECT_EQ(json.find("\"details\""), std::string::npos) << json;
  EXPECT_NE(json.find(R"("status":"SUCCESS")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("params":{"b":2,"a":1.50})"), std::string::npos) << json;
}

TEST_F(DispatchTest, ParamsWhoseTreeCannotBeMadeAgainRunNothing) {
  // Params text that does not parse again stands for a re-parse that failed (out of
  // memory): the command fails with the parser's error instead of running with defaults.
  auto message = std::make_shared<const std::string>(R"({"path":"C:\\x")");
  // Starts with null params, which are then replaced by a slice of message.
  Command cmd = command("QUARANTINE_FILE", "null");
  // The slice shares ownership of message and covers all of its text, an object without its
  // closing brace.
  cmd.Params = ReceivedJson::slice(message, *message);
  // Confirms the premise: this text cannot be turned back into a tree.
  ASSERT_FALSE(cmd.Params.value().has_value());
  Execute(cmd, ops);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(cmd.Status, "FAILURE");
  // rfind from position 0 only matches at the start, so this checks that the message begins with
  // the decode-failure prefix.
  EXPECT_EQ(cmd.Message.rfind("Error when decoding params, err=", 0), 0u) << cmd.Message;
  // Written back as it came.
  EXPECT_NE(encoded(cmd).find(std::string("\"params\":") + *message), std::string::npos) << encoded(cmd);
}

// Execute catches an exception from an operation and turns it into a FAILURE, with the exception
// text after a fixed prefix.
TEST_F(DispatchTest, AnOperationThatThrowsFailsOnlyItsCommand) {
  ops.shutdown = []() -> TextOutcome { throw std::runtime_error("boom"); };
  Command cmd = command("SHUTDOWN", "null");
  Execute(cmd, ops);
  EXPECT_EQ(cmd.Status, "FAILURE");
  EXPECT_EQ(cmd.Message, "Error when executing command, err=boom");
}

}  // namespace
}  // namespace corvel::command
