/*
 * Resolves the program for this platform and runs it, returning the runner's outcome. A failed
 * lookup or an exception gives empty text and an error, the exception as "start <program>:
 * <reason>".
 */
#include "containment/cli.h"

#include <exception>

#include "base/format.h"
#include "base/process/process.h"

namespace corvel::containment {

TextOutcome executeCLICommand(const PreparedCommand& cmd) {
  try {
    auto program = containment::programPath(cmd.program);
    if (!program) return TextOutcome{"", program.error()};
    return runProcess(ProcessLaunch{*program, cmd.program, cmd.args, false});
  } catch (const std::exception& e) {
    return TextOutcome{"", Error(format("start %s: %s", cmd.program, e.what()))};
  }
}

}  // namespace corvel::containment
