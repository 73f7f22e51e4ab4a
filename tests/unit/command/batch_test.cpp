/*
 * Drives batch and command execution against scripted operations and checks what comes back. Each
 * test decodes a batch message and runs Execute with a CommandOperations whose lambdas record
 * their calls and return chosen outcomes. It then compares statuses, timestamps, the re-encoded
 * commands and the "Executed command" log lines captured by the fixture. The condition table pins
 * down which commands run after earlier successes, failures and skips, and how the batch status is
 * derived. The decodeBatch tests require the batch decoder to match parsing the whole document and
 * then decoding it, result or error, and require decoded commands to outlive their batch.
 */
#include "command/batch.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/codec.h"
#include "base/string_list.h"
#include "core/log.h"
#include "support/log_capture.h"

namespace corvel::command {
namespace {

class BatchTest : public ::testing::Test {
 protected:
  // Only records whose message is "Executed command" count, so other logging during Execute does
  // not disturb the per-command line checks.
  std::vector<corvel::testing::LogRecord> executedLines() const { return log.withMessage("Executed command"); }

  // Holds log records for the fixture's lifetime; tests that loop over cases clear it per case so
  // each case sees only its own lines.
  corvel::testing::LogCapture log;
};

// A failed encode yields a marker text, so it shows up as a mismatch in the comparisons.
std::string encodedJSON(const Command& c) { return json::encode(c).value_or("<unencodable>"); }

// The command with index i: an ISOLATE, whose scripted outcome the test looks up by ID.
std::string commandID(size_t i) { return "00000000-0000-4000-8000-" + std::string(11, '0') + std::to_string(i); }

// Reading the table: AND runs after a success and OR after a failure. After a success, a skipped
// command also blocks a following AND, while after a failure skips leave OR admitted. FINALLY runs
// once any command has run. A command with the key absent or empty runs only if nothing ran before
// it. Only the exact upper-case words are admitted. The batch ends FAILURE if any command that ran
// failed, else SUCCESS.
TEST_F(BatchTest, RunsCommandsUnderTheirConditions) {
  enum Outcome { kOk, kFails };
  struct Step {
    // With "" the key is present with an empty text; the cases treat it like an absent key.
    std::string condition;  // "-": the key is absent
    Outcome outcome;
    bool runs;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* status;
    // The last two cases send FAILURE to show that Execute replaces the received status instead of
    // keeping it.
    const char* received = "SUCCESS";  // the batch status the service sent
  };
  const Case cases[] = {
      {"A ok, B AND ok: C OR skipped", {{"-", kOk, true}, {"AND", kOk, true}, {"OR", kOk, false}}, "SUCCESS"},
      {"A ok, B AND fails: C OR runs", {{"-", kOk, true}, {"AND", kFails, true}, {"OR", kOk, true}}, "FAILURE"},
      {"A fails: B AND skipped, C OR runs", {{"-", kFails, true}, {"AND", kOk, false}, {"OR", kOk, true}}, "FAILURE"},
      {"A ok: B OR skipped, so C AND skipped; D FINALLY runs",
       {{"-", kOk, true}, {"OR", kOk, false}, {"AND", kOk, false}, {"FINALLY", kOk, true}},
       "SUCCESS"},
      {"two without a condition: the second skipped", {{"-", kOk, true}, {"", kOk, false}}, "SUCCESS"},
      {"first AND skipped; a later unconditioned one runs first",
       {{"AND", kOk, false}, {"-", kOk, true}, {"AND", kOk, true}},
       "SUCCESS"},
      {"first OR skipped; a later unconditioned one runs first", {{"OR", kOk, false}, {"", kFails, true}}, "FAILURE"},
      {"first FINALLY skipped; a later unconditioned one runs first",
       {{"FINALLY", kOk, false}, {"-", kOk, true}, {"FINALLY", kOk, true}},
       "SUCCESS"},
      {"lower-case and never admitted, and drops the pending AND",
       {{"-", kOk, true}, {"and", kOk, false}, {"AND", kOk, false}, {"FINALLY", kOk, true}},
       "SUCCESS"},
      {"other texts never admitted", {{"-", kFails, true}, {"or", kOk, false}, {"XOR", kOk, false}, {"OR", kOk, true}},
       "FAILURE"},
      {"a skip after a failure keeps OR admitted",
       {{"-", kFails, true}, {"AND", kOk, false}, {"AND", kOk, false}, {"OR", kOk, true}, {"AND", kOk, true}},
       "FAILURE"},
      {"first fails, OR succeeds: still FAILURE", {{"-", kFails, true}, {"OR", kOk, true}}, "FAILURE"},
      {"FINALLY after a failure runs; a later failure keeps FAILURE",
       {{"-", kFails, true}, {"FINALLY", kOk, true}, {"FINALLY", kFails, true}},
       "FAILURE"},
      {"FINALLY after OR ran and AND after FINALLY",
       {{"-", kFails, true}, {"OR", kOk, true}, {"FINALLY", kOk, true}, {"AND", kOk, true}},
       "FAILURE"},
      {"received SUCCESS, a command fails: FAILURE", {{"-", kFails, true}}, "FAILURE"},
      {"received FAILURE, every command skipped: reset, then SUCCESS", {{"AND", kOk, false}, {"OR", kOk, false}},
       "SUCCESS", "FAILURE"},
      {"commands absent: SUCCESS", {}, "SUCCESS", "FAILURE"},
  };

  // Nothing carries over between cases: the log is cleared, and the batch, recorders and outcome
  // map are rebuilt inside the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();

    // The batch as the service sends it; the commands carry values the agent must keep
    // when it skips them.
    std::string text = std::string(R"({"id":"11111111-2222-4333-8444-555555555555","status":")") + c.received +
                       R"(","timestamp":"2020-01-02T03:04:05.5+01:00")";
    // The commands key is left out for an empty step list, so the "commands absent" case decodes
    // to an unset Commands.
    if (!c.steps.empty()) {
      text += R"(,"commands":[)";
      for (size_t i = 0; i < c.steps.size(); ++i) {
        if (i) text += ",";
        // Each command carries a status, message, details, a nanosecond timestamp with a -07:00
        // offset, and params with keys out of order and a 2.50 literal. The skipped-command check
        // can then see that none of these is normalised.
        text += R"({"id":")" + commandID(i) +
                R"(","code":"ISOLATE","status":"SENT","message":"from the service","details":{"k":[1.0]},)"
                R"("timestamp":"2019-05-06T07:08:09.123456789-07:00","params":{"Z":1,"a":2.50})";
        // A "-" step writes no condition key; any other text, even empty, is written as given.
        if (c.steps[i].condition != "-") text += R"(,"condition":")" + c.steps[i].condition + R"(")";
        text += "}";
      }
      text += "]";
    }
    text += "}";
    Batch batch;
    ASSERT_TRUE(json::decode(text, batch).has_value()) << text;
    std::vector<std::string> received;
    // These encodings, taken before Execute, are what skipped commands must still match
    // afterwards.
    if (batch.Commands)
      for (const auto& cmd : *batch.Commands) received.push_back(encodedJSON(cmd));

    std::vector<std::string> ran;
    std::vector<std::string> batchStatusWhileRunning;
    std::map<std::string, Outcome> outcome;
    // Operations only see the command ID, so outcomes are keyed by it.
    for (size_t i = 0; i < c.steps.size(); ++i) outcome[commandID(i)] = c.steps[i].outcome;
    CommandOperations ops;
    // Every command has code ISOLATE, so this one lambda sees each command that runs; it records
    // the ID and the batch status at the moment of the call.
    ops.isolate = [&](const std::vector<std::string>&, const std::string& id) {
      ran.push_back(id);
      batchStatusWhileRunning.push_back(batch.Status);
      // A failure returns both a text and an error; the executed command's Message is expected to
      // be that text.
      if (outcome[id] == kFails) return TextOutcome{"isolation failed " + id, Error("exit status 1")};
      return TextOutcome{"", std::nullopt};
    };

    // Taken before Execute so the stamped batch time can be checked as not earlier.
    const auto before = Timestamp::now();
    Execute(batch, ops);

    std::vector<std::string> wantRan;
    for (size_t i = 0; i < c.steps.size(); ++i)
      if (c.steps[i].runs) wantRan.push_back(commandID(i));
    EXPECT_EQ(ran, wantRan);
    // For every command that ran, the batch status seen at its call must differ from the received
    // one, so Execute has changed the status before the first command runs.
    for (const auto& s : batchStatusWhileRunning) EXPECT_NE(s, c.received);
    EXPECT_EQ(batch.Status, c.status);
    EXPECT_FALSE(batch.Timestamp.before(before));
    // The new timestamp must be in UTC, unlike the +01:00 one received.
    EXPECT_EQ(batch.Timestamp.offsetSeconds(), 0);

    // An absent list must stay absent and a present one present; the indexing below relies on
    // this.
    ASSERT_EQ(batch.Commands.has_value(), !c.steps.empty());
    const auto lines = executedLines();
    // Walks the execution lines in order, advanced only for commands that ran.
    size_t line = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Command& cmd = (*batch.Commands)[i];
      SCOPED_TRACE(commandID(i));
      if (!c.steps[i].runs) {
        EXPECT_EQ(encodedJSON(cmd), received[i]);  // skipped: exactly as it came
        continue;
      }
      const bool fails = c.steps[i].outcome == kFails;
      EXPECT_EQ(cmd.Status, fails ? "FAILURE" : "SUCCESS");
      EXPECT_EQ(cmd.Message, fails ? "isolation failed " + commandID(i) : "");
      // The received details are dropped for a command that ran.
      EXPECT_FALSE(cmd.Details.has_value());
      ASSERT_LT(line, lines.size());
      const auto& attrs = lines[line++].attrs;
      // Each line carries exactly four attributes in this order; details log as a null value when
      // the command has none.
      ASSERT_EQ(attrs.size(), 4u);
      EXPECT_EQ(attrs[0].key, "commandID");
      EXPECT_EQ(attrs[0].value.str(), commandID(i));
      EXPECT_EQ(attrs[1].key, "commandStatus");
      EXPECT_EQ(attrs[1].value.str(), cmd.Status);
      EXPECT_EQ(attrs[2].key, "commandMessage");
      EXPECT_EQ(attrs[2].value.str(), cmd.Message);
      EXPECT_EQ(attrs[3].key, "commandDetails");
      EXPECT_EQ(attrs[3].value.kind(), log::AttrValue::Kind::kNull);
    }
    EXPECT_EQ(line, lines.size());  // one line per executed command, none for skips
  }
}

