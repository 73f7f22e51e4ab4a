/*
 * On Linux, powers the host off at once with shutdown -P now.
 */
#include "containment/shutdown.h"

namespace corvel::containment {

PreparedCommand newShutdownCmd() { return PreparedCommand{"shutdown", {"-P", "now"}}; }

}  // namespace corvel::containment
