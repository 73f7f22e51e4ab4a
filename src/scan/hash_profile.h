// The hash profile of one file: its path and the MD5, SHA-1 and SHA-256 digests of its
// content, computed after the scan's three filters, in this order:
//
//   1. minimum size (ProfileLimits::minFileSizeBytes, from the size the open file
//      reports): "skipping %s: file too small: <%d bytes";
//   2. requested kind, from the first 262 bytes (zero-filled past the end of a short file)
//      and the requested MIME types (see file_type.h): "skipping %s: mimetype not
//      requested: %s" with the kind's name ("png", "unknown"), or "Error when retrieving
//      filetype: %s" when the detector fails;
//   3. maximum size (ProfileLimits::maxFileSizeBytes): a file of that many bytes or more
//      gives "skipping %s: file too large: >=%d bytes" without being read.
//
// The profile carries the identity of the open file as it was before its content was read
// (see base/fs/file_identity.h), so that a quarantine for a hit on it can tell whether the
// file at the path is still the one that was hashed. The content is read once, from the first byte to the size the open file reported (a
// file that shrinks meanwhile ends early; bytes appended meanwhile are not read), and
// every chunk feeds MD5, SHA-1 and SHA-256. The kind's header is the start of that same
// read: a file whose kind must be checked first costs one read of at most 262 bytes (one
// more, at an offset, for a compound file or an Office package: see file_type.h), and
// when "*" is requested the detector is not needed at all. Open failures and read failures
// come back unchanged (see ClosableFile), also the failed read of a file the watchdog
// closed (ProfileLimits::maxFileOpenSecs, see FileWatchdog). Nothing is logged here but
// the watchdog's line. The limits are given when the profiler is made.
//
// Speed: MD5 runs on a worker thread of the profiler (md5_ring.h) beside SHA-1 and SHA-256 on the
// calling thread, over a 1 MiB ring of bytes; each waits for the other only when the ring is
// full or empty (condition variables, no spinning). A file of up to 256 KiB is read whole
// into the next free bytes of the ring, and the calling thread goes on with the next file
// while the worker computes its MD5 (profileTo: the profile is completed later, in order).
// The calling thread also opens, reads and closes every file, so for small files it is the
// busier one: while the worker is less than 256 KiB behind, a small file is handed to it
// whole, all three digests, and the calling thread goes straight on to the next; once the
// worker falls further behind, the calling thread computes SHA-1 and SHA-256 itself again.
// The work so shares itself out as the two threads' speeds make it, whatever else the
// machine runs. Many small files fit in the ring at once, so a worker that loses the
// processor for a while does not hold the walk back; it is woken once a few files wait,
// not for each. Larger files go through the ring in 256 KiB chunks, MD5 on the worker and
// the other two here; the worker finishes their MD5 after the last one while the calling
// thread goes on, like a small file's. One file's MD5 cannot be split, so that way a tree
// of large files goes at the speed of MD5 on one processor; the walk therefore hands large
// files off instead (handOffLargeFiles): a large file goes to the worker whole, still
// open, and the worker reads it and computes all three digests while the calling thread
// goes on and hashes the next large files (and the small ones meanwhile) all three ways
// itself. The worker holds eight such files at most and hashes them side by side, in a
// group: a piece of 128 KiB of each per round, their MD5s together through the lanes of
// one vector (crypto/md5_lanes.h; one MD5 alone leaves most of a processor idle), their
// SHA-1 and SHA-256 each with digests of its own. A file joins the group as the worker
// finds it waiting and leaves it once read to its end. Sharing the reads keeps each file
// open longer, so a file joins others only while what they all have left to read takes
// under a quarter of the watchdog's time at the pace the group measured, and a file whose
// read takes over 100 ms (a slow share or file system) waits while the others go on and
// then finishes alone; a file is handed off only when no other waits to be taken in, and
// one that waits for 100 ms is taken back and hashed by the calling thread. The
// next file is otherwise the calling thread's, so each thread takes the next file once it
// has room, and wakes the other once a file and not once a chunk. A flush takes back the files the worker has
// not begun, so the last files of a walk are shared too. A handed file's read failure
// comes later, in its place among the profiles (its sink). When the ring is full (a worker
// that lost its processor), a file is hashed on the calling thread in its own buffer
// rather than waiting. Memory is 2.5 MiB of buffers whatever the file sizes. Without a
// worker (no thread could be started) the calling thread hashes each file alone, read
// whole into the ring's memory piece by piece.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/closable_file.h"
#include "base/fs/file_identity.h"
#include "base/result.h"
#include "crypto/digest.h"
#include "scan/file_type.h"
#include "scan/file_watchdog.h"
#include "scan/md5_ring.h"

