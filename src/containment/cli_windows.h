// How the Windows process runner finds the program of a prepared command. Windows build only.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvel::containment {

// The full path of the program to start:
// - "cmd" and "powershell" (any letter case, with or without ".exe") are the system's own,
//   under the system directory: <sys>\cmd.exe and <sys>\WindowsPowerShell\v1.0\powershell.exe.
//   No search takes place, so no program planted in the working directory or in a
//   directory early on PATH is ever run in their place;
// - a name with a directory part is taken as it stands;
// - any other name is looked up in the directories of PATH only (never the working
//   directory), as given when it has an extension, else with the ".com" and ".exe"
//   extensions of PATHEXT in their order (".com" and ".exe" without PATHEXT).
// Only ".exe" and ".com" files are started: a batch file would be run by the command
// interpreter, which reads its command line by other rules than the quoting assumes.
// A name that is found nowhere gives an error of kind kNotFound.
Result<std::wstring> resolveProgramPath(std::string_view program);

}  // namespace corvel::containment
