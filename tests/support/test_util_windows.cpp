/*
 * Windows forms of the test helpers, working on the wide-character environment and the system's
 * text for an invalid handle.
 */
#include <cstdlib>

#include "base/win/util.h"
#include "support/test_util.h"

namespace corvel::testing {

void setEnvironmentVariable(const char* name, const std::optional<std::string>& value) {
  // _wputenv_s with an empty value removes the variable, so both none and an empty string delete
  // it.
  _wputenv_s(win::toWide(name).c_str(), value ? win::toWide(*value).c_str() : L"");
}

std::string closedFileReadError(const std::string& path) {
  return "ReadFile " + path + ": " + win::errorText(ERROR_INVALID_HANDLE);
}

}  // namespace corvel::testing
