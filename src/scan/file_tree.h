// The file tree walk of a scan: the roots (drives), the depth-first walk over each, and
// the bounded queue that carries the profiles to the scan's own task.
//
// Roots: the environment variable CORVEL_SCAN_ROOTS when it is set and not empty (":"
// between roots on Linux, ";" on Windows; empty pieces are dropped), so that tests and
// operators can aim a scan; otherwise the host's volume roots (see base/volumes.h:
// GetLogicalDrives on Windows, "/" and the mounts of local data file systems on Linux).
//
// Walk of one directory: every entry except "." and ".." in ascending byte order of its
// UTF-8 name ("B.txt" before "a.txt"), its path formed by joining the directory and the
// name with one separator ("\" on Windows, "/" on Linux; none is added after a root that
// already ends in one). A subdirectory is walked at once, before the next entry, unless it
// is a symbolic link or junction (never entered), lies on another mount (Linux: each mount
// is its own root, and /proc and the like are never entered) or is in the built-in
// exclusion list (empty). A regular file is profiled (see hash_profile.h) and its profile
// put into the queue once the file is closed, waiting while the queue is full. A file that
// another holds when it is met (Linux: a lease; Windows: no read sharing) is kept and
// tried again once the root is walked, at most 64 a root: Linux for as long as the kernel
// may take to break the leases (about 50 s, once for all of them), Windows once.
// Files that could not be opened or read are counted in the progress (UnreadFiles), the
// ones left out by the filters are not. Symbolic links to files, pipes,
// sockets and devices are passed over without a word. Paths longer than the classic
// Windows limit are walked through the \\?\ form; on Linux a deep tree keeps only a
// bounded number of directories open, and one of them that is moved away while it is
// walked costs one WARN: the directories above it are opened again by their names and
// walked on (one that moved itself is given up with its remaining entries).
//
// Log lines: WARN "Error when walking file tree" with "err" for a directory (or a root)
// that cannot be opened or listed, after which the walk goes on with the entries read
// before the failure and then with the next entry of the parent; DEBUG "Error when
// collecting hash profile" with "err" for a file that cannot be opened, read or typed, or
// is too large. Files too small or not requested leave no line at all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/closable_file.h"
#include "base/fs/directory.h"
#include "base/result.h"
#include "scan/digest_cache.h"
#include "scan/hash_profile.h"
#include "scan/scan_progress.h"

namespace corvel::scan {

// The roots in the order they are walked, or the error of reading the drives. Roots from
// CORVEL_SCAN_ROOTS are logged: INFO "Scan roots from environment" with "roots".
Result<std::vector<std::string>> getFiletreeRoots();

// The roots named by a CORVEL_SCAN_ROOTS value.
std::vector<std::string> splitScanRoots(std::string_view value);

// First in, first out, with a fixed capacity, and full as well once its paths hold 4 MiB of
// text (a single profile always fits); one producer (the walk), one consumer (the
// scan task). The consumer is woken when a few profiles have gathered (or the queue is
// full, or closed), and takes them all at once, so that the two threads do not hand over
// every single file.
class ProfileQueue {
 public:
  explicit ProfileQueue(size_t capacity);  // a capacity below 1 counts as 1

  // Appends, waiting while the queue holds `capacity` profiles; drops the profile once
  // the queue is abandoned.
  void push(FileHashProfile&& profile);
  // No more profiles will come.
  void close();
  // No more profiles will be taken: pushes return at once and the walk stops at its next
  // entry (a taker that failed must not wait for the walk of every root).
  void abandon();
  bool abandoned() const { return gaveUp_.load(std::memory_order_relaxed); }
  // Moves every queued profile, oldest first, into `out` (which must be empty), waiting
  // until some have gathered, the queue is closed or `until` passes (then taking what is
  // there, possibly nothing). False once the queue is closed and empty.
  bool takeAll(std::vector<FileHashProfile>& out, std::chrono::steady_clock::time_point until);

