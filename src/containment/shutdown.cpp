#include "containment/shutdown.h"

namespace corvel {

TextOutcome shutdown() { return executeCLICommand(newShutdownCmd()); }

}  // namespace corvel
