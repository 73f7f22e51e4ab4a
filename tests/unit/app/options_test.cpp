/*
 * Runs parseOptions over a table of argument lists with two string options, checking the outcome,
 * the parsed values, the leftover arguments and the message. Help returns only the usage text,
 * with options sorted by name. An error puts one line naming the problem above that same text.
 */
#include "app/options.h"

#include <gtest/gtest.h>

namespace corvel::app {
namespace {

const std::vector<OptionSpec> kSpecs = {{"service", "Control the system service."}, {"conf", "Path to config file"}};
const char* kUsage =
    "Usage of corvel:\n"
    "  -conf string\n"
    "    \tPath to config file\n"
    "  -service string\n"
    "    \tControl the system service.\n";

TEST(Options, ParseTable) {
  using O = OptionParse::Outcome;
  // The rows show the rules: an empty value after = is accepted, and a separate value may itself
  // start with a dash. Parsing stops at the first non-flag or at a lone dash, which stay in rest,
  // while a double dash is dropped; an empty name or three dashes is bad syntax.
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string service, conf;
    std::vector<std::string> rest;
    std::string firstLine;
  } cases[] = {
      {{}, O::kOk, "", "", {}, ""},
      {{"-service", "install", "-conf", "C:\\c.json"}, O::kOk, "install", "C:\\c.json", {}, ""},
      {{"--service=start"}, O::kOk, "start", "", {}, ""},
      {{"-conf=", "x"}, O::kOk, "", "", {"x"}, ""},
      {{"-conf", "-service"}, O::kOk, "", "-service", {}, ""},
      {{"config.json", "-service", "stop"}, O::kOk, "", "", {"config.json", "-service", "stop"}, ""},
      {{"-", "-service", "stop"}, O::kOk, "", "", {"-", "-service", "stop"}, ""},
      {{"--", "-service", "stop"}, O::kOk, "", "", {"-service", "stop"}, ""},
      {{"-x"}, O::kError, "", "", {}, "flag provided but not defined: -x"},
      {{"-service"}, O::kError, "", "", {}, "flag needs an argument: -service"},
      {{"-=x"}, O::kError, "", "", {}, "bad flag syntax: -=x"},
      {{"---conf", "x"}, O::kError, "", "", {}, "bad flag syntax: ---conf"},
      {{"-h"}, O::kHelp, "", "", {}, ""},
      {{"--help"}, O::kHelp, "", "", {}, ""},
  };
  for (const auto& c : cases) {
    const auto r = parseOptions("corvel", kSpecs, c.args);
    // No case number is kept, so failures are labelled by the first argument.
    const std::string where = c.args.empty() ? "(none)" : c.args[0];
    ASSERT_EQ(r.outcome, c.outcome) << where;
    if (c.outcome == O::kOk) {
      EXPECT_EQ(r.values.at("service"), c.service) << where;
      EXPECT_EQ(r.values.at("conf"), c.conf) << where;
      EXPECT_EQ(r.rest, c.rest) << where;
    } else if (c.outcome == O::kError) {
      EXPECT_EQ(r.message, c.firstLine + "\n" + kUsage) << where;
    } else {
      EXPECT_EQ(r.message, kUsage);
    }
  }
}

}  // namespace
}  // namespace corvel::app
