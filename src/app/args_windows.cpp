/*
 * Rebuilds the arguments from the wide command line, converting each to UTF-8, and uses argv
 * unchanged when that command line cannot be parsed.
 */
#include "base/win/util.h"
// after windows.h
#include <shellapi.h>
#include "app/args.h"

namespace corvel::app {

std::vector<std::string> processArguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wargv == nullptr) return std::vector<std::string>(argv, argv + argc);
  // Holds the parsed array so that it is released when the function returns.
  win::LocalPtr<wchar_t*> owned(wargv);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(win::toUtf8(wargv[i]));
  return out;
}

}  // namespace corvel::app
