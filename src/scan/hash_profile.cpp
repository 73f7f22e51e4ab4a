#include "scan/hash_profile.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "crypto/md5_lanes.h"
#include "scan/file_type.h"

namespace corvel::scan {

namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr size_t kBufferSize = 4 * kChunk;  // the ring; also the buffer of a file hashed here alone
constexpr size_t kSlice = 64 * 1024;  // hashed by all three digests before the next slice
// A small file goes to the worker whole while it is less than this far behind.
constexpr uint64_t kWholeBacklog = kChunk;
// What a large file of the worker's group reads at a time (its share of the group's buffer).
constexpr size_t kGroupRead = 128 * 1024;

// The detector's reads past the head (compound files, Office packages): positioned, so
// that the content's read goes on after the head; seen by the options' beforeRead.
class FileRest final : public FileBytes {
 public:
  FileRest(ClosableFile& file, const std::function<void(uint64_t)>& beforeRead) : file_(file), beforeRead_(beforeRead) {}
  Result<size_t> readAt(uint64_t offset, std::span<uint8_t> dst) override {
    if (beforeRead_) beforeRead_(offset);
    return file_.readAt(offset, dst.data(), dst.size());
  }

 private:
  ClosableFile& file_;
  const std::function<void(uint64_t)>& beforeRead_;
};

}  // namespace

class HashProfiler::HandedFile final : public RingTask {
 public:
  explicit HandedFile(const HashProfilerOptions& options) : options_(options) {}

  // Taken from the profiling thread's hands: the open file (its watchdog then its own),
  // the `have` bytes of its head already read, its size as opened.
  void take(ClosableFile& from, std::string_view path, uint64_t size, const uint8_t* head, size_t have,
            int64_t maxOpenSecs) {
    path_.assign(path);
    file_.takeFrom(from, path_);
    watchdog_.arm(file_, path_, maxOpenSecs);
    std::memcpy(head_.data(), head, have);
    have_ = have;
    size_ = size;
    error_.reset();
    takenIn_.store(false, std::memory_order_relaxed);
    busy = true;
  }
  // Whether a thread has begun with it (the worker's group, or the profiling thread).
  bool takenIn() const { return takenIn_.load(std::memory_order_acquire); }