namespace corvel::scan {

struct FileHashProfile {
  std::string Path;  // as the walk passed it
  crypto::DigestValue MD5;
  crypto::DigestValue SHA1;
  crypto::DigestValue SHA256;
  FileIdentity Identity;  // the open file's, as seen before its content was read
  // The detected kind; null when the requested types did not need it ("*").
  const FileKind* Kind = nullptr;
  // The file's key in the digest cache (digest_cache.h); 0 when it is not to be kept there.
  uint64_t CacheTag = 0;
};

// The limits of a scan's profiles (the configuration's routine.scanFiles; the defaults are
// its built-in ones).
struct ProfileLimits {
  int64_t minFileSizeBytes = 13;                    // smaller files are skipped; 0 or less: no minimum
  int64_t maxFileSizeBytes = 1024LL * 1024 * 1024;  // files of this size or more are skipped; 0 or less: all
  int64_t maxFileOpenSecs = 60;                     // the watchdog's time (see FileWatchdog)

  bool operator==(const ProfileLimits&) const = default;
};

// The profile of the file at `path`, or why there is none (the texts above). `mts` are the
// requested MIME types. Test entry point (a profiler made for one file): the walk uses
// one HashProfiler for every file.
Result<FileHashProfile> getHashProfile(const std::string& path, const std::vector<std::string>& mts,
                                       const ProfileLimits& limits);

// The requested MIME types of a scan, with what can be told without looking at a file.
class MimeSelection {
 public:
  explicit MimeSelection(const std::vector<std::string>& mts);
  const std::vector<std::string>& list() const { return *mts_; }
  // An entry "*" selects every file, whatever comes before or after it.
  bool selectsEverything() const { return everything_; }

 private:
  const std::vector<std::string>* mts_;
  bool everything_;
};

enum class ProfileOutcome {
  kProfiled,
  kTooSmall,      // not logged by the walk
  kNotRequested,  // not logged by the walk
  kTooLarge,
  kFailed,
};

struct HashProfilerOptions {
  // Called before each read of a file's content with the offset it reads from (tests).
  std::function<void(uint64_t offset)> beforeRead;
  // The same with the path the file was given as, on whichever thread reads it (tests).
  std::function<void(std::string_view path, uint64_t offset)> beforeReadOf;
  // Called on the MD5 worker before it hashes each piece of the ring (tests).
  std::function<void()> beforeWorkerPiece;
  // Increased by every byte fed to the digests, for progress reports; none when null.
  std::atomic<uint64_t>* bytesHashed = nullptr;
};

// Profiles files one after another with buffers, digests and a worker thread made once.
// Used by one thread at a time.
class HashProfiler {
 public:

  // Profiles with `limits` for every file. Fails with the digest library's error.
  using Options = HashProfilerOptions;
  static Result<std::unique_ptr<HashProfiler>> create(const ProfileLimits& limits, Options options = {});
  ~HashProfiler();  // stops the worker thread
  HashProfiler(const HashProfiler&) = delete;
  HashProfiler& operator=(const HashProfiler&) = delete;

  // Profiles the file just opened as `path`: watches it (FileWatchdog), filters and hashes
  // it, and closes it on every way out. On kProfiled `out` holds the profile. Otherwise
  // the error holds the reason's text, except for kTooSmall and kNotRequested when
  // `skipTexts` is false (the walk drops those without a word; no error then).
  // Not to be used while profiles of profileTo wait for flush().
  WithError<ProfileOutcome> profile(ClosableFile& file, std::string_view path, const MimeSelection& mts,
                                    FileHashProfile& out, bool skipTexts = true);

  // Where profileTo gives the profiles, complete, in the order the files were profiled.
  using Sink = std::function<void(FileHashProfile&&)>;

  // As profile(), but the profile of a kProfiled file is given to `sink` once its MD5 is
  // done: during this call, a later one or flush(), and always after those of the files
  // profiled before it. Use the same sink for every call until flush().
  WithError<ProfileOutcome> profileTo(ClosableFile& file, std::string_view path, const MimeSelection& mts,
                                      const Sink& sink, bool skipTexts = true);

  // Waits for the profiles still being completed and gives them to `sink`. Files handed
  // off (handOffLargeFiles) that the worker has not begun are hashed here meanwhile.
  void flush(const Sink& sink);

  // Gives `sink` a profile made elsewhere (the digest cache's) in its place: after the
  // profiles of the files profiled before it, without waiting for them.
  void passOn(FileHashProfile&& profile, const Sink& sink);

  // Where a file handed off gives its failure, in the order of the profiles: its path and
  // the read's error (the profile it would have had is not given).
  using FailureSink = std::function<void(std::string_view path, Error&& err)>;

  // From now on profileTo may hand a large file to the worker whole, still open (eight at
  // most, each with a watchdog of its own), and go on with the next file: its profile, or
  // its failure to `failed`, comes later, in order. While the worker has its fill of files
  // the calling thread hashes the next ones all three ways itself, so that neither thread
  // waits for the other.
  void handOffLargeFiles(FailureSink failed);
  // Whether files handed off may still fail (before flush).
  bool hasHandedFiles() const;
  // The files handed off stop at their next read, and fail with "the scan was cancelled"
  // (at the next flush), as do those handed off later: for a walk that nobody waits for.
  void cancel();

