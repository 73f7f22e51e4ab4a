// The digest cache: the digests and the detected kind of every regular file the last scan
// hashed (or found in the cache), so that the next scan need not open a file whose content
// cannot have changed since. A file is found in it by a keyed 64-bit tag of what the walk
// sees of it without opening it (Directory::observeFile: Linux the file system id, inode,
// size, modification and change time to the nanosecond; Windows the volume serial, the
// 128-bit file id, size, the change journal's sequence number of its last change, last
// write and change times). The change time and the journal's numbers move with every
// change of content and no user can set them back, so a file whose tag is in the cache
// holds the content it was hashed with.
//
// The tag is SipHash-2-4 of those fields under a random 128-bit key made with the first
// cache and kept in it (the file is in the sealed data directory): without the key nobody
// can choose a file's fields to meet the tag of another file's entry, and two different
// files share a tag by a chance of 2^-64.
//
// Not trusted, so never written: a file whose change time is not at least kRacyNanos
// older than the moment its hashing began (a change in the same clock tick as the read
// would leave its fields as they were), a file whose identity when opened differs from
// the one looked at before, and files the platform cannot describe stably (ObservedFile::
// stable: no change journal, no file system id, a file mounted over the entry).
//
// The file, written whole at the end of each successful scan (writeFileAtomic: temporary,
// flushed, renamed): a 64-byte header (magic "CRVLDIGC", format version, entry size, the
// fingerprint of the kind codes, count, key, platform), the entries sorted by tag, 77
// bytes each (tag 8, MD5 16, SHA-1 20, SHA-256 32, kind code 1), and the SHA-256 of all
// that. It is read through a read-only mapping (MappedFile): the heap holds nothing of it.
// A file that is torn, truncated, of another version, platform or kind table, out of order
// or fails its checksum is refused as a whole (open's error), never trusted in part.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/fs/directory.h"
#include "base/fs/file.h"
#include "base/fs/mapped_file.h"
#include "base/result.h"
#include "scan/file_records.h"
#include "scan/hash_profile.h"

namespace corvel::scan {

// How much older than the start of its hashing a file's change time must be for its
// entry to be trusted at the next scan: the coarsest timestamp granularity of the file
// systems walked (FAT's 2 s).
inline constexpr int64_t kRacyNanos = 2'000'000'000;

struct DigestCacheKey {
  uint64_t k0 = 0, k1 = 0;
  bool operator==(const DigestCacheKey&) const = default;
};

// The tag of the file `f` under `key`: never 0 (0 stands for "not kept").
uint64_t digestCacheTag(const ObservedFile& f, const DigestCacheKey& key);

// The tag under which the file `f`, opened as `opened` and hashed from `hashStartNanos`
// (wall clock, nanoseconds since 1970), may be kept; 0 when it may not: not stable, not
// the file looked at, or racy.
uint64_t trustedDigestCacheTag(const ObservedFile& f, const FileIdentity& opened, int64_t hashStartNanos,
                               const DigestCacheKey& key);

// The wall clock in nanoseconds since 1970, as the racy rule compares it.
int64_t wallClockNanos();

struct CachedDigests {
  uint8_t md5[16];
  uint8_t sha1[20];
  uint8_t sha256[32];
  uint8_t kind;  // a file kind code (file_type.h); kNoFileKindCode when none was detected
};

// The previous scan's cache, read-only. Several threads may look it up at once.
class DigestCache {
 public:
  static constexpr size_t kHeaderBytes = 64;
  static constexpr size_t kEntryBytes = 77;
  static constexpr size_t kChecksumBytes = 32;
  static constexpr uint32_t kVersion = 1;

  // An empty cache with a new random key (the error of the random source).
  static Result<DigestCache> fresh();
  // The cache in the file at `path`. A missing file fails with kind kNotFound; any other
  // failure says what is wrong: "digest cache <path>: truncated", "...: of another format"
  // (magic, version, entry size, platform or kind codes), "...: fails its checksum",
  // "...: entries out of order", or the file's own error.
  static Result<DigestCache> open(const std::filesystem::path& path);

  const DigestCacheKey& key() const { return key_; }
  size_t size() const { return count_; }
  // The entry with `tag`, by its index.
  std::optional<uint32_t> find(uint64_t tag) const;
  CachedDigests entry(uint32_t index) const;
  uint64_t tagAt(uint32_t index) const;
  // Gives the file's mapping back (Windows cannot replace a mapped file); the cache is
  // empty after, its key kept.
  void release();

