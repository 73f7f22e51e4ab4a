// One complete file scan of the host, reported to the endpoint service.
//
// scanFiles: logs "Starting file scan"; reads the roots (getFiletreeRoots; its error is
// returned at once, before anything else happens); sets the process to the configured
// priority class (routine.scanFiles.processPriority) for the scan's duration; walks and
// hashes the roots on a walk thread (file_tree.h; at the idle class that thread also runs
// in background I/O mode) while the scan's own task records the profiles (file_records.h)
// and hands every batch of about routine.scanFiles.hashBatchSize new hashes to a pool of
// four lookup threads (hash_lookup.h), and the final batch, possibly empty, when the walk
// is over; logs "Hash collection summary"; waits for the lookups; completes the report,
// logs "File scan summary", posts the report to dataURL + "/filescan/report" and logs
// "Posted filescan report" and "File scan complete"; records the time of this successful
// end (hooks.recordLastRun) and restores the priority class it read at the start. Every
// way out after the priority was set restores it ("Restored process priority to %d", or
// WARN "Error when restoring process priority"). While the scan runs, "File scan
// progress" is logged every hooks.progressInterval with "filesSeen", "bytesHashed" and
// "hashesLookedUp".
//
// Errors: the roots' error; "Error when starting file walk: <reason>" when no walk thread
// can be started; the post's error (see core/endpoint_data.h). A run cannot be cancelled.
// Runs may overlap; each restores the class it read when it started.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/timestamp.h"
#include "scan/hash_lookup.h"

namespace corvel::scan {

struct FileScanHooks {
  // Quarantines one file (the agent's quarantine store).
  QuarantineFileFn quarantineFile;
  // Stores the time of a successful end (the program data's routine.scanFiles.lastRuntime).
  std::function<void(const Timestamp& utc)> recordLastRun;
  std::chrono::milliseconds progressInterval = std::chrono::minutes(1);
};

Status scanFiles(const std::vector<std::string>& mimetypes, const FileScanHooks& hooks);

// Sets the process's priority class to `priority` (taken as an unsigned 32-bit value) and
// returns the class in effect before, with the failure of reading it (the class is then 0)
// or of setting it.
std::pair<uint32_t, std::optional<Error>> setProcessPriority(int64_t priority);

// `f` rounded to `n` decimal places, halves away from zero.
double roundFloat(double f, int n);

// A duration in minutes: whole minutes plus the remaining nanoseconds / 60,000,000,000.
double durationMinutes(std::chrono::nanoseconds d);

}  // namespace corvel::scan