  void run(uint8_t* buffer, size_t bufferSize, crypto::Digest& md5, crypto::Digest& sha1,
           crypto::Digest& sha256) override {
    takenIn_.store(true, std::memory_order_release);
    const auto feed = [&](const uint8_t* data, size_t n) {
      for (size_t off = 0; off < n; off += kSlice) {
        const size_t k = std::min(kSlice, n - off);
        md5.update(data + off, k);
        sha1.update(data + off, k);
        sha256.update(data + off, k);
      }
      if (options_.bytesHashed != nullptr) options_.bytesHashed->fetch_add(n, std::memory_order_relaxed);
    };
    // Nothing may leave the worker: a test's read hook that throws fails this file only.
    try {
      feed(head_.data(), have_);
      for (uint64_t offset = have_; offset < size_ && !cancelled.load(std::memory_order_relaxed);) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(bufferSize, size_ - offset));
        auto n = readAt(offset, buffer, want);
        if (!n) {
          error_ = n.error();
          break;
        }
        feed(buffer, *n);
        offset += *n;
        if (*n < want) break;  // shrunk meanwhile: ends early
      }
      if (!error_ && cancelled.load(std::memory_order_relaxed)) error_ = Error("the scan was cancelled");
    } catch (const std::exception& e) {
      error_ = Error(e.what());
    } catch (...) {
      error_ = Error("unknown exception");
    }
    md5_ = md5.finish();
    sha1_ = sha1.finish();
    sha256_ = sha256.finish();
    watchdog_.disarm();
    file_.close();
  }

  // The worker's group (LaneGroup): the file's MD5 in lane `lane` of `md5`, its SHA-1 and
  // SHA-256 in digests of its own; `sha` must be set (see setOwnDigests).
  void join(crypto::Md5Lanes& md5, int lane) {
    takenIn_.store(true, std::memory_order_release);
    lane_ = lane;
    offset_ = 0;
    finished_ = false;
    md5.reset(lane);
    feedOwn(md5, head_.data(), have_);
    offset_ = have_;
  }
  void setOwnDigests(crypto::Digest sha1, crypto::Digest sha256) {
    ownSha1_.emplace(std::move(sha1));
    ownSha256_.emplace(std::move(sha256));
  }
  // Reads the next piece of the content into `buf` (at most kGroupRead bytes) and feeds it to
  // SHA-1 and SHA-256; the bytes for MD5 go to `md5Input`. Returns whether the file is at
  // its end (or failed) after this piece.
  bool readStep(uint8_t* buf, crypto::Md5Lanes::Input& md5Input) {
    md5Input = {lane_, buf, 0};
    try {
      if (cancelled.load(std::memory_order_relaxed)) {
        error_ = Error("the scan was cancelled");
        return true;
      }
      if (offset_ >= size_) return true;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kGroupRead, size_ - offset_));
      auto n = readAt(offset_, buf, want);
      if (!n) {
        error_ = n.error();
        return true;
      }
      ownSha1_->update(buf, *n);
      ownSha256_->update(buf, *n);
      if (options_.bytesHashed != nullptr) options_.bytesHashed->fetch_add(*n, std::memory_order_relaxed);
      md5Input.size = *n;
      offset_ += *n;
      return *n < want || offset_ >= size_;  // a file that shrank meanwhile ends early
    } catch (const std::exception& e) {
      error_ = Error(e.what());
    } catch (...) {
      error_ = Error("unknown exception");
    }
    return true;
  }
  // Done: the digests taken, the file let go.
  void finishIn(crypto::Md5Lanes& md5) {
    md5_ = md5.finish(lane_);
    sha1_ = ownSha1_->finish();
    sha256_ = ownSha256_->finish();
    watchdog_.disarm();
    file_.close();
    finished_ = true;
  }
  bool groupFinished() const { return finished_; }
  // The bytes of the content not yet read.
  uint64_t left() const { return size_ - std::min(size_, offset_); }
  uint64_t size() const { return size_; }
  bool hasOwnDigests() const { return ownSha1_.has_value(); }

  // Once its piece is consumed: the profile's digests, or the error.
  bool failed() const { return error_.has_value(); }
  Error takeError() { return std::move(*error_); }
  void completeProfile(FileHashProfile& p) const {
    p.MD5 = md5_;
    p.SHA1 = sha1_;
    p.SHA256 = sha256_;
  }

  bool busy = false;  // the profiling thread's: handed off, not yet delivered
  std::atomic<bool> cancelled{false};

 private:
  // The next `want` bytes of the content, which begin at `offset` (the read hooks see it).
  Result<size_t> readAt(uint64_t offset, uint8_t* dst, size_t want) {
    if (options_.beforeRead) options_.beforeRead(offset);
    if (options_.beforeReadOf) options_.beforeReadOf(path_, offset);
    return file_.read(dst, want);
  }
  void feedOwn(crypto::Md5Lanes& md5, const uint8_t* data, size_t n) {
    md5.update(lane_, data, n);
    ownSha1_->update(data, n);
    ownSha256_->update(data, n);
    if (options_.bytesHashed != nullptr) options_.bytesHashed->fetch_add(n, std::memory_order_relaxed);
  }

  const HashProfilerOptions& options_;
  ClosableFile file_;
  std::string path_;
  FileWatchdog watchdog_;
  std::array<uint8_t, kMagicBufSize> head_{};
  size_t have_ = 0;
  uint64_t size_ = 0;
  std::optional<Error> error_;
  crypto::DigestValue md5_, sha1_, sha256_;
  // In the worker's group: the lane, how far the content is read, the digests.
  int lane_ = 0;
  uint64_t offset_ = 0;
  bool finished_ = false;
  std::atomic<bool> takenIn_{false};
  std::optional<crypto::Digest> ownSha1_, ownSha256_;
};

// The worker's group of large files: up to kLanes of them read and hashed side by side, a
// piece of each per round, their MD5s through the lanes of one vector (most of the cost of
// hashing a large file alone) and their SHA-1 and SHA-256 one after another.
class HashProfiler::LaneGroup final : public RingTaskGroup {
 public:
  static constexpr int kFiles = crypto::Md5Lanes::kLanes;
  // A read that takes longer marks its file as slow (a blocked network share, a slow
  // user-space file system, a cloud placeholder being fetched).
  static constexpr auto kSlowRead = std::chrono::milliseconds(100);

