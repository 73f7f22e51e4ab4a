// Command-line options: "-name value", "-name=value", two dashes like one; parsing stops
// at the first argument that is not an option ("-" alone and anything not starting with
// a dash), and "--" ends the options and is consumed.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::app {

struct OptionSpec {
  std::string name;
  std::string usage;
};

struct OptionParse {
  enum class Outcome { kOk, kHelp, kError } outcome = Outcome::kOk;
  std::map<std::string, std::string> values;  // every defined option, "" when not given
  std::vector<std::string> rest;              // the arguments after the options
  // kError: the parser's error line followed by the usage text; kHelp: the usage text.
  std::string message;
};

// The usage text: "Usage of <program>:" then each option (sorted by name) with its usage.
std::string usageText(std::string_view program, const std::vector<OptionSpec>& specs);

// `args` are the arguments after the program name. An option that is not defined
// ("flag provided but not defined: -x"), one without its value ("flag needs an argument:
// -x") or a malformed one ("bad flag syntax: -=x") is kError; "-h", "-help" (or with two
// dashes) is kHelp.
OptionParse parseOptions(std::string_view program, const std::vector<OptionSpec>& specs,
                         const std::vector<std::string>& args);

}  // namespace corvel::app
