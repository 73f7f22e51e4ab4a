#include "scan/file_scan.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/format.h"
#include "base/process/priority.h"
#include "base/process/background.h"
#include "core/endpoint_data.h"
#include "core/log.h"
#include "scan/digest_cache.h"
#include "scan/file_tree.h"
#include "base/process/thread_name.h"

namespace corvel::scan {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kReportPath = "/filescan/report";
constexpr size_t kLookupThreads = 4;
// Profiles the walk may have queued ahead of the scan's own task (at least a batch's worth).
constexpr size_t kQueuedProfiles = 1024;
// Profiles wait at most this long in the queue while the walk goes slowly.
constexpr auto kFlushInterval = std::chrono::seconds(1);

void logProgress(const ScanProgress& p) {
  logger.info("File scan progress", "filesSeen", p.filesSeen.load(), "filesFromCache", p.filesFromCache.load(),
              "bytesHashed", p.bytesHashed.load(), "hashesLookedUp", p.hashesLookedUp.load());
}

// The previous scan's digest cache, or an empty one with a new key (fullHash, none yet, or
// one that cannot be trusted); none when no cache is kept or no key can be made.
std::optional<DigestCache> openDigestCache(const ScanSettings& settings) {
  if (settings.digestCachePath.empty()) return std::nullopt;
  if (!settings.fullHash) {
    auto opened = DigestCache::open(settings.digestCachePath);
    if (opened) return std::move(*opened);
    if (!opened.error().isNotFound()) logger.warn("Error when loading digest cache", "err", opened.error());
  }
  auto fresh = DigestCache::fresh();
  if (fresh) return std::move(*fresh);
  logger.warn("Error when loading digest cache", "err", fresh.error());
  return std::nullopt;
}

// The scan's priority class: set for the scan's life and put back on every way out, with
// its lines.
class ScanPriority {
 public:
  explicit ScanPriority(int64_t priority) {
    if (auto [previous, err] = setProcessPriority(priority); err) {
      logger.warn("Error when setting process priority", "err", *err);
    } else {
      logger.info(format("Set process priority to %d", priority));
      previous_ = previous;
    }
  }
  ~ScanPriority() {
    if (!previous_) return;
    if (auto [ignored, err] = setProcessPriority(*previous_); err)
      logger.warn("Error when restoring process priority", "err", *err);
    else
      logger.info(format("Restored process priority to %d", *previous_));
  }
  ScanPriority(const ScanPriority&) = delete;
  ScanPriority& operator=(const ScanPriority&) = delete;

  // Whether the class was set (and is put back at the end).
  bool isSet() const { return previous_.has_value(); }

 private:
  std::optional<uint32_t> previous_;
};

}  // namespace

WithError<uint32_t> setProcessPriority(int64_t priority) {
  auto previous = getProcessPriorityClass();
  if (!previous) return {0, previous.error()};
  if (auto set = setProcessPriorityClass(static_cast<uint32_t>(priority)); !set) return {*previous, set.error()};
  return {*previous, std::nullopt};
}

double roundFloat(double f, int n) {
  const double scale = std::pow(10.0, n);
  return std::round(f * scale) / scale;
}

double durationMinutes(std::chrono::nanoseconds d) {
  constexpr int64_t kNanosPerMinute = 60'000'000'000;
  const int64_t ns = d.count();
  return static_cast<double>(ns / kNanosPerMinute) + static_cast<double>(ns % kNanosPerMinute) / 6e10;
}