// Three forms of an empty batch: the key absent, null, and an empty array. Absent and null both
// encode back as null, the empty array as [].
TEST_F(BatchTest, EmptyBatchesSucceedAndComeBackInTheirForm) {
  for (const auto& [commands, written] : std::vector<std::pair<std::string, std::string>>{
           {"", "null"}, {R"(,"commands":null)", "null"}, {R"(,"commands":[])", "[]"}}) {
    Batch batch;
    ASSERT_TRUE(json::decode(R"({"id":"11111111-2222-4333-8444-555555555555","status":"FAILURE")" + commands + "}",
                             batch)
                    .has_value());
    // Default operations are passed because nothing should run; the batch still goes from FAILURE
    // to SUCCESS and gets a non-zero time.
    Execute(batch, CommandOperations{});
    EXPECT_EQ(batch.Status, "SUCCESS");
    EXPECT_FALSE(batch.Timestamp.isZero());
    // The encoding writes id, status, timestamp and commands in that order, using the fresh
    // timestamp's own text.
    EXPECT_EQ(json::encode(batch).value_or(""),
              R"({"id":"11111111-2222-4333-8444-555555555555","status":"SUCCESS","timestamp":")" +
                  batch.Timestamp.toString() + R"(","commands":)" + written + "}");
  }
  // No command ran, so no execution line is logged.
  EXPECT_TRUE(executedLines().empty());
}

