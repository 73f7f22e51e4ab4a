// The hash profile of one file: its path and the MD5, SHA-1 and SHA-256 digests of its
// content, computed after the scan's three filters, in this order:
//
//   1. minimum size (routine.scanFiles.minFileSizeBytes, from the size the open file
//      reports): "skipping %s: file too small: <%d bytes";
//   2. requested kind, from the first 262 bytes (zero-filled past the end of a short file)
//      and the requested MIME types (see file_type.h): "skipping %s: mimetype not
//      requested: %s" with the kind's name ("png", "unknown"), or "Error when retrieving
//      filetype: %s" when the detector fails;
//   3. maximum size (routine.scanFiles.maxFileSizeBytes): a file of that many bytes or more
//      gives "skipping %s: file too large: >=%d bytes" without being read.
//
// The content is read once, from the first byte to the size the open file reported (a
// file that shrinks meanwhile ends early; bytes appended meanwhile are not read), and
// every chunk feeds MD5, SHA-1 and SHA-256. The kind's header is the start of that same
// read: a file whose kind must be checked first costs one read of at most 262 bytes, and
// when "*" is requested the detector is not needed at all. Open failures and read failures
// come back unchanged (see ClosableFile), also the failed read of a file the watchdog
// closed (routine.scanFiles.maxFileOpenSecs, see FileWatchdog). Nothing is logged here but
// the watchdog's line. Settings are read from the process-wide `config` at each file.
//
// Speed: files under 1 MiB are read whole into one buffer and hashed on the calling
// thread, in slices that stay in the processor's cache. Larger files go through a ring of
// four 256 KiB buffers: the calling thread reads each chunk and feeds SHA-1 and SHA-256,
// a worker thread of the profiler feeds MD5 from the same buffer, and each waits for the
// other only when the ring is full or empty (condition variables, no spinning). Memory is
// 1 MiB of buffers whatever the file sizes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/closable_file.h"
#include "base/result.h"
#include "crypto/digest.h"
#include "scan/file_watchdog.h"

namespace corvel::scan {

struct FileHashProfile {
  std::string Path;  // as the walk passed it
  crypto::DigestValue MD5;
  crypto::DigestValue SHA1;
  crypto::DigestValue SHA256;
};

// The profile of the file at `path`, or why there is none (the texts above). `mts` are the
// requested MIME types.
Result<FileHashProfile> getHashProfile(const std::string& path, const std::vector<std::string>& mts);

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
  // Increased by every byte fed to the digests, for progress reports; none when null.
  std::atomic<uint64_t>* bytesHashed = nullptr;
};

// Profiles files one after another with buffers, digests and a worker thread made once.
// Used by one thread at a time.
class HashProfiler {
 public:

  // Fails with the digest library's error.
  using Options = HashProfilerOptions;
  static Result<std::unique_ptr<HashProfiler>> create(Options options = {});
  ~HashProfiler();  // stops the worker thread
  HashProfiler(const HashProfiler&) = delete;
  HashProfiler& operator=(const HashProfiler&) = delete;

  // Profiles the file just opened as `path`: watches it (FileWatchdog), filters and hashes
  // it, and closes it on every way out. On kProfiled `out` holds the profile. Otherwise
  // `err` holds the reason's text, except for kTooSmall and kNotRequested when
  // `skipTexts` is false (the walk drops those without a word).
  ProfileOutcome profile(ClosableFile& file, std::string_view path, const MimeSelection& mts, FileHashProfile& out,
                         Error& err, bool skipTexts = true);

  struct Digests {
    crypto::Digest md5, sha1, sha256;
  };

 private:
  HashProfiler(Digests digests, Options options);

  ProfileOutcome profileOpen(ClosableFile& file, std::string_view path, const MimeSelection& mts, FileHashProfile& out,
                             Error& err, bool skipTexts);
  // Reads `want` bytes (fewer at the end of the file) at `offset` into `dst`.
  Result<size_t> readAt(ClosableFile& file, uint64_t offset, uint8_t* dst, size_t want);
  Status hashInline(ClosableFile& file, uint64_t size, size_t have);
  Status hashPipelined(ClosableFile& file, uint64_t size, size_t have);
  void feedAll(const uint8_t* data, size_t size);
  void countHashed(size_t n);
  void finish(FileHashProfile& out);
  void discard();
  bool startWorker();
  void workerLoop();

  Digests d_;
  Options options_;
  std::unique_ptr<uint8_t[]> buffer_;
  FileWatchdog watchdog_;

  // The MD5 worker and its ring; guarded by mu_.
  std::mutex mu_;
  std::condition_variable workReady_;  // a chunk was published, or stop
  std::condition_variable slotFree_;   // a chunk was consumed
  uint64_t published_ = 0;
  uint64_t consumed_ = 0;
  size_t chunkSize_[4] = {};
  bool stop_ = false;
  bool workerFailed_ = false;
  std::thread worker_;
};

}  // namespace corvel::scan
