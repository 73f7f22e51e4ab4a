/*
 * Rebuilds the command tail by joining the arguments after argv[0] with single spaces.
 */
#include "installer/install_config.h"

namespace corvel::installer {

std::string commandTail(int argc, char** argv) {
  std::string out;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) out += ' ';
    out += argv[i];
  }
  return out;
}

}  // namespace corvel::installer
