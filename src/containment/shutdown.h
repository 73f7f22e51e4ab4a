// Powering the host off through the command interpreter.
#pragma once

#include "base/result.h"
#include "containment/cli.h"

namespace corvel::containment {

// Windows: "cmd" "/C" "shutdown" "/p" "/f"; Linux: "shutdown" "-P" "now".
PreparedCommand newShutdownCmd();

// Runs newShutdownCmd() with executeCLICommand and returns its outcome unchanged.
TextOutcome shutdown();

}  // namespace corvel::containment