  // `maxOpenSecs`: the watchdog's time of the files (ProfileLimits::maxFileOpenSecs).
  explicit LaneGroup(int64_t maxOpenSecs)
      : buffer_(std::make_unique_for_overwrite<uint8_t[]>(kGroupRead * kFiles)),
        budgetSecs_(static_cast<double>(std::max<int64_t>(maxOpenSecs, 0)) / 4) {}

  // The files share the reads, so each stays open while the others' bytes are read too. A
  // file therefore joins a group that has others only while all they have left to read,
  // its own bytes with them, takes under a quarter of the watchdog's time at the pace the
  // group measured; and never while a slow file is in it (that one is left to finish once
  // the others have).
  bool join(RingTask* task) override {
    auto* file = static_cast<HandedFile*>(task);
    uint64_t left = file->size();
    bool others = false;
    for (const HandedFile* member : member_)
      if (member != nullptr) {
        left += member->left();
        others = true;
      }
    if (others && !fits(left, slowMembers_, bytesPerSec_)) return false;
    for (int lane = 0; lane < kFiles; ++lane)
      if (member_[lane] == nullptr) {
        file->join(md5_, lane);
        member_[lane] = file;
        slow_[lane] = false;
        publishState();
        return true;
      }
    return false;
  }

  // Whether a file of `size` bytes would be taken in now, as the group's state was at the
  // end of its last round (the profiling thread's: it hands off only such a file).
  // `files` files of `bytes` between them: the one to hand off and those handed off that
  // wait to be taken in.
  bool wouldTake(uint64_t bytes, int files) const {
    const int members = members_.load(std::memory_order_relaxed);
    if (members == 0 && files == 1) return true;
    // Before its first round the group's pace is not known: a second file may wait for it.
    if (members + files <= 2 && paceShown_.load(std::memory_order_relaxed) <= 0) return true;
    return members + files <= kFiles && fits(left_.load(std::memory_order_relaxed) + bytes,
                                             slowShown_.load(std::memory_order_relaxed),
                                             paceShown_.load(std::memory_order_relaxed));
  }

  bool finished(const RingTask* task) const override {
    return static_cast<const HandedFile*>(task)->groupFinished();
  }

  // A piece of every member; the slow ones wait while others are left, so that one file's
  // slow reads do not hold the rest open.
  void round() override {
    using Clock = std::chrono::steady_clock;
    bool fastLeft = false;
    for (int lane = 0; lane < kFiles; ++lane) fastLeft = fastLeft || (member_[lane] != nullptr && !slow_[lane]);
    crypto::Md5Lanes::Input inputs[kFiles];
    bool ends[kFiles] = {};
    int n = 0;
    uint64_t bytes = 0;
    const Clock::time_point start = Clock::now();
    for (int lane = 0; lane < kFiles; ++lane) {
      HandedFile* file = member_[lane];
      if (file == nullptr || (fastLeft && slow_[lane])) continue;
      const Clock::time_point before = Clock::now();
      ends[lane] = file->readStep(buffer_.get() + kGroupRead * static_cast<size_t>(lane), inputs[n]);
      if (!slow_[lane] && Clock::now() - before > kSlowRead) {
        slow_[lane] = true;
        ++slowMembers_;
      }
      bytes += inputs[n].size;
      if (inputs[n].size > 0) ++n;
    }
    md5_.updateAll({inputs, static_cast<size_t>(n)});
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (bytes > 0 && secs > 0) {
      const double pace = static_cast<double>(bytes) / secs;
      bytesPerSec_ = bytesPerSec_ <= 0 ? pace : 0.75 * bytesPerSec_ + 0.25 * pace;
    }
    for (int lane = 0; lane < kFiles; ++lane)
      if (member_[lane] != nullptr && ends[lane]) {
        member_[lane]->finishIn(md5_);
        member_[lane] = nullptr;
        if (slow_[lane]) --slowMembers_;
        slow_[lane] = false;
      }
    publishState();
  }

 private:
  // Whether files with `left` bytes to read between them take under the budget.
  bool fits(uint64_t left, int slow, double pace) const {
    return slow == 0 && pace > 0 && static_cast<double>(left) / pace <= budgetSecs_;
  }
  // For wouldTake, on the profiling thread.
  void publishState() {
    int count = 0;
    uint64_t left = 0;
    for (const HandedFile* member : member_)
      if (member != nullptr) {
        ++count;
        left += member->left();
      }
    left_.store(left, std::memory_order_relaxed);
    slowShown_.store(slowMembers_, std::memory_order_relaxed);
    paceShown_.store(bytesPerSec_, std::memory_order_relaxed);
    members_.store(count, std::memory_order_relaxed);
  }

