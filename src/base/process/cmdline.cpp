/*
 * Builds Windows command lines that the usual splitting rules read back as the given arguments.
 * The program name is only wrapped in quotes, and the other arguments are quoted and escaped when
 * needed.
 */
#include "base/process/cmdline.h"

namespace corvel {

std::string quoteWindowsArg(std::string_view arg) {
  // An empty argument must be quoted, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out;
  out.reserve(arg.size() + 2);
  out += '"';
  size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // For a\"b the one pending backslash becomes three before the quote, giving "a\\\"b", which
    // reads back as one backslash and a literal quote.
    if (c == '"') {
      // The pending backslashes and the quote itself are escaped.
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote would escape it: double them.
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

std::string quoteWindowsProgram(std::string_view program) {
  std::string out;
  out.reserve(program.size() + 2);
  out += '"';
  for (const char c : program)
    if (c != '"') out += c;
  out += '"';
  return out;
}

std::string buildWindowsCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i == 0) {
      out += quoteWindowsProgram(args[i]);
    } else {
      out += ' ';
      out += quoteWindowsArg(args[i]);
    }
  }
  return out;
}

}  // namespace corvel
