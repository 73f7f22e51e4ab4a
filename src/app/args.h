// The process's command-line arguments as UTF-8 texts (on Windows taken from the wide
// command line, so non-ASCII paths survive).
#pragma once

#include <string>
#include <vector>

namespace corvel::app {

// All arguments, the program name first.
std::vector<std::string> processArguments(int argc, char** argv);

}  // namespace corvel::app
