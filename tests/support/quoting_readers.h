// Readers for the texts the quoting functions produce, written from the rules of the
// programs that read them (the Windows command-line splitter, PowerShell's tokenizer for
// single-quoted literals). Shared by the unit tests and the fuzz targets.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvel::testing {

// The single-quote characters of PowerShell's tokenizer, as UTF-8.
inline const std::string kPowerShellQuotes[] = {"'", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"};

inline size_t powerShellQuoteAt(const std::string& s, size_t i) {
  for (const std::string& q : kPowerShellQuotes)
    if (s.compare(i, q.size(), q) == 0) return q.size();
  return 0;
}

// Reads a single-quoted string literal at the start of `text` as PowerShell's tokenizer
// does: any quote character opens and closes it, a quote character followed by another one
// stands for the second. Returns the value and how much of the text the literal took.
inline std::optional<std::pair<std::string, size_t>> readPowerShellLiteral(const std::string& text) {
  const size_t open = powerShellQuoteAt(text, 0);
  if (open == 0) return std::nullopt;
  std::string value;
  for (size_t i = open; i < text.size();) {
    const size_t q = powerShellQuoteAt(text, i);
    if (q == 0) {
      value += text[i++];
      continue;
    }
    const size_t next = powerShellQuoteAt(text, i + q);
    if (next == 0) return std::pair{value, i + q};
    value += text.substr(i + q, next);
    i += q + next;
  }
  return std::nullopt;  // never closed
}

// Splits a Windows command line as the C runtime's startup code does: the program name up
// to the first space or tab unless quoted (backslashes literal), then arguments separated
// by spaces or tabs, where 2n backslashes before a quote give n backslashes and toggle
// quoting, 2n+1 give n backslashes and a literal quote, and inside quotes a doubled quote
// is a literal quote.
inline std::vector<std::string> splitWindowsCommandLine(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  std::string program;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') program += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
  }
  out.push_back(program);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    out.push_back(arg);
  }
  return out;
}

}  // namespace corvel::testing
