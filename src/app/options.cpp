/*
 * Parses flags of the form -name value or -name=value, or the same with two dashes, each taking a
 * string, and builds the usage text shown for help and errors. Parsing stops at the first argument
 * that is not a flag, or just after "--", and what follows is left in rest.
 */
#include "app/options.h"

#include <algorithm>

namespace corvel::app {

std::string usageText(std::string_view program, const std::vector<OptionSpec>& specs) {
  std::vector<OptionSpec> sorted = specs;
  // Sorted by name, so the usage lists flags in the same order whatever the order of the specs.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const auto& s : sorted) {
    out += "  -" + s.name + " string\n    \t" + s.usage + "\n";
  }
  return out;
}

OptionParse parseOptions(std::string_view program, const std::vector<OptionSpec>& specs,
                         const std::vector<std::string>& args) {
  OptionParse r;
  for (const auto& s : specs) r.values[s.name] = "";
  auto failWith = [&](std::string line) {
    r.outcome = OptionParse::Outcome::kError;
    r.message = line + "\n" + usageText(program, specs);
    return r;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or an argument without a leading dash ends the options and is kept in rest.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    // A third dash or a bare "=" right after the dashes is malformed, e.g. "---x" or "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return failWith("bad flag syntax: " + a);
    bool hasValue = false;
    std::string value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const bool known = std::any_of(specs.begin(), specs.end(), [&](const auto& s) { return s.name == name; });
    if (!known) {
      // Help is recognized only when no spec is itself named help or h.
      if (name == "help" || name == "h") {
        r.outcome = OptionParse::Outcome::kHelp;
        r.message = usageText(program, specs);
        return r;
      }
      return failWith("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return failWith("flag needs an argument: -" + name);
      value = args[++i];
    }
    // A repeated flag keeps its last value.
    r.values[name] = value;
  }
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

}  // namespace corvel::app
