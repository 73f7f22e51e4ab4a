// Running the host's command-line tools (PowerShell, the command interpreter) with their
// standard error captured.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvel::containment {

// A program and its ordered argument values. The child inherits the agent's environment
// and working directory.
struct PreparedCommand {
  std::string program;
  std::vector<std::string> args;

  bool operator==(const PreparedCommand&) const = default;
};

// Runs the command to its end. `text` is every byte the child wrote to its standard error,
// unchanged (empty when nothing); `err` is set when the program cannot be found or started
// or exits with a status other than 0. Standard input is not attached; standard output is
// discarded.
TextOutcome executeCLICommand(const PreparedCommand& cmd);

// The file to start for the command's program: Linux, the name as it stands (looked up in
// PATH); Windows, see resolveProgramPath.
Result<std::string> programPath(std::string_view program);

}  // namespace corvel::containment
