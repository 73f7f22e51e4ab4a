/*
 * Encloses a value in apostrophes and doubles each single-quote character in it. The input is read
 * byte by byte, except that a typographic quote's three-byte UTF-8 form is matched and copied
 * whole.
 */
#include "containment/powershell_quote.h"

namespace corvel::containment {

namespace {

// The UTF-8 forms of U+2018..U+201B: E2 80 98..9B.
constexpr bool isTypographicSingleQuote(std::string_view s, size_t i) {
  // The bound test keeps all three bytes inside s, so a quote cut short at the end goes through
  // the plain-byte branch.
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         static_cast<unsigned char>(s[i + 2]) >= 0x98 && static_cast<unsigned char>(s[i + 2]) <= 0x9B;
}

}  // namespace

std::string quotePowerShell(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '\'';
  for (size_t i = 0; i < value.size();) {
    // Example: it's becomes 'it''s'.
    if (value[i] == '\'') {
      out += "''";
      ++i;
    } else if (isTypographicSingleQuote(value, i)) {
      const std::string_view quote = value.substr(i, 3);
      out += quote;
      out += quote;
      i += 3;
    } else {
      out += value[i];
      ++i;
    }
  }
  out += '\'';
  return out;
}

}  // namespace corvel::containment
