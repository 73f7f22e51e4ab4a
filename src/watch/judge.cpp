/*
 * Turns files handed over one at a time, and walks of a root, into hash profiles that are batched,
 * looked up on a small pool and gathered per window, then posts the windows that have hits. Every
 * profile reaches record(), either from the profiler through the profiled_ sink or built from a
 * digest-cache entry. record() fills batch_, and dispatch() hands batch_ to the pool tied to the
 * current window, counted in that window's WaitGroup. tick() moves current_ into closing_, and
 * endWindows() posts or drops each closing window once its look-ups are over.
 */
#include "watch/judge.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <unordered_set>

#include "base/format.h"
#include "base/process/thread_name.h"
#include "core/endpoint_data.h"
#include "core/log.h"
#include "scan/file_tree.h"
#include "scan/scan_progress.h"

namespace corvel::watch {

namespace {

constexpr std::string_view kReportPath = "/filescan/report";
constexpr size_t kLookupThreads = 2;
// While look-ups of an ended window are in flight, how often the judge looks at them.
constexpr auto kLookupPoll = std::chrono::milliseconds(200);
// Deadline given to each takeAll, so a long walk's profiles are recorded and batched as they
// arrive rather than only at its end.
constexpr auto kWalkFlush = std::chrono::seconds(1);
// The digest cache's lock is held for a look-up or the swap of a mapping only.
constexpr auto kCacheWait = std::chrono::seconds(1);

}  // namespace

// Held by shared_ptr, so a submitted batch keeps its window alive after tick() moves it to
// closing_ or endWindows() erases it.
struct Judge::Window {
  scan::SafeFiles sf;
  scan::SafeFileScanReport sr;
  scan::WaitGroup lookups;
  scan::ScanProgress progress;
  Clock::time_point start = Clock::now();