// An operation that fails but still returns details: status and message come from the error, and
// the details log as a JSON-kind attribute.
TEST_F(BatchTest, LogsDetailsAsTheirJSON) {
  Batch batch;
  ASSERT_TRUE(json::decode(R"({"commands":[{"code":"QUARANTINE_FILE","params":{"path":"C:\\a<b>.exe"}}]})", batch)
                  .has_value());
  CommandOperations ops;
  ops.quarantineFile = [](const std::string& path) {
    return DetailsOutcome{json::Value::object({{"path", json::Value::string(path)}}), Error("access denied")};
  };
  Execute(batch, ops);
  const auto lines = executedLines();
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].attrs.size(), 4u);
  EXPECT_EQ(lines[0].attrs[1].value.str(), "FAILURE");
  EXPECT_EQ(lines[0].attrs[2].value.str(), "access denied");
  EXPECT_EQ(lines[0].attrs[3].value.kind(), log::AttrValue::Kind::kJson);
  // The logged text is the compact JSON of the details, with the backslash escaped and < and >
  // left as they are.
  EXPECT_EQ(lines[0].attrs[3].value.str(), R"({"path":"C:\\a<b>.exe"})");
}

// What a batch message decodes to the generic way: the whole document parsed, then decoded.
std::string decodedAsTree(const std::string& message) {
  Batch batch;
  auto value = json::parseFirst(message);
  // Errors from parsing and from decoding are both turned into text, so they compare with
  // decodedAsBatch's errors.
  if (!value) return "error: " + value.error().message();
  if (auto s = json::decodeValue(*value, batch); !s) return "error: " + s.error().message();
  return json::encode(batch).value_or("<unencodable>");
}

