// The contents the agent has handled as malware or "prohibit" (by scan or watch): their
// MD5 and SHA-256, at most a given number (oldest first out), kept in one file of the data
// directory so that they survive a restart. The exec verdicts deny a program whose SHA-256
// is in the set.
//
// File: "CRVLHIT1" then one 48-byte record per content added (MD5, then SHA-256), oldest
// first, mode 0600. A new content costs one record appended and flushed (JournalFile); the
// set is the file's records replayed in order with the same rule (once each, oldest out),
// so that it is always the last size() records of the file. Once the records no longer in
// the set are at least kCompactRecords and a quarter of those in it, the file is written
// anew with the set alone (StagedFile: a temporary file, flushed, renamed over it). A
// last record cut short (a crash during its write) is ignored on load, and the file is
// written anew at the next addition; a file that does not begin with the magic is an
// error of load() and leaves the set empty (written anew at the next addition).
//
// Locks: one lock guards the set in memory and is held for a look-up or an insertion only,
// never across I/O (the file is written under a lock of its own, which also keeps the
// additions in order; nothing of the set is copied under the first). find() waits for the
// lock at most the time it is given, so that the verdict thread never waits on a thread
// that is itself waiting.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/fs/journal_file.h"
#include "base/result.h"
#include "crypto/digest.h"

namespace corvel::watch {

inline constexpr size_t kMaxHitDigests = 1'000'000;
inline constexpr size_t kCompactRecords = 4096;

class HitDigestSet {
 public:
  using Md5 = std::array<uint8_t, 16>;
  using Sha256 = std::array<uint8_t, 32>;

  // `compactRecords`: the records no longer in the set that the file may hold before it is
  // written anew (with a quarter of the set's size, whichever is more).
  explicit HitDigestSet(std::filesystem::path file, size_t capacity = kMaxHitDigests,
                        size_t compactRecords = kCompactRecords);

  // Reads the file; a missing one is an empty set. The error of a read or of a file of
  // another form ("<path>: not a set of hit digests").
  Status load();

  // Adds a content (digests of any other size are ignored) and keeps it in the file; a
  // content already in the set is not added again. The error is the file's ("write ...",
  // "sync ...", "open ..."); the set in memory keeps the content, and the file is written
  // anew at the next addition.
  Status add(const crypto::DigestValue& md5, const crypto::DigestValue& sha256);

  enum class Lookup { kFound, kAbsent, kBusy };
  // Whether the content is in the set, waiting at most `wait` for the lock (kBusy then).
  // On kFound `md5` is the content's MD5.
  Lookup find(const Sha256& sha256, std::chrono::milliseconds wait, Md5& md5) const;

  size_t size() const;

 private:
  struct Entry {
    Md5 md5;
    Sha256 sha256;
  };
  struct ShaHash {
    size_t operator()(const Sha256& s) const;
  };
  // Under saving_: the record appended, or the file written anew.
  Status append(const Entry& e);
  Status rewrite();

  std::filesystem::path file_;
  size_t capacity_;
  size_t compactRecords_;
  mutable std::timed_mutex mu_;
  std::deque<Entry> order_;  // oldest first
  std::unordered_map<Sha256, Md5, ShaHash> index_;  // SHA-256 to MD5
  std::mutex saving_;
  // Under saving_ (order_ is changed only under it too, so it is read there without mu_).
  std::unique_ptr<JournalFile> journal_;
  uint64_t fileRecords_ = 0;  // records in the file
  bool rewriteFile_ = true;   // the file is not known to hold order_ as its last records
};

}  // namespace corvel::watch