 private:
  MappedFile map_;
  DigestCacheKey key_;
  const uint8_t* entries_ = nullptr;
  size_t count_ = 0;
};

// The next scan's cache, gathered while it runs and written at its end.
class DigestCacheBuilder {
 public:
  // A file recorded in `sf` (its digests are the record's). Called by the scan's task.
  void addRecorded(uint64_t tag, RecordId record, uint8_t kind);
  // A file found in the previous cache that the scan did not record (left out by its
  // filters): its entry is kept as it was. Called by the walk.
  void addCarried(uint32_t previousIndex);
  size_t size() const { return recorded_.size() + carried_.size(); }

  // The cache for `path`, written and flushed to a temporary file beside it (StagedFile,
  // permission bits 0600) under `previous`'s key: the entries sorted by tag, each tag once.
  // It replaces the file at `path` only when the caller commits it. `previous` is released
  // once its entries are copied. Called once the walk is over; the look-ups may still run
  // (the records are read under sf.mu, a few thousand at a time).
  struct Staged {
    StagedFile file;
    size_t entries = 0;
  };
  Result<Staged> stage(const std::filesystem::path& path, DigestCache& previous, SafeFiles& sf);

 private:
  struct Recorded {
    uint64_t tag;
    RecordId record;
    uint8_t kind;
  };
  std::vector<Recorded> recorded_;   // 16 bytes a file
  std::vector<uint32_t> carried_;    // 4 bytes a file
};

// Fills `out` with the digests and kind of a file kept in the cache (for tests and the
// walk). The profile's path, identity and tag are the caller's.
void applyCachedDigests(const CachedDigests& cached, FileHashProfile& out);

// The entry for the file seen as `seen`, when it is stable and kept in `cache` (the tag of
// what is seen now, so a file changed since its entry was made is never found).
std::optional<CachedDigests> findCachedDigests(const DigestCache& cache, const ObservedFile& seen);

// What the profiler's filters, in its order, make of a file of `size` bytes found in the
// cache: kOpen when the selection must know the kind and the entry has none (the file is
// opened and hashed as any other), kTooSmall, kNotRequested, kTooLarge, or kUse.
enum class CachedFit { kUse, kOpen, kTooSmall, kNotRequested, kTooLarge };
CachedFit fitCachedDigests(const CachedDigests& cached, uint64_t size, const MimeSelection& mts,
                           const ProfileLimits& limits);

// The last scan's cache for readers beside the scans (the file watch): the file at `path`
// mapped, and mapped again by refresh() once a scan has replaced it. An entry is only ever
// found for the identity it was made for, so the cache held between a scan's end and the
// next refresh() is older, never wrong.
//
// Threads: refresh() does the I/O (any thread but one that answers permission events);
// find() and current() take the lock that refresh() holds only to swap the mapping, each
// only to take a reference to the mapping (find() waiting for it at most the time it is
// given), and read the mapping outside it. A mapping replaced is given up by a later
// refresh() once no reader holds it, never by a reader. Windows: a mapped file cannot be
// replaced, so nothing is held there (every file is hashed).
class SharedDigestCache {
 public:
  explicit SharedDigestCache(std::filesystem::path path);

  // Maps the file at the path anew. A missing file leaves none held; a file refused by
  // DigestCache::open leaves none either (DEBUG "Error when loading digest cache" with
  // "err": the scan that reads it next says why, once).
  void refresh();

  enum class Lookup { kFound, kAbsent, kBusy };
  // The entry of the file seen as `seen`, waiting at most `wait` for the lock (kBusy then).
  Lookup find(const ObservedFile& seen, std::chrono::milliseconds wait, CachedDigests& out) const;

  // The cache held (null: none), to be used for as long as the caller keeps it.
  std::shared_ptr<const DigestCache> current() const;

 private:
  std::filesystem::path path_;
  std::mutex refreshing_;
  mutable std::timed_mutex mu_;
  std::shared_ptr<const DigestCache> cache_;
  std::vector<std::shared_ptr<const DigestCache>> retired_;  // under refreshing_
};

}  // namespace corvel::scan
