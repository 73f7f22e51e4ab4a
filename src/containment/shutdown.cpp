/*
 * Runs the platform's power-off command and returns its outcome.
 */
#include "containment/shutdown.h"

namespace corvel::containment {

TextOutcome shutdown() { return executeCLICommand(newShutdownCmd()); }

}  // namespace corvel::containment
