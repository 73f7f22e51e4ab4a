// The judge of the file watch: files whose content was written, one at a time from the
// watch, filtered and hashed as a scan does, looked up in batches, their hits answered as
// a scan answers them, and the hits reported in windows.
//
// judge(): the file open as `file` (the watch's own descriptor of it: no path is opened
// again) is filtered and hashed by the scan's profiler (scan/hash_profile.h: size limits,
// requested MIME types, the watchdog's maxFileOpenSecs), or, when the caller saw it as
// `seen` (the same identity as the open file) and the scans' digest cache (`knownDigests`)
// holds an entry for exactly that, its digests and kind come from there and the file is
// not read (the scan's filters applied to the entry as a walk applies them; an entry
// without a kind, for a selection that needs one, does not serve). The profile carries the
// identity of the open file, so that a quarantine for a hit acts only on that file ("file
// changed since it was scanned"). A file that is opened but cannot be read, or that the
// watch could not open again (notRead()), counts in the window's "Files not scanned".
//
// Batches: new hashes are gathered in the current window's records (scan/file_records.h);
// a batch goes to the hash service once it holds hashBatchSize hashes (below 1 counts as 1)
// or kBatchWait after its first hash, whichever comes first, with checkHashes (the same
// request, bounds and stall time as a scan's). A content already answered in the window
// gets the same response at once (recordProfileAndApplyVerdicts).
//
// Windows: a window starts with the first file judged after the last one ended. A window
// with at least one hit is posted to the report address + "/filescan/report" as a
// FileScanReport once its look-ups are over and kMinReportGap has passed since the last
// post ("scan"."total" the distinct contents looked up in it, "mimetypes" the configured
// list, "durationMins" its length); INFO "Posted filescan report" after the post, or WARN
// "Error when posting watch report" with "err". A window without a hit is dropped, once its
// look-ups are over and it is kMinReportGap old: nothing is posted. Either way WARN "Files
// not scanned" with "count" and "paths" when files of the window could not be read. The
// scan routine's last run is never touched.
//
// walk(): the root walked once as a scan walks it (scan/file_tree.h), with the digest cache
// as a scan uses it (a file whose entry holds is not opened; the walk writes no cache), its
// profiles recorded and looked up in the current window like the watch's own files (after
// an overflow).
//
// Threads: the judge is used by one thread (the watch's corvel-watch-judge); its look-ups
// run on up to two corvel-lookup threads of its own pool, which it joins when it goes;
// walk() starts one corvel-walk and joins it before it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/closable_file.h"
#include "base/fs/file_identity.h"
#include "base/result.h"
#include "base/fs/directory.h"
#include "scan/digest_cache.h"
#include "scan/file_scan.h"
#include "scan/hash_lookup.h"
#include "scan/hash_profile.h"
#include "watch/hit_digests.h"

namespace corvel::watch {

using Clock = std::chrono::steady_clock;

inline constexpr auto kBatchWait = std::chrono::seconds(2);
inline constexpr auto kMinReportGap = std::chrono::seconds(10);

struct WatchSettings {
  std::vector<std::string> mimetypes;  // routine.scanFiles.mimetypes
  scan::ScanSettings scan;             // hashBatchSize and the profiles' limits
  bool blockExecution = true;

  bool operator==(const WatchSettings&) const = default;
};

struct WatchHooks {
  scan::QuarantineFileFn quarantineFile;  // the agent's quarantine store
  scan::SharedDigestCache* knownDigests = nullptr;  // the scans' digest cache; none: every file is hashed
  HitDigestSet* hitDigests = nullptr;     // the contents to deny at exec (blockExecution); none: no verdicts
  // Windows: whether the file at this path, as opened to be judged (`identity`), is the
  // agent's own write (its data directory, a file it restored and that has not changed
  // since), told so since the system does not name the writer. May be empty.
  std::function<bool(const std::string& path, const FileIdentity& identity)> ownWrite;
};

class Judge {
 public:
  // Fails with the digest library's error.
  static Result<std::unique_ptr<Judge>> create(const WatchSettings& settings, const scan::ScanServices& services,
                                               const WatchHooks& hooks);
  ~Judge();  // waits for the look-ups in flight, then closes the window as tick() would
  Judge(const Judge&) = delete;
  Judge& operator=(const Judge&) = delete;

  // Judges the open file, whose path (for the profile, the report and a quarantine) is
  // `path`, seen as `seen` when the caller knows that (may be null). The file is closed
  // when this returns; its profile may be recorded only at the next call, walk() or tick()
  // (which the caller makes after a few files at most).
  void judge(ClosableFile& file, const std::string& path, const ObservedFile* seen = nullptr);

  // A file written under a root that could not be opened to be judged (`path` as a scan
  // names it): counted in the window's "Files not scanned".
  void notRead(const std::string& path);

  // Walks `root` once, as a scan would, into the current window.
  void walk(const std::string& root);

  // Sends the batch that waited kBatchWait, ends the window that is due (see above), and
  // returns when it must be called again (nullopt: nothing waits, no call is needed until
  // the next file).
  std::optional<Clock::time_point> tick(Clock::time_point now);

  // Files judged since the start (every file given to judge() or met by a walk).
  uint64_t filesJudged() const { return filesJudged_; }
  // Of those, the files whose digests came from the digest cache.
  uint64_t filesFromCache() const { return filesFromCache_; }

  struct Window;

 private:
  Judge(const WatchSettings& settings, const scan::ScanServices& services, const WatchHooks& hooks,
        std::unique_ptr<scan::HashProfiler> profiler);
  Window& window();
  void record(const scan::FileHashProfile& profile);
  void dispatch();
  // Ends the closing windows whose look-ups are over; true when one still waits.
  bool endWindows(Clock::time_point now, bool force);

  WatchSettings settings_;
  scan::ScanServices services_;
  WatchHooks hooks_;
  std::unique_ptr<scan::HashProfiler> profiler_;
  scan::HashProfiler::Sink profiled_;  // records each profile as its MD5 is done
  scan::MimeSelection mts_;
  size_t batchSize_;
  std::unique_ptr<scan::LookupPool> pool_;
  std::shared_ptr<Window> current_;
  std::vector<std::shared_ptr<Window>> closing_;
  scan::HashBatch batch_;
  std::optional<Clock::time_point> batchStart_;
  std::optional<Clock::time_point> lastPost_;
  uint64_t filesJudged_ = 0;
  uint64_t filesFromCache_ = 0;
};

}  // namespace corvel::watch