  crypto::Md5Lanes md5_;
  HandedFile* member_[kFiles] = {};
  bool slow_[kFiles] = {};
  int slowMembers_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  const double budgetSecs_;
  double bytesPerSec_ = 0;  // the group's pace over its last rounds; 0 until measured
  // The group's state as the profiling thread sees it.
  std::atomic<int> members_{0};
  std::atomic<uint64_t> left_{0};
  std::atomic<int> slowShown_{0};
  std::atomic<double> paceShown_{0};
};

MimeSelection::MimeSelection(const std::vector<std::string>& mts)
    : mts_(&mts), everything_(std::find(mts.begin(), mts.end(), "*") != mts.end()) {}

Result<std::unique_ptr<HashProfiler>> HashProfiler::create(const ProfileLimits& limits, Options options) {
  auto md5 = crypto::Digest::create(crypto::DigestAlgorithm::kMd5);
  if (!md5) return fail(md5.error());
  auto sha1 = crypto::Digest::create(crypto::DigestAlgorithm::kSha1);
  if (!sha1) return fail(sha1.error());
  auto sha256 = crypto::Digest::create(crypto::DigestAlgorithm::kSha256);
  if (!sha256) return fail(sha256.error());
  auto workerSha1 = crypto::Digest::create(crypto::DigestAlgorithm::kSha1);
  if (!workerSha1) return fail(workerSha1.error());
  auto workerSha256 = crypto::Digest::create(crypto::DigestAlgorithm::kSha256);
  if (!workerSha256) return fail(workerSha256.error());
  auto ownMd5 = crypto::Digest::create(crypto::DigestAlgorithm::kMd5);
  if (!ownMd5) return fail(ownMd5.error());
  return std::unique_ptr<HashProfiler>(new HashProfiler(
      Digests{std::move(*md5), std::move(*sha1), std::move(*sha256), std::move(*ownMd5), std::move(*workerSha1),
              std::move(*workerSha256)},
      limits, std::move(options)));
}

HashProfiler::HashProfiler(Digests digests, const ProfileLimits& limits, Options options)
    : sha1_(std::move(digests.sha1)),
      sha256_(std::move(digests.sha256)),
      limits_(limits),
      options_(std::move(options)),
      ring_(std::move(digests.md5), std::move(digests.workerSha1), std::move(digests.workerSha256), kBufferSize,
            options_.beforeWorkerPiece),
      ownMd5_(std::move(digests.ownMd5)) {}

HashProfiler::~HashProfiler() {
  // The files handed off are the profiler's: the worker must be done with them first.
  for (auto& h : handed_)
    if (h) h->cancelled = true;
  ring_.drain();
}  // the ring joins its worker

bool HashProfiler::hasHandedFiles() const {
  for (const auto& h : handed_)
    if (h && h->busy) return true;
  return false;
}

void HashProfiler::cancel() {
  for (auto& h : handed_)
    if (h) h->cancelled = true;
}

void HashProfiler::handOffLargeFiles(FailureSink failed) {
  if (!ring_.hashesWhole()) return;
  if (!group_) {
    // The worker's group needs SHA digests of each file's own; without them the worker
    // hashes the files it is handed one at a time.
    bool own = true;
    for (auto& h : handed_) {
      if (!h) h = std::make_unique<HandedFile>(options_);
      auto sha1 = crypto::Digest::create(crypto::DigestAlgorithm::kSha1);
      auto sha256 = crypto::Digest::create(crypto::DigestAlgorithm::kSha256);
      if (!sha1 || !sha256) {
        own = false;
        break;
      }
      h->setOwnDigests(std::move(*sha1), std::move(*sha256));
    }
    if (own) {
      group_ = std::make_unique<LaneGroup>(limits_.maxFileOpenSecs);
      ring_.setTaskGroup(group_.get());
    }
  }
  for (auto& h : handed_)
    if (!h) h = std::make_unique<HandedFile>(options_);
  if (!ownBuffer_) ownBuffer_ = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  failed_.emplace(std::move(failed));
}

