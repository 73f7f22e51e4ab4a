// The quoting of values handed to PowerShell and to Windows programs: whatever the bytes,
// the quoted text reads back as exactly the value (one PowerShell literal that ends where
// the text ends; the command line splits into exactly the argument list).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/process/cmdline.h"
#include "containment/powershell_quote.h"
#include "fuzz_util.h"
#include "support/quoting_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvel;
  const std::string input(reinterpret_cast<const char*>(data), size);

  const std::string literal = containment::quotePowerShell(input);
  const auto read = testing::readPowerShellLiteral(literal);
  CORVEL_FUZZ_CHECK(read.has_value());
  CORVEL_FUZZ_CHECK(read->first == input);
  CORVEL_FUZZ_CHECK(read->second == literal.size());

  // NUL separates the arguments (a command line cannot hold one); the first is the program.
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      args.push_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string program;
  for (char c : args[0])
    if (c != '"') program += c;
  args[0] = program;
  const std::vector<std::string> split = testing::splitWindowsCommandLine(buildWindowsCommandLine(args));
  CORVEL_FUZZ_CHECK(split == args);
  return 0;
}
