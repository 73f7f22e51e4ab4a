/*
 * Builds the agent's fixed file paths once, all placed under the data directory chosen at the
 * first call.
 */
#include "app/data_dir.h"

namespace corvel::app {

const FixedPaths& fixedPaths() {
  // A static set up by a lambda: the data directory is read only at the first call.
  static const FixedPaths paths = [] {
    FixedPaths p;
    p.dataDir = defaultDataDirectory();
    p.cachePath = p.dataDir / "cache.json";
    p.journalPath = p.dataDir / "cache.journal";
    p.digestCachePath = p.dataDir / "digest.cache";
    p.fileQuarantineDir = p.dataDir / "Quarantine";
    p.firewallDir = p.dataDir / "Firewall";
    p.logFile = p.dataDir / "corvel.log";
    return p;
  }();
  return paths;
}

}  // namespace corvel::app