WithError<ProfileOutcome> HashProfiler::profile(ClosableFile& file, std::string_view path, const MimeSelection& mts,
                                                FileHashProfile& out, bool skipTexts) {
  const Sink into = [&out](FileHashProfile&& p) { out = std::move(p); };
  auto outcome = profileTo(file, path, mts, into, skipTexts);
  flush(into);
  return outcome;
}

WithError<ProfileOutcome> HashProfiler::profileTo(ClosableFile& file, std::string_view path, const MimeSelection& mts,
                                                  const Sink& sink, bool skipTexts) {
  watchdog_.arm(file, path, limits_.maxFileOpenSecs);
  // Disarmed and closed on every way out, an exception's too: the watchdog must never be
  // left holding a file that goes.
  struct Done {
    FileWatchdog& watchdog;
    ClosableFile& file;
    ~Done() {
      watchdog.disarm();
      file.close();
    }
  } done{watchdog_, file};
  Error err;
  const ProfileOutcome outcome = profileOpen(file, path, mts, sink, err, skipTexts);
  if (err.message().empty()) return {outcome, std::nullopt};
  return {outcome, std::move(err)};
}

void HashProfiler::deliverDone(const Sink& sink) {
  const uint64_t done = ring_.consumed();
  for (; delivered_ < done; ++delivered_) {
    if (!ring_.endsFile(delivered_)) continue;
    FileHashProfile& p = pending_[delivered_ % Md5Ring::kPieces];
    pendingPathBytes_ -= std::min(pendingPathBytes_, p.Path.size());
    if (ring_.isDone(delivered_)) {
      if (RingTask* task = ring_.taskOf(delivered_)) {
        auto* h = static_cast<HandedFile*>(task);
        h->busy = false;
        if (h->failed()) {
          const std::string path = std::move(p.Path);
          p = FileHashProfile();
          (*failed_)(path, h->takeError());
          continue;
        }
        h->completeProfile(p);
      }
    } else {
      p.MD5 = ring_.md5Of(delivered_);
    }
    if (ring_.hashedWhole(delivered_)) {
      p.SHA1 = ring_.sha1Of(delivered_);
      p.SHA256 = ring_.sha256Of(delivered_);
    }
    sink(std::move(p));
    p = FileHashProfile();
  }
}

void HashProfiler::flush(const Sink& sink) {
  // A file handed off that the worker has not begun is hashed here meanwhile, so that the
  // last files of a walk are not left to one thread.
  while (auto n = ring_.takeBack()) {
    struct Finish {
      Md5Ring& ring;
      ~Finish() { ring.finishTakenBack(); }
    } finish{ring_};
    ring_.taskOf(*n)->run(ownBuffer_.get(), kChunk, ownMd5_, sha1_, sha256_);
  }
  ring_.drain();
  deliverDone(sink);
}

void HashProfiler::passOn(FileHashProfile&& profile, const Sink& sink) {
  if (delivered_ == ring_.nextPiece()) {
    sink(std::move(profile));  // nothing waits before it
    return;
  }
  if (pendingPathBytes_ >= kMaxPendingPathBytes) {
    flush(sink);
    sink(std::move(profile));
    return;
  }
  (void)ring_.claim(head_, 0);  // a free piece
  FileHashProfile& p = pending_[ring_.nextPiece() % Md5Ring::kPieces];
  p = std::move(profile);
  pendingPathBytes_ += p.Path.size();
  ring_.publishDone(head_);
  deliverDone(sink);
}

uint8_t* HashProfiler::claim(size_t size, const Sink& sink) {
  const uint64_t begin = ring_.claim(head_, size);
  deliverDone(sink);
  claimed_ = begin;
  return ring_.at(begin);
}

void HashProfiler::publish(size_t size, bool last, bool wakeNow, bool whole) {
  ring_.publish(claimed_, size, last, wakeNow, whole);
  head_ = claimed_ + size;
}

