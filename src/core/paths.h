// The fixed paths of the data directory, computed once at start-up.
#pragma once

#include <filesystem>

namespace corvel {

struct FixedPaths {
  std::filesystem::path dataDir;
  std::filesystem::path cachePath;          // "cache.json"
  std::filesystem::path fileQuarantineDir;  // "Quarantine"
  std::filesystem::path firewallDir;        // "Firewall"
  std::filesystem::path logFile;            // "corvel.log"
};

const FixedPaths& fixedPaths();

inline const std::filesystem::path& cachePath() { return fixedPaths().cachePath; }
inline const std::filesystem::path& fileQuarantineDir() { return fixedPaths().fileQuarantineDir; }
inline const std::filesystem::path& firewallDir() { return fixedPaths().firewallDir; }

}  // namespace corvel
