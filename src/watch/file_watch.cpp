/*
 * Logs the same error line once per root, naming that root and the shared error text.
 */
#include "watch/file_watch.h"

#include "core/log.h"

namespace corvel::watch {

void logRootsNotWatched(const std::vector<std::string>& roots, std::string_view err) {
  for (const std::string& r : roots) logger.error("Error when watching files", "root", r, "err", err);
}

}  // namespace corvel::watch
