#include "containment/shutdown.h"

namespace corvel {

PreparedCommand newShutdownCmd() { return PreparedCommand{"shutdown", {"-P", "now"}}; }

}  // namespace corvel
