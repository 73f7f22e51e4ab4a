/*
 * Sets or clears a process environment variable for Windows tests, through its wide-character
 * form.
 */
#include <cstdlib>

#include "base/win_util.h"
#include "test_util.h"

namespace corvel::testing {

void setEnvironmentVariable(const char* name, const std::optional<std::string>& value) {
  // An absent value passes an empty string, which makes _wputenv_s remove the variable.
  _wputenv_s(win::toWide(name).c_str(), value ? win::toWide(*value).c_str() : L"");
}

}  // namespace corvel::testing
