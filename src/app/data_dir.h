// The agent's data directory (program data, log, quarantine and firewall backup) and the
// fixed paths inside it, computed once at start-up.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace corvel::app {

// "C:\ProgramData\Palvenor\Ternyx\Corvel" on Windows, "/var/lib/palvenor/ternyx/corvel"
// on Linux; the environment variable CORVEL_DATA_DIR replaces it when set and not empty.
std::filesystem::path defaultDataDirectory();

// Creates `dir` with its missing parents, or accepts an existing one, so that only the
// service's account and administrators can change what is inside.
//   Linux: permission bits 0750.
//   Windows: a new directory, and each missing folder above it, gets a protected access
//   list (SYSTEM and Administrators full control, inherited by everything inside, nothing
//   inherited from above). An existing one is refused when it is a link or junction ("data
//   directory %s is a link or junction") or when its owner is neither SYSTEM,
//   Administrators nor the account the agent runs as, since someone else may have planted
//   or may change files in it; otherwise its access list is set to the protected one again,
//   at every start.
Status makeDataDirectory(const std::filesystem::path& dir);

// Creates a subdirectory of the data directory (it inherits the protection). On Windows an
// existing one is checked and sealed again as makeDataDirectory does.
Status makeDataSubdirectory(const std::filesystem::path& dir);


struct FixedPaths {
  std::filesystem::path dataDir;
  std::filesystem::path cachePath;          // "cache.json"
  std::filesystem::path journalPath;        // "cache.journal"
  std::filesystem::path digestCachePath;    // "digest.cache": the scans' digests (scan/digest_cache.h)
  std::filesystem::path fileQuarantineDir;  // "Quarantine"
  std::filesystem::path firewallDir;        // "Firewall"
  std::filesystem::path logFile;            // "corvel.log"
};

const FixedPaths& fixedPaths();

inline const std::filesystem::path& cachePath() { return fixedPaths().cachePath; }
inline const std::filesystem::path& fileQuarantineDir() { return fixedPaths().fileQuarantineDir; }
inline const std::filesystem::path& firewallDir() { return fixedPaths().firewallDir; }

}  // namespace corvel::app