// Runs decodeBatch and renders the result or error the same way as decodedAsTree, so the two
// strings can be compared directly.
std::string decodedAsBatch(const std::string& message) {
  auto batch = decodeBatch(message);
  if (!batch) return "error: " + batch.error().message();
  return json::encode(*batch).value_or("<unencodable>");
}

// The cases cover repeated and case-variant keys, wrong types at each level, and truncated and
// trailing input. They also cover non-object roots, an empty message, a byte that is not valid
// UTF-8, the depth limit and one beyond it, and params placed, repeated and nested in many ways.
TEST(DecodeBatch, GivesWhatTheWholeDocumentDecodesTo) {
  const std::string id = R"("id":"11111111-2222-4333-8444-555555555555")";
  const std::string cmd = R"({"id":"00000000-0000-4000-8000-000000000001","code":"QUARANTINE_FILE",)"
                          R"("status":"PENDING","params":{"path":"C:\\a\u00e9\/b.exe","n":1.50,"m":[1,{"x":null}]},)"
                          R"("condition":"AND","extra":{"commands":[1]}})";
  // Nested arrays in a command's params that make the document exactly `depth` deep.
  auto nested = [](int depth) {
    // Example: for a depth of 6, arrays is 2 and the document is
    // {"commands":[{"params":{"p":[[]]}}]}, six levels counting the root.
    const int arrays = depth - 4;  // the root, the commands, the command, its params
    return R"({"commands":[{"params":{"p":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}}]}";
  };
  const std::string cases[] = {
      "{" + id + R"(,"status":"NEW","timestamp":"2026-01-02T03:04:05Z","commands":[)" + cmd + "," + cmd + "]}",
      R"({"Commands":[)" + cmd + "]," + id + R"(,"ID":"11111111-2222-4333-8444-000000000000"})",
      R"({"commands":[)" + cmd + R"(],"commands":null})",
      R"({"commands":null,"commands":[]})",
      R"({"commands":[)" + cmd + R"(],"COMMANDS":[{"code":"SHUTDOWN"}]})",
      R"({"commands":"x","status":"after"})",
      R"({"commands":[{"code":5},{"code":"SHUTDOWN","status":7}]})",
      R"({"id":5,"commands":[{"code":5}]})",
      R"({"commands":[{"code":5}],"id":5})",
      R"({"commands":[{"id":"not a uuid"}],"timestamp":"yesterday"})",
      R"({"commands":[{"params":[1]},{"params":"x"},null,7]})",
      R"({"commands":[{"code":5}],)",
      R"({"commands":[{"code":"SHUTDOWN"}]}{"trailing":)",
      R"({"unknown":{"a":[[[{"b":"c"}]]]},"commands":[]})",
      "[]",
      "null",
      R"("text")",
      "",
      "{\"commands\":[\"\xff\"]}",
      nested(json::kMaxDepth),
      nested(json::kMaxDepth + 1),
      // Params are kept as their text in the message: where each lies, and which is taken.
      R"({"commands":[{"params":{"a":1}},{"params":{"a":[1,2.50]},"code":"X"},{"params":{"b":true}}]})",
      R"({"commands":[{"params":{"a":-0,"b":1E3,"c":"x"},"n":1},{"params":{}}, {"params" : { "s" : "}{][\"," } }]})",
      "{\"commands\":[\n {\"params\":\n\t{\"p\":\"\\u003c\\/\\u00e9<>&\\\\\"}\r\n}\n]}",
      R"({"commands":[{"params":{"a":1},"params":null},{"params":null,"params":{"b":2}}]})",
      R"({"commands":[{"params":{"a":1},"PARAMS":{"b":2},"Params":{"c":3}},{"PaRaMs":{"d":4},"x":{"params":{"e":5}}}]})",
      R"({"commands":[{"params":{"params":{"params":[{"params":{}}]}}}]})",
      R"({"commands":[{"params":{"a":1},"params":[2]}]})",
      R"({"commands":[{"params":[{"a":1}]},[{"params":{"a":1}}],{"params":{"a":1}}]})",
      R"({"commands":[{"params":{"a":1}}],"commands":[{"params":{"b":2}}]})",
      R"({"commands":[{"params":{"a":1}}],"params":{"b":2},"x":[{"params":{}}]})",
      R"({"commands":[{"params":{"a":1)",
      R"({"commands":[{"params":{"a":1}, "code":5}]})",
  };
  // Equality covers failures too: both paths must fail with the same message.
  for (const auto& message : cases) EXPECT_EQ(decodedAsBatch(message), decodedAsTree(message)) << message;
}