  struct Digests {
    crypto::Digest md5, sha1, sha256;
    crypto::Digest ownMd5;  // this thread's, for the large files it hashes alone while the worker has others
    crypto::Digest workerSha1, workerSha256;  // the worker's, for the small files it hashes whole
  };

 private:
  HashProfiler(Digests digests, const ProfileLimits& limits, Options options);

  ProfileOutcome profileOpen(ClosableFile& file, std::string_view path, const MimeSelection& mts, const Sink& sink,
                             Error& err, bool skipTexts);
  // Room for `size` bytes (at most a chunk) in the ring, once the worker is done with
  // them; the profiles whose MD5 is done meanwhile go to `sink`. Nothing is taken until
  // publish().
  uint8_t* claim(size_t size, const Sink& sink);
  // Hands the first `size` bytes last claimed to the worker. `last`: they end a file,
  // whose MD5 is finished after them; `whole`: they are a whole file, all three of whose
  // digests the worker computes. The worker is woken at once when `wakeNow`, otherwise
  // once a few pieces wait.
  void publish(size_t size, bool last, bool wakeNow, bool whole = false);
  // Gives `sink` the profiles whose MD5 is done.
  void deliverDone(const Sink& sink);
  // Reads the rest of a small file into its claimed bytes, hands MD5 to the worker and
  // computes the other two digests here, or hands all three to the worker while it keeps
  // up; the profile waits beside its piece.
  Status hashSmall(ClosableFile& file, uint64_t size, size_t have, uint8_t* piece, std::string_view path,
                   bool alone = false);
  // Reads `want` bytes (fewer at the end of the file) at `offset` into `dst`.
  Result<size_t> readAt(ClosableFile& file, uint64_t offset, uint8_t* dst, size_t want);
  Status hashInline(ClosableFile& file, uint64_t size, size_t have);
  // Reads a large file chunk by chunk into the ring (the first chunk claimed at `chunk`,
  // with `have` bytes in), MD5 on the worker, the other two digests here; the profile
  // waits beside the last chunk.
  Status hashPipelined(ClosableFile& file, uint64_t size, size_t have, uint8_t* chunk, std::string_view path,
                       const Sink& sink);
  // A large file whose content is read and hashed all three ways on one thread: the
  // worker's (handed off) or this one's.
  class HandedFile;
  // Hashes a large file here alone, all three ways, from `have` bytes at `buf` (the
  // claimed ring bytes or ownBuffer_, used as the buffer, kChunk bytes); its profile keeps
  // its place in the order.
  Status hashAlone(ClosableFile& file, uint64_t size, size_t have, uint8_t* buf, std::string_view path);
  // Hands the open file to the worker (see handOffLargeFiles); false when no slot is free.
  bool handOff(ClosableFile& file, uint64_t size, size_t have, const uint8_t* buf, std::string_view path,
               const Sink& sink);
  // Hashes here, alone, the file handed off last when it has waited kLongWait for the
  // worker's group to take it in.
  void takeBackLongWaiting();
  static constexpr std::chrono::milliseconds kLongWait{100};
  void feedAll(const uint8_t* data, size_t size);
  void feedOwn(const uint8_t* data, size_t size);
  // The digests of what feedOwn was given, as the profile of `file` in the ring's next
  // piece, published as done.
  void finishOwn(const ClosableFile& file, std::string_view path);
  void countHashed(size_t n);
  void finish(FileHashProfile& out);
  void discard();

  crypto::Digest sha1_, sha256_;
  const FileKind* kind_ = nullptr;  // of the file being profiled, when it was detected
  std::string_view path_;           // of the file being profiled
  ProfileLimits limits_;
  Options options_;
  FileWatchdog watchdog_;

  // Handed to the worker at once, at most: as many as its group hashes side by side. The
  // files and the group are declared before the ring, so that they outlive its worker.
  static constexpr size_t kHandedFiles = 8;
  std::unique_ptr<HandedFile> handed_[kHandedFiles];
  class LaneGroup;
  std::unique_ptr<LaneGroup> group_;
  // When the last file was handed off, until it may no longer be waiting.
  std::optional<std::chrono::steady_clock::time_point> handedAt_;

  // The MD5 worker and its ring (also the whole-file buffer of mid-sized files). Used by
  // this thread only: where the next piece may start, where the claimed one starts, the
  // profiles waiting for their MD5 (by piece number), and the pieces before `delivered_`
  // that need nothing more.
  Md5Ring ring_;
  uint64_t head_ = 0;
  uint64_t claimed_ = 0;
  FileHashProfile pending_[Md5Ring::kPieces];
  // Text of the paths in pending_, at most about this much before the walk waits for them.
  static constexpr size_t kMaxPendingPathBytes = size_t{1} << 20;
  size_t pendingPathBytes_ = 0;
  uint64_t delivered_ = 0;

  crypto::Digest ownMd5_;
  // For a handed file taken back, and for a file that meets a full ring (kChunk bytes).
  std::unique_ptr<uint8_t[]> ownBuffer_;
  std::optional<FailureSink> failed_;
};

}  // namespace corvel::scan
