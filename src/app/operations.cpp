#include "app/operations.h"

#include "app/cache.h"
#include "app/data_dir.h"
#include "containment/firewall_rule.h"
#include "containment/isolate.h"
#include "containment/shutdown.h"
#include "core/config.h"
#include "scan/file_scan.h"

namespace corvel {

FileQuarantineStore& agentQuarantineStore() {
  static CacheOriginalPaths originals;
  static FileQuarantineStore store(
      fileQuarantineDir(), [] { return config.ProductKey; }, originals, [] { return saveProgramData(cachePath()); });
  return store;
}

std::pair<FileQuarantineInfo, std::optional<Error>> quarantineFile(const std::string& path) {
  return agentQuarantineStore().quarantine(path);
}

std::pair<FileRestoreInfo, std::optional<Error>> restoreFileFromQuarantine(const std::string& name) {
  return agentQuarantineStore().restore(name);
}

Status deleteFileFromQuarantine(const std::string& name) { return agentQuarantineStore().remove(name); }

Status scanFiles(const std::vector<std::string>& mimetypes) {
  scan::FileScanHooks hooks;
  hooks.quarantineFile = [](const std::string& path) { return quarantineFile(path); };
  hooks.recordLastRun = [](const Timestamp& utc) {
    withCache([&utc](Cache& c) { c.Routine.ScanFiles.LastRuntime = utc; });
  };
  return scan::scanFiles(mimetypes, hooks);
}

const CommandOperations& agentOperations() {
  static const CommandOperations ops{
      .scanFiles = [](const std::vector<std::string>& mimetypes) { return scanFiles(mimetypes); },
      .quarantineFile =
          [](const std::string& path) {
            auto [info, err] = quarantineFile(path);
            return withDetails(info, std::move(err));
          },
      .restoreFileFromQuarantine =
          [](const std::string& name) {
            auto [info, err] = restoreFileFromQuarantine(name);
            return withDetails(info, std::move(err));
          },
      .deleteFileFromQuarantine = [](const std::string& name) { return deleteFileFromQuarantine(name); },
      .addFirewallRule = [](const FirewallRuleParams& p) { return addFirewallRule(p); },
      .deleteFirewallRule = [](const FirewallRuleParams& p) { return deleteFirewallRule(p); },
      .isolate = [](const std::vector<std::string>& hosts, const std::string& id) { return isolate(firewallDir(), hosts, id); },
      .releaseFromIsolation = [] { return releaseFromIsolation(firewallDir()); },
      .shutdown = [] { return shutdown(); },
  };
  return ops;
}

}  // namespace corvel
