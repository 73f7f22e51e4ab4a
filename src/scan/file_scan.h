// One complete file scan of the host, reported to the endpoint service.
//
// scanFiles: logs "Starting file scan"; reads the roots (getFiletreeRoots; its error is
// returned at once, before anything else happens); sets the process to the priority class
// settings.processPriority for the scan's duration; walks and hashes the roots on a walk
// thread (file_tree.h, with settings.limits; at the idle class that thread also runs in
// background I/O mode) while the scan's own task records the profiles (file_records.h)
// and hands every batch of about settings.hashBatchSize new hashes to a pool of four
// lookup threads (hash_lookup.h, with services.lookup), and the final batch, possibly
// empty, when the walk is over; logs "Hash collection summary"; waits for the lookups;
// completes the report, logs "File scan summary", posts the report to services.report's
// address + "/filescan/report" with its headers and logs "Posted filescan report" and
// "File scan complete"; records the time of this successful end (hooks.recordLastRun) and
// restores the priority class it read at the start. Every way out after the priority was
// set restores it ("Restored process priority to %d", or WARN "Error when restoring process
// priority"). While the scan runs, "File scan progress" is logged every
// hooks.progressInterval with "filesSeen", "filesFromCache", "bytesHashed" and
// "hashesLookedUp".
//
// Digest cache (settings.digestCachePath, see digest_cache.h and WalkDigestCache in
// file_tree.h): the previous scan's cache is opened before the walk (a missing one says
// nothing; any other failure costs one WARN "Error when loading digest cache" with "err",
// and every file is hashed), files found in it are not opened, and once the report is
// posted the cache is written anew with the files this scan saw (WARN "Error when saving
// digest cache" with "err" when it cannot be; the scan's outcome is unchanged). The
// report, the batches and the look-ups are the same with and without it. After the
// look-ups, DEBUG "Digest cache summary" with "filesFromCache", "filesHashed" and
// "bytesHashed"; DEBUG "Saved digest cache" with "entries" once it is written.
//
// Errors: the roots' error; "Error when starting file walk: <reason>" when no walk thread
// can be started; the post's error (see core/endpoint_data.h). An exception ends the scan
// with an error instead of the process, the look-ups started before it run to their end
// and no report is posted: "Error when walking file tree: <what>" from the walk, "Error when
// collecting hashes: <what>" (also logged at ERROR) from the scan's own task while the walk
// runs, "Error in file scan: <what>" after it. A run cannot be cancelled.
// Runs may overlap; each restores the class it read when it started.
// The scan's records are freed when it returns; giving their pages back to the system
// (releaseFreeMemory, base/process/memory.h) is left to the caller, once whoever waits for
// the scan has its answer.
//
// Threads of one scan (each names itself; see docs/ARCHITECTURE.md for the whole agent):
//  - the caller (a routine's corvel-rt-scan or a batch's corvel-batch): reads the roots,
//    starts the walk, takes the profiles from the bounded queue (1,024 profiles or a
//    batch's worth, whichever is more, so that the walk is not held to this task's turns on
//    a busy processor), records them and builds the batches, waits for the look-ups, posts the report. It joins the walk and the pool
//    before it returns, on every path after they were started.
//  - corvel-walk, one: lists the folders, opens, types and hashes each file, and pushes its
//    profile to the queue (its lock only). Started and joined by the caller.
//  - corvel-md5, one per walk: the MD5 half of the profiler, fed through the profiler's
//    ring (its lock only), and the reader of the large files the walk hands it whole.
//    Started by the walk's profiler on first need, joined when the profiler goes.
//  - corvel-lookup, up to four: each takes a batch, asks the hash service and answers its
//    hits (quarantines through hooks.quarantineFile). Started by the pool, joined by the
//    caller through the pool.
//  - corvel-watchdog, one per process: closes a file the walk keeps open past
//    maxFileOpenSecs. Detached: it outlives every scan and serves them all.
// Locks: the queue's, the ring's and the watchdog's are each held for a hand-off only. The
// file records lock and the report lock (file_records.h) are taken in that order, never the
// other way round, and neither is held across a look-up, a file read or a post.
#pragma once

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/timestamp.h"
#include "scan/hash_lookup.h"
#include "scan/hash_profile.h"

namespace corvel::scan {

// A scan's settings (the configuration's routine.scanFiles; the defaults are its built-in
// ones). The MIME types are scanFiles' own argument.
struct ScanSettings {
  int64_t hashBatchSize = 99;    // new hashes per look-up; below 1 counts as 1
  int64_t processPriority = 64;  // the priority class during the scan (64: idle)
  ProfileLimits limits;
  // The digest cache's file (digest_cache.h); empty: no cache, every file is opened.
  std::filesystem::path digestCachePath;
  // Every file is opened and hashed this once, whatever the cache holds; the cache is
  // written anew (under a new key) from what this scan hashed.
  bool fullHash = false;

  bool operator==(const ScanSettings&) const = default;
};

// The services a scan talks to.
struct ScanServices {
  ServiceAddress lookup;  // the hash service (its host; the path is that of the look-ups)
  ServiceAddress report;  // the endpoint service's data address; the report goes to its path + "/filescan/report"

  bool operator==(const ScanServices&) const = default;
};

struct FileScanHooks {
  // Quarantines one file (the agent's quarantine store).
  QuarantineFileFn quarantineFile;
  // Stores the time of a successful end (the program data's routine.scanFiles.lastRuntime).
  std::function<void(const Timestamp& utc)> recordLastRun;
  std::chrono::milliseconds progressInterval = std::chrono::minutes(1);
};

Status scanFiles(const std::vector<std::string>& mimetypes, const ScanSettings& settings, const ScanServices& services,
                 const FileScanHooks& hooks);

// Sets the process's priority class to `priority` (taken as an unsigned 32-bit value) and
// returns the class in effect before, with the failure of reading it (the class is then 0)
// or of setting it.
WithError<uint32_t> setProcessPriority(int64_t priority);

// `f` rounded to `n` decimal places, halves away from zero.
double roundFloat(double f, int n);

// A duration in minutes: whole minutes plus the remaining nanoseconds / 60,000,000,000.
double durationMinutes(std::chrono::nanoseconds d);

}  // namespace corvel::scan