ProfileOutcome HashProfiler::profileOpen(ClosableFile& file, std::string_view path, const MimeSelection& mts,
                                         const Sink& sink, Error& err, bool skipTexts) {
  path_ = path;
  const uint64_t size = file.size();
  const int64_t minSize = limits_.minFileSizeBytes;
  if (minSize > 0 && size < static_cast<uint64_t>(minSize)) {
    if (skipTexts) err = Error(format("skipping %s: file too small: <%d bytes", path, minSize));
    return ProfileOutcome::kTooSmall;
  }

  // A small file goes whole into the next free bytes of the ring, a larger one chunk by
  // chunk, their MD5 (or a small file's every digest) to the worker; without a worker the
  // buffers are used from the start.
  const bool ringed = ring_.start();
  uint8_t* buf;
  bool alone = false;  // hashed here, all three ways, whatever the worker does
  if (ringed) {
    // The profiles waiting beside their pieces keep their paths: a deep tree's must not
    // pile up there.
    if (pendingPathBytes_ >= kMaxPendingPathBytes) flush(sink);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, kChunk));
    std::optional<uint64_t> room;
    if (failed_ && !(room = ring_.tryClaim(head_, want)) && ring_.hasPieceFree()) {
      // The ring is full (a worker that lost its processor, on a busy machine): rather
      // than wait for it, this file is hashed here in a buffer of this thread's own.
      alone = true;
      buf = ownBuffer_.get();
    } else if (room) {
      deliverDone(sink);
      claimed_ = *room;
      buf = ring_.at(*room);
    } else {
      buf = claim(want, sink);
    }
  } else {
    flush(sink);
    buf = ring_.bytes();
  }

  size_t have = 0;  // bytes of the content already at the start of the buffer
  kind_ = nullptr;
  if (!mts.selectsEverything()) {
    auto n = readAt(file, 0, buf, static_cast<size_t>(std::min<uint64_t>(size, kMagicBufSize)));
    if (!n) {
      err = n.error();
      return ProfileOutcome::kFailed;
    }
    have = *n;
    std::array<uint8_t, kMagicBufSize> head{};
    std::memcpy(head.data(), buf, have);
    FileRest rest(file, options_.beforeRead);
    auto kind = detectFileType(head, &rest);
    if (!kind) {
      err = Error(format("Error when retrieving filetype: %s", kind.error()));
      return ProfileOutcome::kFailed;
    }
    kind_ = *kind;
    if (!isMIMETypeRequested(**kind, mts.list())) {
      if (skipTexts) err = Error(format("skipping %s: mimetype not requested: %s", path, (*kind)->name));
      return ProfileOutcome::kNotRequested;
    }
  }

  const int64_t maxSize = limits_.maxFileSizeBytes;
  if (maxSize <= 0 || size >= static_cast<uint64_t>(maxSize)) {
    err = Error(format("skipping %s: file too large: >=%d bytes", path, maxSize));
    return ProfileOutcome::kTooLarge;
  }

  if (ringed) {
    // A small file's digests are fed only once the whole content is in: a failed read
    // leaves none of them started.
    Status hashed = ok();
    if (size <= kChunk)
      hashed = hashSmall(file, size, have, buf, path, alone);
    else if (!failed_)
      hashed = hashPipelined(file, size, have, buf, path, sink);
    else if (!handOff(file, size, have, buf, path, sink))
      hashed = hashAlone(file, size, have, buf, path);
    takeBackLongWaiting();
    if (!hashed) {
      err = hashed.error();
      return ProfileOutcome::kFailed;
    }
    deliverDone(sink);
    return ProfileOutcome::kProfiled;
  }
  if (auto hashed = hashInline(file, size, have); !hashed) {
    discard();
    err = hashed.error();
    return ProfileOutcome::kFailed;
  }
  FileHashProfile out;
  out.Path.assign(path);
  out.Identity = file.facts().identity;
  out.Kind = kind_;
  finish(out);
  sink(std::move(out));
  return ProfileOutcome::kProfiled;
}

Status HashProfiler::hashSmall(ClosableFile& file, uint64_t size, size_t have, uint8_t* piece, std::string_view path,
                               bool alone) {
  const uint64_t left = size - have;
  if (left > 0) {
    auto n = readAt(file, have, piece + have, static_cast<size_t>(left));
    if (!n) return fail(n.error());
    have += *n;
  }
  FileHashProfile& p = pending_[ring_.nextPiece() % Md5Ring::kPieces];
  if (alone || (failed_ && ring_.tasksWaiting() > 0)) {
    // The worker has a large file of its own (or no room): this one is hashed here, all
    // three ways.
    feedOwn(piece, have);
    finishOwn(file, path);
    return ok();
  }
  // As publish() last saw the worker: before this piece, so the piece's own bytes never
  // decide where it goes.
  const bool whole = ring_.hashesWhole() && ring_.backlog() < kWholeBacklog;
  publish(have, true, false, whole);
  if (!whole) {
    sha1_.update(piece, have);
    sha256_.update(piece, have);
    p.SHA1 = sha1_.finish();
    p.SHA256 = sha256_.finish();
  }
  p.Path.assign(path);
  pendingPathBytes_ += p.Path.size();
  p.Identity = file.facts().identity;
  p.Kind = kind_;
  countHashed(have);
  return ok();
}

