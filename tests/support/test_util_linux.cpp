/*
 * POSIX forms of the test helpers: setenv or unsetenv for the environment, and the fixed text of a
 * read error on a closed descriptor.
 */
#include <cstdlib>

#include "support/test_util.h"

namespace corvel::testing {

void setEnvironmentVariable(const char* name, const std::optional<std::string>& value) {
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

std::string closedFileReadError(const std::string& path) { return "read " + path + ": Bad file descriptor"; }

}  // namespace corvel::testing
