// Windows command lines built from argument lists.
//
// A Windows program receives one command-line text and splits it itself; nearly every
// program (the C runtime's startup code, CommandLineToArgvW) splits it by the same rules:
// arguments are separated by spaces or tabs; a double quote starts or ends a quoted part;
// 2n backslashes followed by a quote give n backslashes and toggle quoting, 2n+1
// backslashes followed by a quote give n backslashes and a literal quote; backslashes not
// followed by a quote are literal. The program name (the first word) is read differently:
// it ends at the first space or tab unless it is quoted, and backslashes are always literal.
//
// The functions here produce texts that those rules split back into exactly the given
// arguments. Portable, so that the quoting is tested on every build.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvel {

// One argument as the splitting rules read it back: unchanged when it is not empty and
// holds no space, tab, line feed, vertical tab or double quote; otherwise in double quotes,
// with each quote escaped by a backslash and the backslashes before a quote (or before the
// closing quote) doubled.
std::string quoteWindowsArg(std::string_view arg);

// The program name in double quotes, so that a path with spaces is not read as a shorter
// program ("C:\Program Files\x.exe"). Windows file names cannot hold double quotes; any in
// `program` are dropped, since the program-name rule has no way to express them.
std::string quoteWindowsProgram(std::string_view program);

// The program (the first element, quoted by quoteWindowsProgram) followed by the other
// arguments, each quoted by quoteWindowsArg, separated by single spaces. Empty for an empty
// list.
std::string buildWindowsCommandLine(const std::vector<std::string>& args);

}  // namespace corvel
