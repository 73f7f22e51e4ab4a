// The agent's own operations, wired for the command dispatcher and the file scan: the
// quarantine store over the data directory's "Quarantine" folder and the program data,
// the firewall, isolation (backup and scripts in "Firewall") and the shutdown.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/cache_journal.h"
#include "base/result.h"
#include "command/command.h"
#include "quarantine/file_quarantine.h"
#include "watch/hit_digests.h"

namespace corvel::app {

// What the command channel runs its batches with: the operations below and the command
// settings of agentSettings(). Made at the first call, with the settings in effect then
// (`run` sets them before anything calls this).
const command::CommandOperations& agentOperations();

// The program data's original-path map, each change journaled to fixedPaths().journalPath
// and the program data rewritten to cachePath() when the journal grows.
JournaledOriginalPaths& agentOriginalPaths();

// The agent's quarantine store: fileQuarantineDir(), the configuration's product key and
// agentOriginalPaths(), whose journal holds every change before the store goes on.
quarantine::FileQuarantineStore& agentQuarantineStore();

WithError<quarantine::FileQuarantineInfo> quarantineFile(const std::string& path);

WithError<quarantine::FileRestoreInfo> restoreFileFromQuarantine(const std::string& name);
Status deleteFileFromQuarantine(const std::string& name);

// The contents handled as malware or "prohibit" ("hits.digests" in the data directory),
// which the exec verdicts deny (see watch/hit_digests.h). Loaded by `run` at start and added
// to by every hit response, only while keepsHitDigests().
watch::HitDigestSet& agentHitDigests();
// Whether the configuration lets the watch deny program starts (routine.watchFiles.enabled
// and blockExecution): the only use of the set.
bool keepsHitDigests();

// One whole file scan (see scan/file_scan.h) with the scan settings and services of
// agentSettings() and the agent's quarantine, recording its successful end as
// routine.scanFiles.lastRuntime in the program data.
Status scanFiles(const std::vector<std::string>& mimetypes, bool fullHash = false);

// When routine.watchFiles.enabled: watches the scan's roots (see watch/file_watch.h) with
// the scan settings and services of agentSettings() and the agent's quarantine, for the
// rest of the process's life. Otherwise does nothing at all: no watch, no mark.
void startFileWatch();

}  // namespace corvel::app
