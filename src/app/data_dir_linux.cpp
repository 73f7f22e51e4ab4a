/*
 * Linux data directory: an environment override or a fixed default, created with permission bits
 * 0750.
 */
#include <cstdlib>

#include "base/fs/file.h"
#include "app/data_dir.h"

namespace corvel::app {

std::filesystem::path defaultDataDirectory() {
  // An empty value counts as unset, so the default applies.
  if (const char* env = std::getenv("CORVEL_DATA_DIR"); env != nullptr && *env != '\0') return env;
  return "/var/lib/palvenor/ternyx/corvel";
}

Status makeDataDirectory(const std::filesystem::path& dir) { return createDirectories(dir, 0750); }

Status makeDataSubdirectory(const std::filesystem::path& dir) { return createDirectories(dir, 0750); }

}  // namespace corvel::app
