// The quarantine's original-path map, kept on disk at the cost of one record per change:
// each change is appended to "cache.journal" beside "cache.json" and flushed before the
// quarantine goes on (before the original file is removed), and "cache.json" is rewritten
// from memory only when the journal has grown past a size and at stop, after which the
// journal is emptied. A start replays the journal over "cache.json".
//
// A record is one line: "S <name> <path> <crc>" (set) or "E <name> <crc>" (erase), the name
// and the path's exact bytes in Base64, <crc> the CRC-32 of the text before it as eight
// lower-case hex digits. Replaying a change again gives the same map, so a journal whose
// records are also in "cache.json" (a kill between the rewrite and the emptying) is fine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/cache.h"
#include "base/fs/flush_group.h"
#include "base/fs/journal_file.h"
#include "base/result.h"
#include "quarantine/file_quarantine.h"

namespace corvel::app {

inline constexpr uint64_t kJournalCompactBytes = 1024 * 1024;

std::string journalSetRecord(std::string_view name, std::string_view path);
std::string journalEraseRecord(std::string_view name);

struct JournalReplay {
  size_t records = 0;       // records applied
  uint64_t goodBytes = 0;   // the length of the text they fill
  bool torn = false;        // the text ends in a record without its line end (ignored)
  std::optional<Error> bad;  // the first complete record that failed its check, and why
};

// Applies the records of `text` to `c` in order, up to the first that fails its check
// ("journal record <n>: <reason>", counted from 1); a last record without its line end was
// cut short by a crash and is ignored.
JournalReplay replayJournal(std::string_view text, FileQuarantineCache& c);

// The original-path map of the agent's quarantine store over the process-wide program
// data. set and erase change the map in memory and queue the change; commit (the store's
// save hook) appends what is queued and flushes it.
class JournaledOriginalPaths final : public quarantine::OriginalPathMap {
 public:
  JournaledOriginalPaths(std::filesystem::path journalPath, std::filesystem::path cachePath,
                         uint64_t compactBytes = kJournalCompactBytes);

  void set(const std::string& name, const std::string& path) override;
  void erase(const std::string& name) override;
  std::optional<std::string> find(const std::string& name) override;

  // Appends the queued changes and flushes them. A failed append is cut off again, so the
  // journal never holds a broken record before a good one, and its changes stay queued for
  // the next commit: the queue may hold other callers' changes, since the quarantine store
  // calls set/erase and commit from several operations at once (each call is atomic; a
  // commit that succeeds has made every change queued before it durable). Commits made at
  // once share appends and flushes (base/fs/flush_group.h). Past the compaction size the
  // program data is rewritten and the journal emptied (a failure there is logged; the
  // journal then keeps its records). Errors: the journal file's.
  Status commit();

  // Replays the journal over the loaded program data (after loadProgramData): logs WARN
  // "Error when replaying quarantine journal" with "err" when a record fails its check or
  // the file cannot be read, and "records" applied; then compacts, so that the journal
  // starts empty.
  void recover();

  // Rewrites "cache.json" from memory and empties the journal (at stop). Errors: the
  // save's (the journal is then kept) or the journal's.
  Status compact();

 private:
  // With fileMu_ held.
  Status openLocked();
  Status compactLocked();
  // One flush of the group: takes the queue and appends it.
  Status appendQueued();

  std::mutex mu_;      // the queue; before the program-data lock, never after it
  std::mutex fileMu_;  // the journal file; before mu_ and the program-data lock
  FlushGroup flushes_;
  const std::filesystem::path journalPath_;
  const std::filesystem::path cachePath_;
  const uint64_t compactBytes_;
  std::string queued_;  // mu_
  std::unique_ptr<JournalFile> file_;  // fileMu_, as cutTo_
  // The length of the journal's whole records when a failed append could not be cut off:
  // the file is cut to it when it is opened again, before anything is appended.
  std::optional<uint64_t> cutTo_;
};

}  // namespace corvel::app
