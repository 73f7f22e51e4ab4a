// PowerShell single-quoted string literals.
//
// PowerShell reads nothing inside a single-quoted string as code: no variables, no
// subexpressions ("$(...)"), no escapes (the backtick), and no statement separators; the
// string ends only at a single-quote character that is not doubled. PowerShell counts
// four characters as single quotes: the apostrophe U+0027 and the typographic quotes
// U+2018, U+2019, U+201A and U+201B, and any of them doubled stands for one literal
// character. Doubling all four keeps a value inside its literal whatever it holds.
// Portable, so that the quoting is tested on every build.
#pragma once

#include <string>
#include <string_view>

namespace corvel::containment {

// `value` as one PowerShell single-quoted string: enclosed in apostrophes, with each of
// the four single-quote characters doubled. Bytes that are not valid UTF-8 are copied
// unchanged (they cannot form a quote character).
std::string quotePowerShell(std::string_view value);

}  // namespace corvel::containment