Result<size_t> HashProfiler::readAt(ClosableFile& file, uint64_t offset, uint8_t* dst, size_t want) {
  if (options_.beforeRead) options_.beforeRead(offset);
  if (options_.beforeReadOf) options_.beforeReadOf(path_, offset);
  return file.read(dst, want);
}

void HashProfiler::countHashed(size_t n) {
  if (options_.bytesHashed != nullptr) options_.bytesHashed->fetch_add(n, std::memory_order_relaxed);
}

void HashProfiler::feedAll(const uint8_t* data, size_t size) {
  for (size_t off = 0; off < size; off += kSlice) {
    const size_t n = std::min(kSlice, size - off);
    ring_.md5().update(data + off, n);
    sha1_.update(data + off, n);
    sha256_.update(data + off, n);
  }
  countHashed(size);
}

void HashProfiler::finishOwn(const ClosableFile& file, std::string_view path) {
  FileHashProfile& p = pending_[ring_.nextPiece() % Md5Ring::kPieces];
  p.MD5 = ownMd5_.finish();
  p.SHA1 = sha1_.finish();
  p.SHA256 = sha256_.finish();
  ring_.publishDone(head_);
  p.Path.assign(path);
  pendingPathBytes_ += p.Path.size();
  p.Identity = file.facts().identity;
  p.Kind = kind_;
}

void HashProfiler::feedOwn(const uint8_t* data, size_t size) {
  for (size_t off = 0; off < size; off += kSlice) {
    const size_t n = std::min(kSlice, size - off);
    ownMd5_.update(data + off, n);
    sha1_.update(data + off, n);
    sha256_.update(data + off, n);
  }
  countHashed(size);
}

Status HashProfiler::hashAlone(ClosableFile& file, uint64_t size, size_t have, uint8_t* buf, std::string_view path) {
  feedOwn(buf, have);
  for (uint64_t offset = have; offset < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, size - offset));
    auto n = readAt(file, offset, buf, want);
    if (!n) {
      (void)ownMd5_.finish();
      (void)sha1_.finish();
      (void)sha256_.finish();
      return fail(n.error());
    }
    feedOwn(buf, *n);
    offset += *n;
    if (*n < want) break;  // shrunk meanwhile: ends early
  }
  finishOwn(file, path);
  return ok();
}

bool HashProfiler::handOff(ClosableFile& file, uint64_t size, size_t have, const uint8_t* buf, std::string_view path,
                           const Sink& sink) {
  if (ring_.tasksWaiting() >= kHandedFiles) return false;
  // A file handed off is open, its watchdog running, from here on: it is handed off only
  // when the worker's group, as it was at the end of its last round, would take it in at
  // its next one, together with those handed off before that wait to be taken in.
  if (group_) {
    uint64_t bytes = size;
    int files = 1;
    for (const auto& slot : handed_)
      if (slot->busy && !slot->takenIn()) {
        bytes += slot->size();
        ++files;
      }
    if (!group_->wouldTake(bytes, files)) return false;
  }
  deliverDone(sink);  // frees the slots of the files delivered
  HandedFile* h = nullptr;
  for (auto& slot : handed_)
    if (!slot->busy) {
      h = slot.get();
      break;
    }
  if (h == nullptr) return false;
  FileHashProfile& p = pending_[ring_.nextPiece() % Md5Ring::kPieces];
  p.Path.assign(path);
  pendingPathBytes_ += p.Path.size();
  p.Identity = file.facts().identity;
  p.Kind = kind_;
  // The file is the handed file's from here on, watched by its own watchdog; the
  // profiler's lets go of it first.
  watchdog_.disarm();
  h->take(file, path, size, buf, have, limits_.maxFileOpenSecs);
  ring_.publishDone(head_, h);
  handedAt_ = std::chrono::steady_clock::now();
  return true;
}

