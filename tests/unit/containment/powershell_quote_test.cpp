/*
 * Checks quotePowerShell, which wraps a value in single quotes and doubles each single quote and
 * each three-byte sequence the cases show doubled. Every quoted result is read back with
 * readPowerShellLiteral from the test support. The value must come back unchanged, and the literal
 * must span the whole output, so nothing follows its closing quote. Fixed cases pin the exact
 * output, and a seeded random run covers mixtures of quotes, cut-off sequences and shell syntax.
 */
#include "containment/powershell_quote.h"

#include <gtest/gtest.h>

#include <random>

#include "support/quoting_readers.h"

namespace corvel::containment {
namespace {

using corvel::testing::readPowerShellLiteral;

// Dollar signs, backticks, double quotes and line breaks are copied as they are, because a
// single-quoted literal does not interpret them.
TEST(PowerShellQuote, HostileValuesStayOneLiteral) {
  const struct {
    std::string value;
    std::string quoted;
  } cases[] = {
      {"", "''"},
      {"10.0.0.1", "'10.0.0.1'"},
      {"it's", "'it''s'"},
      {"'; Remove-Item C:\\ -Recurse; '", "'''; Remove-Item C:\\ -Recurse; '''"},
      {"a\xE2\x80\x99; calc; \xE2\x80\x98", "'a\xE2\x80\x99\xE2\x80\x99; calc; \xE2\x80\x98\xE2\x80\x98'"},
      {"\xE2\x80\x9A\xE2\x80\x9B", "'\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B'"},
      {"$(Stop-Computer) `n $env:PATH", "'$(Stop-Computer) `n $env:PATH'"},
      {"\"double\" and spaces", "'\"double\" and spaces'"},
      {"line\r\nnext", "'line\r\nnext'"},
      {"\xE2\x80\x9C\xE2\x80\x9D", "'\xE2\x80\x9C\xE2\x80\x9D'"},  // typographic double quotes: no quotes here
      {"\xE2\x80", "'\xE2\x80'"},                                  // a cut-off sequence is copied
      {"x\xE2\x80\x99", "'x\xE2\x80\x99\xE2\x80\x99'"},
  };
  for (const auto& c : cases) {
    const std::string q = quotePowerShell(c.value);
    EXPECT_EQ(q, c.quoted);
    const auto read = readPowerShellLiteral(q);
    ASSERT_TRUE(read) << q;
    EXPECT_EQ(read->first, c.value);
    // The second field is the number of bytes the reader consumed. Equality with q.size() means
    // the literal closes at the last byte.
    EXPECT_EQ(read->second, q.size()) << "the literal ends before the value does: " << q;
  }
}

// The alphabet mixes quote sequences with their cut-off prefixes, so doubling must act only on
// complete sequences.
TEST(PowerShellQuote, RandomValuesReadBackWhole) {
  const std::string alphabet[] = {"'",
                                  "\xE2\x80\x98",
                                  "\xE2\x80\x99",
                                  "\xE2\x80\x9A",
                                  "\xE2\x80\x9B",
                                  "\xE2\x80",
                                  "\xE2",
                                  "a",
                                  " ",
                                  ";",
                                  "$",
                                  "`",
                                  "\"",
                                  "\n"};
  // The fixed seed makes the 2000 random values, each 0 to 10 pieces long, the same on every run.
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, std::size(alphabet) - 1);
  std::uniform_int_distribution<int> len(0, 10);
  for (int round = 0; round < 2000; ++round) {
    std::string v;
    for (int n = len(rng); n > 0; --n) v += alphabet[pick(rng)];
    const std::string q = quotePowerShell(v);
    const auto read = readPowerShellLiteral(q);
    ASSERT_TRUE(read) << q;
    ASSERT_EQ(read->first, v) << q;
    ASSERT_EQ(read->second, q.size()) << q;
  }
}

}  // namespace
}  // namespace corvel::containment
