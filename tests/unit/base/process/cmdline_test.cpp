#include "base/process/cmdline.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

struct QuoteCase {
  std::string arg;
  std::string quoted;
};

TEST(QuoteWindowsArg, QuotesOnlyWhatTheSplittingRulesWouldChange) {
  const QuoteCase cases[] = {
      {"plain", "plain"},
      {"C:\\dir\\conf.json", "C:\\dir\\conf.json"},  // backslashes alone are literal
      {"C:\\dir\\", "C:\\dir\\"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"a\nb", "\"a\nb\""},
      {"a\vb", "\"a\vb\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      // Backslashes before a quote are doubled and the quote escaped: 2n+1.
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      // Trailing backslashes would escape the closing quote: 2n.
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"C:\\my dir\\\\", "\"C:\\my dir\\\\\\\\\""},
      // Backslashes inside, not before a quote, stay single.
      {"\\\\server\\share x", "\"\\\\server\\share x\""},
      {"ünï cødé", "\"ünï cødé\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteWindowsArg(c.arg), c.quoted) << c.arg;
}

TEST(BuildWindowsCommandLine, ProgramIsAlwaysQuotedAndItsBackslashesKept) {
  EXPECT_EQ(buildWindowsCommandLine({}), "");
  EXPECT_EQ(buildWindowsCommandLine({"C:\\Program Files\\Corvel\\corvel.exe", "-conf", "C:\\a b\\c.json", ""}),
            "\"C:\\Program Files\\Corvel\\corvel.exe\" -conf \"C:\\a b\\c.json\" \"\"");
  // The program name is read without backslash escapes: a trailing backslash stays single.
  EXPECT_EQ(buildWindowsCommandLine({"C:\\tools\\", "x"}), "\"C:\\tools\\\" x");
  EXPECT_EQ(buildWindowsCommandLine({"cmd\".exe"}), "\"cmd.exe\"");
}

}  // namespace
}  // namespace corvel