 private:
  std::mutex mu_;
  std::condition_variable gathered_;
  std::condition_variable room_;
  std::vector<FileHashProfile> items_;
  size_t capacity_;
  size_t wakeAt_;
  size_t pathBytes_ = 0;  // of the queued profiles' paths
  bool closed_ = false;
  bool abandoned_ = false;
  std::atomic<bool> gaveUp_{false};  // abandoned_, read without the lock
};

// The digest cache as a walk uses it. With `previous` set, each regular file is looked at
// before it is opened (Directory::observeFile) and looked up there: a file found goes
// through the filters with its cached size and kind and into the queue with its cached
// digests, never opened (its profile's identity is the one just looked at, so that a
// quarantine for a hit on it is bound to that file), and in the queue's order as if it
// had been hashed. An entry of a kind not detected ("*" scans do not detect it) does not
// serve a scan that must know the kind: that file is opened. Files found but left out by
// the filters keep their entries (next->addCarried). Every file opened is given the tag
// it may be kept under in the next cache (FileHashProfile::CacheTag, see
// trustedDigestCacheTag), or 0; a file looked at and too small for the profiles is not
// opened at all. Without `previous`, files are not looked at and get no tag. Without
// `next` (a walk beside the scans, which writes no cache), nothing is carried.
struct WalkDigestCache {
  const DigestCache* previous = nullptr;
  DigestCacheBuilder* next = nullptr;
};

// The walk task's state, reused from one directory, file and root to the next.
class FileTreeWalker {
 public:
  // Profiles the files with `mts` and `limits`. Fails with the digest library's error.
  // `progress` may be null.
  static Result<std::unique_ptr<FileTreeWalker>> create(const std::vector<std::string>& mts, const ProfileLimits& limits,
                                                        ProfileQueue& queue, ScanProgress* progress,
                                                        HashProfilerOptions options = {},
                                                        WalkDigestCache cache = {});

  // Walks `root` and everything below it (see the top of this file).
  void walk(const std::string& root);

 private:
  struct Frame {
    Directory dir;
    DirListing listing;
    size_t next = 0;      // the entry to do next
    size_t pathSize = 0;  // length of the directory's path text
    bool lost = false;    // moved away while suspended: given up, closed
  };

  FileTreeWalker(const std::vector<std::string>& mts, const ProfileLimits& limits, ProfileQueue& queue,
                 ScanProgress* progress, std::unique_ptr<HashProfiler> profiler, WalkDigestCache cache);
  void walkTree(const std::string& root);
  bool enter(size_t depth, const DirListing::Entry& e);
  // Opens the suspended directory of frames_[depth] again once its child (frames_[depth+1])
  // is done: through the child's "..", or, when the child was moved away, by the names
  // from the nearest open directory above; a directory that moved itself is given up
  // with the rest of its entries (lost). One WARN for what moved.
  void resume(size_t depth);
  void profileFile(const Frame& f, const DirListing::Entry& e);
  void appendName(std::string_view name);
  // Hands the completed profiles to the queue, waiting for room.
  void pushReady();
  // Waits for the files handed off to the profiler's worker, so that a failure met now is
  // told after theirs.
  void settleHandedFiles();
  // Profiles the file open in file_ as path_; its profile gets the tag `tag`. `carry`: the
  // previous cache's entry for it, kept when the filters leave the file out.
  void profileOpened(uint64_t tag = 0, std::optional<uint32_t> carry = std::nullopt);
  // The file path_ from the previous cache's entry `index` (tag `tag`), seen as `seen`.
  void profileCached(const ObservedFile& seen, uint64_t tag, uint32_t index);
  // Opens the files another held when they were met, trying again while the holds may
  // still be broken (PendingFile::retryWindow), and profiles them.
  void profilePending();

  // Files held by another when the walk met them, at most this many a root (the rest count
  // as not read): each keeps a descriptor until the root is walked.
  static constexpr size_t kMaxPendingFiles = 64;
  struct Pending {
    PendingFile file;
    std::string path;
  };
  std::vector<Pending> pending_;

  MimeSelection mts_;
  ProfileLimits limits_;
  WalkDigestCache cache_;
  // The cache tags of the files given to the profiler whose profiles have not come out yet,
  // oldest first (the profiler gives them in that order).
  std::deque<uint64_t> tags_;
  ProfileQueue& queue_;
  ScanProgress* progress_;
  std::unique_ptr<HashProfiler> profiler_;
  std::vector<Frame> frames_;  // by depth; kept between directories for their buffers
  std::string path_;           // of the entry being handled
  ClosableFile file_;
  HashProfiler::Sink sink_;  // into ready_
  // Profiles completed while a file was open (at most the ring's pieces), pushed once it
  // is closed.
  std::vector<FileHashProfile> ready_;
};

// Walks the directory `dir` with the requested MIME types `mts` and the profiles' `limits`
// into the queue `c`. Test entry point: a scan walks its roots with walkFiletreeRoots.
void getFileHashProfiles(const std::string& dir, const std::vector<std::string>& mts, const ProfileLimits& limits,
                         ProfileQueue& c);

// The walk task: every root in order, then the queue is closed (on every way out). A
// walker that cannot be made costs one WARN "Error when walking file tree". An exception
// ends the walk: ERROR "Error when walking file tree" with "err", and the result is the
// error "Error when walking file tree: <what>".
Status walkFiletreeRoots(const std::vector<std::string>& roots, const std::vector<std::string>& mts,
                       const ProfileLimits& limits, ProfileQueue& c, ScanProgress* progress = nullptr,
                       HashProfilerOptions options = {}, WalkDigestCache cache = {});

}  // namespace corvel::scan