void HashProfiler::takeBackLongWaiting() {
  // The file handed off last is the only one that may still wait to be taken in (see
  // handOff); the group takes one in within a round of its reads, unless a slow read holds
  // the worker, or the files in the group have too much left. Then this thread hashes it.
  if (!group_ || !handedAt_ || std::chrono::steady_clock::now() - *handedAt_ < kLongWait) return;
  handedAt_.reset();
  if (auto n = ring_.takeBack()) {
    struct Finish {
      Md5Ring& ring;
      ~Finish() { ring.finishTakenBack(); }
    } finish{ring_};
    ring_.taskOf(*n)->run(ownBuffer_.get(), kChunk, ownMd5_, sha1_, sha256_);
  }
}

Status HashProfiler::hashInline(ClosableFile& file, uint64_t size, size_t have) {
  uint8_t* buf = ring_.bytes();
  uint64_t offset = 0;  // of buf[0] in the file
  for (;;) {
    const uint64_t left = size - offset - have;
    bool atEnd = left == 0;
    if (!atEnd) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kBufferSize - have, left));
      auto n = readAt(file, offset + have, buf + have, want);
      if (!n) return fail(n.error());
      atEnd = *n < want || *n == left;
      have += *n;
    }
    feedAll(buf, have);
    offset += have;
    have = 0;
    if (atEnd) return ok();
  }
}

Status HashProfiler::hashPipelined(ClosableFile& file, uint64_t size, size_t have, uint8_t* chunk,
                                   std::string_view path, const Sink& sink) {
  uint64_t offset = 0;  // of the current chunk in the file
  bool started = false;
  const uint8_t* previous = nullptr;  // the chunk before, published, waiting for SHA-1 and SHA-256
  size_t previousSize = 0;
  for (;;) {
    const uint64_t left = size - offset - have;
    size_t filled = have;
    bool atEnd = left == 0;
    if (!atEnd) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk - have, left));
      auto n = readAt(file, offset + have, chunk + have, want);
      if (!n) {
        if (started) {
          // The worker must be done with the file before its digests start again.
          flush(sink);
          discard();
        }
        return fail(n.error());
      }
      atEnd = *n < want || *n == left;
      filled += *n;
    }
    // Published before the previous chunk's SHA-1 and SHA-256 are computed, so that the
    // worker always finds one more chunk waiting and does not sleep between chunks; the
    // bytes are not written again before the worker has let them go, and the ring holds
    // four chunks, so the previous one stays in place until it is hashed here. The worker
    // finishes the MD5 after the last chunk, and the profile waits beside it like a small
    // file's: the next file starts at once.
    FileHashProfile& p = pending_[ring_.nextPiece() % Md5Ring::kPieces];
    publish(filled, atEnd, true);
    started = true;
    if (previous != nullptr) {
      sha1_.update(previous, previousSize);
      sha256_.update(previous, previousSize);
      countHashed(previousSize);
    }
    if (atEnd) {
      sha1_.update(chunk, filled);
      sha256_.update(chunk, filled);
      countHashed(filled);
      p.Path.assign(path);
      pendingPathBytes_ += p.Path.size();
      p.Identity = file.facts().identity;
      p.Kind = kind_;
      p.SHA1 = sha1_.finish();
      p.SHA256 = sha256_.finish();
      return ok();
    }
    previous = chunk;
    previousSize = filled;
    offset += filled;
    have = 0;
    chunk = claim(kChunk, sink);
  }
}

void HashProfiler::finish(FileHashProfile& out) {
  out.MD5 = ring_.md5().finish();
  out.SHA1 = sha1_.finish();
  out.SHA256 = sha256_.finish();
}

void HashProfiler::discard() {
  (void)ring_.md5().finish();
  (void)sha1_.finish();
  (void)sha256_.finish();
}

Result<FileHashProfile> getHashProfile(const std::string& path, const std::vector<std::string>& mts,
                                       const ProfileLimits& limits) {
  auto profiler = HashProfiler::create(limits);
  if (!profiler) return fail(profiler.error());
  ClosableFile file;
  if (auto opened = file.open(path); !opened) return fail(opened.error());
  const MimeSelection selection(mts);
  FileHashProfile out;
  auto [outcome, err] = (*profiler)->profile(file, path, selection, out);
  if (outcome != ProfileOutcome::kProfiled) return fail(err ? std::move(*err) : Error("not profiled"));
  return out;
}

}  // namespace corvel::scan
