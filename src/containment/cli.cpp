#include "containment/cli.h"

#include <exception>

#include "base/format.h"

namespace corvel {

TextOutcome executeCLICommand(const PreparedCommand& cmd) {
  try {
    return containment::runProcess(cmd);
  } catch (const std::exception& e) {
    return TextOutcome{"", Error(format("start %s: %s", cmd.program, e.what()))};
  }
}

}  // namespace corvel
