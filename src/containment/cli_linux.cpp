/*
 * Leaves the program name unchanged, so any PATH search happens when the process starts.
 */
#include "containment/cli.h"

namespace corvel::containment {

Result<std::string> programPath(std::string_view program) { return std::string(program); }

}  // namespace corvel::containment