  // Reads under the report's lock, since look-up threads may still be adding hits.
  bool hasHit() {
    std::lock_guard lock(sr.mu);
    return !sr.report.Hits.Malware.Hits.empty() || !sr.report.Hits.Custom.Hits.empty();
  }
};

// The profiler is built first, so its error is returned before any look-up pool exists.
Result<std::unique_ptr<Judge>> Judge::create(const WatchSettings& settings, const scan::ScanServices& services,
                                             const WatchHooks& hooks) {
  auto profiler = scan::HashProfiler::create(settings.scan.limits);
  if (!profiler) return fail(profiler.error());
  return std::unique_ptr<Judge>(new Judge(settings, services, hooks, std::move(*profiler)));
}

// batchSize_ is at least 1: a hashBatchSize of 0 or -5 makes every new hash dispatch at once.
Judge::Judge(const WatchSettings& settings, const scan::ScanServices& services, const WatchHooks& hooks,
             std::unique_ptr<scan::HashProfiler> profiler)
    : settings_(settings),
      services_(services),
      hooks_(hooks),
      profiler_(std::move(profiler)),
      profiled_([this](scan::FileHashProfile&& p) { record(p); }),
      mts_(settings_.mimetypes),
      batchSize_(static_cast<size_t>(std::max<int64_t>(settings.scan.hashBatchSize, 1))),
      pool_(std::make_unique<scan::LookupPool>(kLookupThreads)) {}

// Order matters: pending profiles are flushed into batch_, the last batch is sent, and the pool is
// joined so every look-up is over. The closing windows are then ended with force, so kMinReportGap
// holds no hit back.
Judge::~Judge() {
  try {
    profiler_->flush(profiled_);
    if (!batch_.empty()) dispatch();
    pool_->join();
    endWindows(Clock::now(), true);
  } catch (...) {
    // Memory ran out at the end: the windows' reports are lost, the process goes on.
  }
}

// Created lazily, so a window begins with the first profile or unread path after the previous one
// left current_.
Judge::Window& Judge::window() {
  if (!current_) current_ = std::make_shared<Window>();
  return *current_;
}

// The batch may not grow when the content was already answered in the window, so batchStart_ is
// set only when the batch goes from empty to non-empty; tick() then sends it kBatchWait later even
// if it never fills.
void Judge::record(const scan::FileHashProfile& profile) {
  Window& w = window();
  const size_t before = batch_.size();
  scan::recordProfileAndApplyVerdicts(profile, batch_, w.sf, w.sr, hooks_.quarantineFile);
  if (before == 0 && !batch_.empty()) batchStart_ = Clock::now();
  if (batch_.size() >= batchSize_) dispatch();
}

// The WaitGroup is counted before submit so the window never looks finished while its batch waits;
// a throwing submit undoes the count. The lambda holds w, so answers go to the window the batch
// was gathered in.
void Judge::dispatch() {
  std::shared_ptr<Window> w = current_;
  if (!w || batch_.empty()) return;
  w->lookups.add(1);
  try {
    pool_->submit([w, this, hashes = std::move(batch_)] {
      scan::checkHashes(hashes, services_.lookup, w->sf, w->sr, w->lookups, hooks_.quarantineFile,
                        &w->progress.hashesLookedUp);
    });
  } catch (...) {
    w->lookups.done();
    throw;
  }
  batch_ = scan::HashBatch();
  batchStart_.reset();
}

// The cache is used only when the caller's identity equals the open file's. kOpen falls through to
// reading; kUse records the cached digests unread; any other fit closes and returns, and kTooLarge
// is logged first.
void Judge::judge(ClosableFile& file, const std::string& path, const ObservedFile* seen) {
  ++filesJudged_;
  scan::CachedDigests cached;
  if (hooks_.knownDigests != nullptr && seen != nullptr && seen->identity == file.facts().identity &&
      hooks_.knownDigests->find(*seen, kCacheWait, cached) == scan::SharedDigestCache::Lookup::kFound) {
    const scan::CachedFit fit = scan::fitCachedDigests(cached, seen->identity.size, mts_, settings_.scan.limits);
    if (fit == scan::CachedFit::kTooLarge)
      logger.debug("Error when collecting hash profile", "err",
                   Error(format("skipping %s: file too large: >=%d bytes", path, settings_.scan.limits.maxFileSizeBytes)));
    if (fit != scan::CachedFit::kOpen) {
      file.close();
      if (fit != scan::CachedFit::kUse) return;
      scan::FileHashProfile p;
      p.Path = path;
      p.Identity = seen->identity;
      scan::applyCachedDigests(cached, p);
      ++filesFromCache_;
      record(p);
      return;
    }
  }
  // The profile comes to profiled_ once its MD5 is done, while the next file is read: the
  // profiler's worker is woken once for a few files, not once for each.
  auto [outcome, err] = profiler_->profileTo(file, path, mts_, profiled_, false);
  // Closed whatever the outcome, as the caller expects on return.
  file.close();
  switch (outcome) {
    case scan::ProfileOutcome::kProfiled:
      return;
    // Only a failed read counts as unread; it falls through to share kTooLarge's debug log.
    case scan::ProfileOutcome::kFailed:
      window().progress.unread.add(path);
      [[fallthrough]];
    case scan::ProfileOutcome::kTooLarge:
      if (err) logger.debug("Error when collecting hash profile", "err", *err);
      return;
    default:
      return;
  }
}

// May start a window by itself, so the "Files not scanned" warning is still logged when that
// window ends without hashes.
void Judge::notRead(const std::string& path) { window().progress.unread.add(path); }

// Flushing first records files judged earlier ahead of the walk's profiles.
void Judge::walk(const std::string& root) {
  profiler_->flush(profiled_);
  Window& w = window();
  // Held for the walk: a refresh meanwhile leaves this one mapped until it is over.
  const std::shared_ptr<const scan::DigestCache> cache =
      hooks_.knownDigests != nullptr ? hooks_.knownDigests->current() : nullptr;
  scan::ProfileQueue queue(batchSize_);
  Status walked = ok();
  std::thread walker;
  try {
    // walked is written on the walker and read only after join. On an exception the queue is
    // closed so takeAll here stops waiting.
    walker = std::thread([&] {
      try {
        setCurrentThreadName("corvel-walk");
        walked = scan::walkFiletreeRoots({root}, settings_.mimetypes, settings_.scan.limits, queue, &w.progress, {},
                                         scan::WalkDigestCache{cache.get(), nullptr});
      } catch (...) {
        queue.close();
        walked = fail("Error when walking file tree: out of memory");
      }
    });
  } catch (const std::exception& e) {
    logger.warn("Error when walking file tree", "err", format("Error when starting file walk: %s", e.what()));
    return;
  }
  try {
    std::vector<scan::FileHashProfile> taken;
    for (bool more = true; more;) {
      more = queue.takeAll(taken, Clock::now() + kWalkFlush);
      for (const scan::FileHashProfile& p : taken) {
        ++filesJudged_;
        record(p);
      }
      taken.clear();
    }
  } catch (...) {
    queue.abandon();
  }
  walker.join();
  if (!walked) logger.warn("Error when walking file tree", "err", walked.error());
}

// A hit window whose look-ups are over still waits out the gap unless forced: last post at 0 s,
// done at 4 s, it is posted at 10 s.
bool Judge::endWindows(Clock::time_point now, bool force) {
  bool waiting = false;
  for (auto it = closing_.begin(); it != closing_.end();) {
    Window& w = **it;
    if (!w.lookups.waitUntil(now)) {
      waiting = true;
      ++it;
      continue;
    }
    const bool hit = w.hasHit();
    if (hit && !force && lastPost_ && now < *lastPost_ + kMinReportGap) {
      waiting = true;
      ++it;
      continue;
    }
    if (const uint64_t unread = w.progress.unread.count(); unread > 0)
      logger.warn("Files not scanned", "count", unread, "paths", w.progress.unread.paths());
    if (hit) {
      scan::FileScanReport& report = w.sr.report;  // the look-ups are over: this thread's alone
      // Views into the report's own paths; a path with both a malware and a custom hit counts once
      // in Total.
      std::unordered_set<std::string_view> paths;
      for (const auto& h : report.Hits.Malware.Hits) paths.insert(h.Path);
      for (const auto& h : report.Hits.Custom.Hits) paths.insert(h.Path);
      report.Hits.Total = static_cast<int64_t>(paths.size());
      report.Scan.MIMETypes = settings_.mimetypes;
      report.Scan.DurationMins = scan::roundFloat(scan::durationMinutes(now - w.start), 1);
      // Set before posting, so a failed post also starts the gap.
      lastPost_ = now;
      if (auto posted = postEndpointData(report, services_.report.url.withPath(kReportPath),
                                         services_.report.headers, services_.report.limits);
          !posted) {
        logger.warn("Error when posting watch report", "err", posted.error());
      } else {
        logger.info("Posted filescan report", "path", kReportPath);
      }
    }
    it = closing_.erase(it);
  }
  return waiting;
}

std::optional<Clock::time_point> Judge::tick(Clock::time_point now) {
  profiler_->flush(profiled_);
  std::optional<Clock::time_point> next;
  const auto sooner = [&next](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  if (batchStart_) {
    if (now >= *batchStart_ + kBatchWait)
      dispatch();
    else
      sooner(*batchStart_ + kBatchWait);
  }
  // Only with no batch pending, so a window never closes with hashes not yet sent. A window is
  // also closed without a hit once it is kMinReportGap old: started at 0 s, it closes at 10 s.
  if (current_ && batch_.empty()) {
    const bool hit = current_->hasHit();
    const bool gapOver = !lastPost_ || now >= *lastPost_ + kMinReportGap;
    const bool old = now >= current_->start + kMinReportGap;
    if ((hit && gapOver) || old) {
      closing_.push_back(std::move(current_));
      current_.reset();
    } else if (hit) {
      sooner(*lastPost_ + kMinReportGap);
    } else {
      // A window still waiting for its look-ups' hits is looked at again soon; a quiet one
      // when it is old enough to end.
      sooner(current_->lookups.waitUntil(now) ? current_->start + kMinReportGap : now + kLookupPoll);
    }
  }
  // Polls every kLookupPoll while a window waits, but sooner at the gap's end: last post at 0 s,
  // now 9.9 s gives min(10 s, 10.1 s) = 10 s.
  if (endWindows(now, false)) {
    sooner(lastPost_ && now < *lastPost_ + kMinReportGap ? std::min(*lastPost_ + kMinReportGap, now + kLookupPoll)
                                                         : now + kLookupPoll);
  }
  return next;
}

}  // namespace corvel::watch
