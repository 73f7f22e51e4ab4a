#include "base/win/util.h"
#include "installer/install_config.h"

namespace corvel::installer {

std::string commandTail(int, char**) {
  // The raw text, not the C runtime's split: the values in it are not quoted for splitting.
  const std::string line = win::toUtf8(GetCommandLineW());
  return std::string(skipProgramName(line));
}

}  // namespace corvel::installer
