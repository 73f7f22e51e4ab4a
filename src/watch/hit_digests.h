// The contents the agent has handled as malware or "prohibit" (by scan or watch): their
// MD5 and SHA-256, at most a given number (oldest first out), kept in one file of the data
// directory so that they survive a restart. The exec verdicts deny a program whose SHA-256
// is in the set.
//
// File: "CRVLHIT1" then one 48-byte record per content (MD5, then SHA-256), oldest first,
// replaced whole on every change (written to a temporary file, flushed and renamed, mode
// 0600). A file that is not of this form is an error of load() and leaves the set empty.
//
// Locks: one lock guards the set in memory and is held for a look-up or an insertion only,
// never across I/O; saving copies the records under it and writes them without it (saves
// run one at a time under a lock of their own). find() waits for the lock at most the time
// it is given, so that the verdict thread never waits on a thread that is itself waiting.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/result.h"
#include "crypto/digest.h"

namespace corvel::watch {

inline constexpr size_t kMaxHitDigests = 1'000'000;

class HitDigestSet {
 public:
  using Md5 = std::array<uint8_t, 16>;
  using Sha256 = std::array<uint8_t, 32>;

  explicit HitDigestSet(std::filesystem::path file, size_t capacity = kMaxHitDigests);

  // Reads the file; a missing one is an empty set. The error of a read or of a file of
  // another form ("<path>: not a set of hit digests").
  Status load();

  // Adds a content (digests of any other size are ignored) and saves the set; a content
  // already in it is not added again. The error is the save's; the set in memory keeps it.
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
  Status save();

  std::filesystem::path file_;
  size_t capacity_;
  mutable std::timed_mutex mu_;
  std::deque<Entry> order_;  // oldest first
  std::unordered_map<Sha256, Md5, ShaHash> index_;  // SHA-256 to MD5
  std::mutex saving_;
};

}  // namespace corvel::watch