// The command is copied out of an inner scope, so the decoded batch is gone before its params are
// used.
TEST(DecodeBatch, CommandsKeepTheirParamsBeyondTheBatch) {
  Command kept;
  {
    auto batch = decodeBatch(R"({"commands":[{"code":"QUARANTINE_FILE","params":{"path":"C:\\a b.exe","n":1.0}}]})");
    ASSERT_TRUE(batch.has_value());
    ASSERT_TRUE(batch->Commands && batch->Commands->size() == 1);
    kept = (*batch->Commands)[0];
  }
  // The params still encode with their received 1.0 literal, and Execute below still decodes the
  // path from them.
  EXPECT_EQ(json::encode(kept.Params).value_or(""), R"({"path":"C:\\a b.exe","n":1.0})");
  std::string path;
  CommandOperations ops;
  ops.quarantineFile = [&](const std::string& p) {
    path = p;
    return DetailsOutcome{};
  };
  Execute(kept, ops);
  EXPECT_EQ(path, "C:\\a b.exe");
}

// contains and remove compare case-sensitively. An empty string counts as an ordinary element.
// remove drops only the first match and returns the list unchanged when nothing matches.
TEST(HelperArray, ContainsAndRemove) {
  const std::vector<std::string> list{"AND", "FINALLY", "AND"};
  EXPECT_TRUE(string_list::contains(list, "FINALLY"));
  EXPECT_FALSE(string_list::contains(list, "and"));
  EXPECT_FALSE(string_list::contains({}, ""));
  EXPECT_TRUE(string_list::contains({""}, ""));
  EXPECT_EQ(string_list::remove(list, "AND"), (std::vector<std::string>{"FINALLY", "AND"}));
  EXPECT_EQ(string_list::remove(list, "OR"), list);
  EXPECT_EQ(string_list::remove({}, "AND"), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvel::command