namespace {

Status runScan(const std::vector<std::string>& mimetypes, const ScanSettings& settings, const ScanServices& services,
               const FileScanHooks& hooks) {
  logger.info("Starting file scan");
  const Clock::time_point scanStart = Clock::now();
  SafeFileScanReport sr;

  auto roots = getFiletreeRoots();
  if (!roots) return fail(roots.error());

  const ScanPriority priority(settings.processPriority);
  const bool background =
      priority.isSet() && static_cast<uint32_t>(settings.processPriority) == kIdlePriorityClass;

  const Clock::time_point collectStart = Clock::now();
  const size_t batchSize = static_cast<size_t>(std::max<int64_t>(settings.hashBatchSize, 1));
  const auto interval = std::max<std::chrono::milliseconds>(hooks.progressInterval, std::chrono::milliseconds(10));
  ProfileQueue queue(std::max(batchSize, kQueuedProfiles));
  ScanProgress progress;
  std::optional<DigestCache> previousCache = openDigestCache(settings);
  DigestCacheBuilder nextCache;
  const WalkDigestCache walkCache{previousCache ? &*previousCache : nullptr, &nextCache};
  SafeFiles sf;
  WaitGroup lookups;
  LookupPool pool(kLookupThreads);

  Status walked = ok();  // the walk's end, read after the join
  std::thread walker;
  try {
    walker = std::thread([&] {
      // Nothing may leave this thread: without memory even a log line can throw.
      try {
        setCurrentThreadName("corvel-walk");
        std::optional<ThreadBackgroundMode> mode;
        if (background) {
          if (auto m = ThreadBackgroundMode::begin())
            mode.emplace(std::move(*m));
          else
            logger.debug("Error when entering background mode", "err", m.error());
        }
        walked = walkFiletreeRoots(*roots, mimetypes, settings.limits, queue, &progress, {}, walkCache);
      } catch (...) {
        queue.close();
        walked = fail("Error when walking file tree: out of memory");
      }
    });
  } catch (const std::exception& e) {
    return fail(format("Error when starting file walk: %s", e.what()));
  }

  HashBatch batch;
  uint64_t totalCollected = 0;
  const auto dispatch = [&] {
    totalCollected += batch.size();
    lookups.add(1);
    try {
      pool.submit([&sf, &sr, &lookups, &progress, &hooks, &services, hashes = std::move(batch)] {
        checkHashes(hashes, services.lookup, sf, sr, lookups, hooks.quarantineFile, &progress.hashesLookedUp);
      });
    } catch (...) {
      lookups.done();  // the task never ran
      throw;
    }
    batch = HashBatch();
  };
  Clock::time_point nextProgress = Clock::now() + interval;
  const auto tick = [&] {
    if (Clock::now() < nextProgress) return;
    logProgress(progress);
    nextProgress = Clock::now() + interval;
  };

  // While the walk runs, an exception here must not leave it behind: the queue is
  // abandoned so that the walk runs to its end, and the scan ends with the error.
  std::string failure;
  try {
    std::vector<FileHashProfile> taken;
    for (bool more = true; more;) {
      more = queue.takeAll(taken, std::min(Clock::now() + kFlushInterval, nextProgress));
      for (const FileHashProfile& p : taken) {
        const RecordId id = recordProfileAndApplyVerdicts(p, batch, sf, sr, hooks.quarantineFile);
        if (previousCache) nextCache.addRecorded(p.CacheTag, id, fileKindCode(p.Kind));
        if (batch.size() >= batchSize) dispatch();
      }
      taken.clear();
      tick();
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty()) queue.abandon();
  walker.join();
  if (!failure.empty() || !walked) {
    lookups.wait();
    pool.join();
    if (!walked) return fail(walked.error());
    logger.error("Error when collecting hashes", "err", failure);
    return fail(format("Error when collecting hashes: %s", failure));
  }
  dispatch();  // the final batch, whatever its size
  logger.info("Hash collection summary", "totalCollected", totalCollected, "durationMins",
              roundFloat(durationMinutes(Clock::now() - collectStart), 1));

  // The next digest cache is written while the look-ups run; it replaces the old one only
  // once the report is posted.
  std::optional<DigestCacheBuilder::Staged> stagedCache;
  if (previousCache) {
    if (auto staged = nextCache.stage(settings.digestCachePath, *previousCache, sf))
      stagedCache.emplace(std::move(*staged));
    else
      logger.warn("Error when saving digest cache", "err", staged.error());
  }

  while (!lookups.waitUntil(nextProgress)) tick();
  pool.join();

  // Every lookup is over: the report is this task's alone now.
  FileScanReport& report = sr.report;
  std::unordered_set<std::string_view> paths;
  for (const auto& h : report.Hits.Malware.Hits) paths.insert(h.Path);
  for (const auto& h : report.Hits.Custom.Hits) paths.insert(h.Path);
  report.Hits.Total = static_cast<int64_t>(paths.size());
  report.Scan.MIMETypes = mimetypes;
  report.Scan.DurationMins = roundFloat(durationMinutes(Clock::now() - scanStart), 1);
  const uint64_t fromCache = progress.filesFromCache.load();
  logger.debug("Digest cache summary", "filesFromCache", fromCache, "filesHashed",
               static_cast<uint64_t>(sf.size()) - std::min<uint64_t>(fromCache, sf.size()), "bytesHashed",
               progress.bytesHashed.load());
  if (const uint64_t unread = progress.unread.count(); unread > 0)
    logger.warn("Files not scanned", "count", unread, "paths", progress.unread.paths());
  logger.info("File scan summary", "totalScanned", report.Scan.Total, "durationMins", report.Scan.DurationMins,
              "totalHits", report.Hits.Total, "totalMalwareHits", report.Hits.Malware.Total, "totalCustomHits",
              report.Hits.Custom.Total);

  if (auto posted = postEndpointData(report, services.report.url.withPath(kReportPath), services.report.headers,
                                     services.report.limits);
      !posted) {
    return fail(posted.error());
  }
  logger.info("Posted filescan report", "path", kReportPath);
  if (stagedCache) {
    if (auto committed = stagedCache->file.commit())
      logger.debug("Saved digest cache", "entries", static_cast<uint64_t>(stagedCache->entries));
    else
      logger.warn("Error when saving digest cache", "err", committed.error());
  }
  logger.info("File scan complete");
  if (hooks.recordLastRun) hooks.recordLastRun(Timestamp::now());
  return ok();
}

}  // namespace

Status scanFiles(const std::vector<std::string>& mimetypes, const ScanSettings& settings, const ScanServices& services,
                 const FileScanHooks& hooks) {
  // What can throw (memory) after the walk was joined ends the scan, not the process.
  try {
    return runScan(mimetypes, settings, services, hooks);
  } catch (const std::exception& e) {
    return fail(format("Error in file scan: %s", e.what()));
  } catch (...) {
    return fail("Error in file scan: unknown exception");
  }
}

}  // namespace corvel::scan
