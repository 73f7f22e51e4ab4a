#include "containment/shutdown.h"

namespace corvel::containment {

// "/p": turn the computer off at once, without time-out or warning; "/f": close running
// applications without asking.
PreparedCommand newShutdownCmd() { return PreparedCommand{"cmd", {"/C", "shutdown", "/p", "/f"}}; }

}  // namespace corvel::containment
