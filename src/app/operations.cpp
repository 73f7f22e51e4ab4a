#include "app/operations.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "app/cache.h"
#include "app/data_dir.h"
#include "app/settings.h"
#include "base/fs/closable_file.h"
#include "base/fs/file.h"
#include "base/fs/path_grammar.h"
#include "base/text.h"
#include "containment/firewall_rule.h"
#include "containment/isolate.h"
#include "containment/shutdown.h"
#include "core/log.h"
#include "scan/digest_cache.h"
#include "scan/file_scan.h"
#include "scan/file_tree.h"
#include "watch/file_watch.h"

#ifdef _WIN32
#include "base/win/util.h"
#endif

namespace corvel::app {

JournaledOriginalPaths& agentOriginalPaths() {
  static JournaledOriginalPaths originals(fixedPaths().journalPath, cachePath());
  return originals;
}

namespace {

// A day: beyond it a deadline means nothing, and the clock's arithmetic stays in range.
constexpr int64_t kMaxStallSecs = 24 * 3600;

// The file work of one quarantine or restore may stall as long as the scan's open of a
// file may stay open.
quarantine::QuarantineStoreOptions agentQuarantineOptions() {
  quarantine::QuarantineStoreOptions options;
  const int64_t secs = agentSettings().config.Routine.ScanFiles.MaxFileOpenSecs;
  if (secs > 0) options.stallTimeout = std::chrono::seconds(std::min<int64_t>(secs, kMaxStallSecs));
  return options;
}

}  // namespace

quarantine::FileQuarantineStore& agentQuarantineStore() {
  static quarantine::FileQuarantineStore store(
      fileQuarantineDir(), [] { return agentSettings().config.ProductKey; }, agentOriginalPaths(),
      [] { return agentOriginalPaths().commit(); }, agentQuarantineOptions());
  return store;
}

WithError<quarantine::FileQuarantineInfo> quarantineFile(const std::string& path) {
  return agentQuarantineStore().quarantine(path);
}

namespace {

// Files the agent restored lately, which the file watch must not take for a user's writes
// where the system does not name the writer (Windows): each by its path and the identity
// it had right after the restore, so that a file written there afterwards is judged.
constexpr auto kOwnWriteGrace = std::chrono::seconds(30);
struct OwnWrite {
  FileIdentity identity;
  std::chrono::steady_clock::time_point until;
};
std::mutex ownWritesMu;
std::map<std::string, OwnWrite> ownWrites;  // by ownWriteKey

// The restored path as a key: on Windows letter case aside, as the file system names files
// (a restore's path comes from the quarantine's record, the watch's from the file system).
std::string ownWriteKey(const std::string& path) {
#ifdef _WIN32
  return win::toPathText(winpath::foldCase(win::fromPathText(path)));
#else
  return path;
#endif
}

bool isOwnWrite(const std::string& path, const FileIdentity& identity) {
  const std::string data = pathToUtf8(fixedPaths().dataDir);
  if (path.size() > data.size() && toLowerAscii(path.substr(0, data.size())) == toLowerAscii(data) &&
      (path[data.size()] == '\\' || path[data.size()] == '/'))
    return true;
  std::lock_guard lock(ownWritesMu);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(ownWrites, [now](const auto& e) { return e.second.until < now; });
  const auto it = ownWrites.find(ownWriteKey(path));
  return it != ownWrites.end() && it->second.identity == identity;
}

}  // namespace

WithError<quarantine::FileRestoreInfo> restoreFileFromQuarantine(const std::string& name) {
  auto restored = agentQuarantineStore().restore(name);
#ifdef _WIN32
  // The Linux watch tells the agent's own writes by the writer's process id.
  if (!restored.value.Path.empty() && agentSettings().config.Routine.WatchFiles.Enabled) {
    // The file as the restore left it; one that cannot be opened is simply judged.
    ClosableFile file;
    if (file.open(restored.value.Path)) {
      std::lock_guard lock(ownWritesMu);
      ownWrites[ownWriteKey(restored.value.Path)] = {file.facts().identity,
                                                     std::chrono::steady_clock::now() + kOwnWriteGrace};
    }
  }
#endif
  return restored;
}

Status deleteFileFromQuarantine(const std::string& name) { return agentQuarantineStore().remove(name); }

bool keepsHitDigests() {
  const auto& watch = agentSettings().config.Routine.WatchFiles;
  return watch.Enabled && watch.BlockExecution;
}

watch::HitDigestSet& agentHitDigests() {
  static watch::HitDigestSet set(fixedPaths().dataDir / "hits.digests");
  return set;
}

namespace {

// The response to a malware or "prohibit" hit of a scan or the watch: its content joins the
// set of known-bad contents before the file is quarantined (and so before any report).
// Kept only while the watch may deny program starts: with the watch off the agent writes
// nothing beyond what it always wrote.
WithError<quarantine::FileQuarantineInfo> keepAndQuarantine(const std::string& path,
                                                            const quarantine::ScannedFile& seen) {
  if (keepsHitDigests()) {
    if (auto kept = agentHitDigests().add(seen.md5, seen.sha256); !kept)
      logger.warn("Error when saving hit digests", "err", kept.error());
  }
  return agentQuarantineStore().quarantine(path, seen);
}

}  // namespace

namespace {

// The last scan's digest cache as the file watch reads it; mapped again after every scan.
scan::SharedDigestCache& agentDigestCache() {
  static scan::SharedDigestCache cache(fixedPaths().digestCachePath);
  return cache;
}

bool watchReadsDigestCache() {
  const auto& routine = agentSettings().config.Routine;
  return routine.WatchFiles.Enabled && routine.ScanFiles.DigestCache;
}

}  // namespace

Status scanFiles(const std::vector<std::string>& mimetypes, bool fullHash) {
  scan::FileScanHooks hooks;
  hooks.quarantineFile = keepAndQuarantine;
  hooks.recordLastRun = [](const Timestamp& utc) {
    withCache([&utc](Cache& c) { c.Routine.ScanFiles.LastRuntime = utc; });
  };
  const AgentSettings& settings = agentSettings();
  scan::ScanSettings scan = scanSettings(settings.config);
  if (settings.config.Routine.ScanFiles.DigestCache) scan.digestCachePath = fixedPaths().digestCachePath;
  scan.fullHash = fullHash;
  Status scanned = scan::scanFiles(mimetypes, scan, scanServices(settings.services), hooks);
  if (watchReadsDigestCache()) agentDigestCache().refresh();
  return scanned;
}

void startFileWatch() {
  const AgentSettings& settings = agentSettings();
  if (!settings.config.Routine.WatchFiles.Enabled) return;
  auto roots = scan::getFiletreeRoots();
  if (!roots) {
    logger.error("Error when watching files", "root", "", "err", roots.error());
    return;
  }
  watch::WatchHooks hooks;
  hooks.quarantineFile = keepAndQuarantine;
  hooks.hitDigests = &agentHitDigests();
  hooks.ownWrite = isOwnWrite;
  if (settings.config.Routine.ScanFiles.DigestCache) {
    agentDigestCache().refresh();
    hooks.knownDigests = &agentDigestCache();
  }
  // Held for the life of the process: it ends without stopping the watch.
  static std::unique_ptr<watch::FileWatch> held =
      watch::FileWatch::start(*roots, watchSettings(settings.config), scanServices(settings.services), hooks);
}

const command::CommandOperations& agentOperations() {
  static const command::CommandOperations ops{
      .scanFiles = [](const std::vector<std::string>& mimetypes, bool fullHash) { return scanFiles(mimetypes, fullHash); },
      .quarantineFile =
          [](const std::string& path) {
            auto [info, err] = quarantineFile(path);
            return command::withDetails(info, std::move(err));
          },
      .restoreFileFromQuarantine =
          [](const std::string& name) {
            auto [info, err] = restoreFileFromQuarantine(name);
            return command::withDetails(info, std::move(err));
          },
      .deleteFileFromQuarantine = [](const std::string& name) { return deleteFileFromQuarantine(name); },
      .addFirewallRule = [](const containment::FirewallRuleParams& p) { return containment::addFirewallRule(p); },
      .deleteFirewallRule = [](const containment::FirewallRuleParams& p) { return containment::deleteFirewallRule(p); },
      .isolate = [](const std::vector<std::string>& hosts, const std::string& id) { return containment::isolate(firewallDir(), hosts, id); },
      .releaseFromIsolation = [] { return containment::releaseFromIsolation(firewallDir()); },
      .shutdown = [] { return containment::shutdown(); },
      .settings = commandSettings(agentSettings().config),
  };
  return ops;
}

}  // namespace corvel::app
