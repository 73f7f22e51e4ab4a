#include "containment/powershell_quote.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

namespace corvel::containment {
namespace {

// The single-quote characters of PowerShell's tokenizer, as UTF-8.
const std::string kQuotes[] = {"'", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"};

size_t quoteAt(const std::string& s, size_t i) {
  for (const std::string& q : kQuotes)
    if (s.compare(i, q.size(), q) == 0) return q.size();
  return 0;
}

// Reads a single-quoted string literal at the start of `text` as PowerShell's tokenizer
// does: any quote character opens and closes it, a quote character followed by another one
// stands for the second. Returns the value and how much of the text the literal took.
std::optional<std::pair<std::string, size_t>> readLiteral(const std::string& text) {
  const size_t open = quoteAt(text, 0);
  if (open == 0) return std::nullopt;
  std::string value;
  for (size_t i = open; i < text.size();) {
    const size_t q = quoteAt(text, i);
    if (q == 0) {
      value += text[i++];
      continue;
    }
    const size_t next = quoteAt(text, i + q);
    if (next == 0) return std::pair{value, i + q};
    value += text.substr(i + q, next);
    i += q + next;
  }
  return std::nullopt;  // never closed
}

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
    const auto read = readLiteral(q);
    ASSERT_TRUE(read) << q;
    EXPECT_EQ(read->first, c.value);
    EXPECT_EQ(read->second, q.size()) << "the literal ends before the value does: " << q;
  }
}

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
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, std::size(alphabet) - 1);
  std::uniform_int_distribution<int> len(0, 10);
  for (int round = 0; round < 2000; ++round) {
    std::string v;
    for (int n = len(rng); n > 0; --n) v += alphabet[pick(rng)];
    const std::string q = quotePowerShell(v);
    const auto read = readLiteral(q);
    ASSERT_TRUE(read) << q;
    ASSERT_EQ(read->first, v) << q;
    ASSERT_EQ(read->second, q.size()) << q;
  }
}

}  // namespace
}  // namespace corvel::containment
