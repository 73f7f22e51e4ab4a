#include "scan/hash_profile.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/format.h"
#include "scan/file_type.h"
#include "base/process/thread_name.h"

namespace corvel::scan {

namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr size_t kBufferSize = 4 * kChunk;  // the ring; also the whole-file buffer of mid-sized files
// The sleeping worker is woken once this many pieces or bytes wait, or when the calling
// thread has to wait for it.
constexpr uint64_t kWakePieces = 8;
constexpr uint64_t kWakeBytes = kChunk;
constexpr uint64_t kPipelineMinSize = 1024 * 1024;
constexpr size_t kSlice = 64 * 1024;  // hashed by all three digests before the next slice

}  // namespace

MimeSelection::MimeSelection(const std::vector<std::string>& mts)
    : mts_(&mts), everything_(std::find(mts.begin(), mts.end(), "*") != mts.end()) {}

Result<std::unique_ptr<HashProfiler>> HashProfiler::create(const ProfileLimits& limits, Options options) {
  auto md5 = crypto::Digest::create(crypto::DigestAlgorithm::kMd5);
  if (!md5) return fail(md5.error());
  auto sha1 = crypto::Digest::create(crypto::DigestAlgorithm::kSha1);
  if (!sha1) return fail(sha1.error());
  auto sha256 = crypto::Digest::create(crypto::DigestAlgorithm::kSha256);
  if (!sha256) return fail(sha256.error());
  return std::unique_ptr<HashProfiler>(
      new HashProfiler(Digests{std::move(*md5), std::move(*sha1), std::move(*sha256)}, limits, std::move(options)));
}

HashProfiler::HashProfiler(Digests digests, const ProfileLimits& limits, Options options)
    : d_(std::move(digests)),
      limits_(limits),
      options_(std::move(options)),
      buffer_(std::make_unique_for_overwrite<uint8_t[]>(kBufferSize)) {}

HashProfiler::~HashProfiler() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  workReady_.notify_one();
  worker_.join();
}

ProfileOutcome HashProfiler::profile(ClosableFile& file, std::string_view path, const MimeSelection& mts,
                                     FileHashProfile& out, Error& err, bool skipTexts) {
  const Sink into = [&out](FileHashProfile&& p) { out = std::move(p); };
  const ProfileOutcome outcome = profileTo(file, path, mts, into, err, skipTexts);
  flush(into);
  return outcome;
}

ProfileOutcome HashProfiler::profileTo(ClosableFile& file, std::string_view path, const MimeSelection& mts,
                                       const Sink& sink, Error& err, bool skipTexts) {
  watchdog_.arm(file, path, limits_.maxFileOpenSecs);
  const ProfileOutcome outcome = profileOpen(file, path, mts, sink, err, skipTexts);
  watchdog_.disarm();
  file.close();
  return outcome;
}

void HashProfiler::deliverDone(const Sink& sink) {
  uint64_t done;
  {
    std::lock_guard lock(mu_);
    done = consumed_;
  }
  for (; delivered_ < done; ++delivered_) {
    const Piece& piece = pieces_[delivered_ % kPieces];
    if (!piece.last) continue;
    FileHashProfile& p = pending_[delivered_ % kPieces];
    p.MD5 = piece.md5;
    sink(std::move(p));
    p = FileHashProfile();
  }
}

void HashProfiler::flush(const Sink& sink) {
  workReady_.notify_one();
  {
    std::unique_lock lock(mu_);
    slotFree_.wait(lock, [this] { return consumed_ == published_; });
  }
  deliverDone(sink);
}

uint8_t* HashProfiler::claim(size_t size, const Sink& sink) {
  // A piece never wraps around the end of the ring: one that would starts at its start.
  uint64_t begin = head_;
  if (begin % kBufferSize + size > kBufferSize) begin += kBufferSize - begin % kBufferSize;
  const uint64_t end = begin + size;
  const uint64_t k = published_;  // written by this thread only
  const auto roomy = [this, k, end] {
    if (consumed_ == k) return true;  // nothing in use
    return k - consumed_ < kPieces && end - pieces_[consumed_ % kPieces].begin <= kBufferSize;
  };
  bool room;
  {
    std::lock_guard lock(mu_);
    room = roomy();
  }
  if (!room) {
    workReady_.notify_one();
    std::unique_lock lock(mu_);
    slotFree_.wait(lock, roomy);
  }
  deliverDone(sink);
  claimed_ = begin;
  return buffer_.get() + begin % kBufferSize;
}

void HashProfiler::publish(size_t size, bool last, bool wakeNow) {
  Piece& piece = pieces_[published_ % kPieces];
  piece.begin = claimed_;
  piece.size = size;
  piece.last = last;
  head_ = claimed_ + size;
  bool wake;
  {
    std::lock_guard lock(mu_);
    ++published_;
    // The worker is faster than the walk, so it would sleep after every small file.
    wake = wakeNow || published_ - consumed_ >= kWakePieces ||
           head_ - pieces_[consumed_ % kPieces].begin >= kWakeBytes;
  }
  if (wake) workReady_.notify_one();
}

ProfileOutcome HashProfiler::profileOpen(ClosableFile& file, std::string_view path, const MimeSelection& mts,
                                         const Sink& sink, Error& err, bool skipTexts) {
  const uint64_t size = file.size();
  const int64_t minSize = limits_.minFileSizeBytes;
  if (minSize > 0 && size < static_cast<uint64_t>(minSize)) {
    if (skipTexts) err = Error(format("skipping %s: file too small: <%d bytes", path, minSize));
    return ProfileOutcome::kTooSmall;
  }

  // A small file goes whole into the next free bytes of the ring, a large one chunk by
  // chunk, their MD5 to the worker; a mid-sized one uses the buffers from the start, once
  // every MD5 is done.
  const bool ringed = (size <= kChunk || size >= kPipelineMinSize) && startWorker();
  uint8_t* buf;
  if (ringed) {
    buf = claim(static_cast<size_t>(std::min<uint64_t>(size, kChunk)), sink);
  } else {
    flush(sink);
    buf = buffer_.get();
  }

  size_t have = 0;  // bytes of the content already at the start of the buffer
  if (!mts.selectsEverything()) {
    auto n = readAt(file, 0, buf, static_cast<size_t>(std::min<uint64_t>(size, kMagicBufSize)));
    if (!n) {
      err = n.error();
      return ProfileOutcome::kFailed;
    }
    have = *n;
    std::array<uint8_t, kMagicBufSize> head{};
    std::memcpy(head.data(), buf, have);
    auto kind = detectFileType(head);
    if (!kind) {
      err = Error(format("Error when retrieving filetype: %s", kind.error()));
      return ProfileOutcome::kFailed;
    }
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
    const Status hashed =
        size <= kChunk ? hashSmall(file, size, have, buf, path) : hashPipelined(file, size, have, buf, path, sink);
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
  finish(out);
  sink(std::move(out));
  return ProfileOutcome::kProfiled;
}

Status HashProfiler::hashSmall(ClosableFile& file, uint64_t size, size_t have, uint8_t* piece, std::string_view path) {
  const uint64_t left = size - have;
  if (left > 0) {
    auto n = readAt(file, have, piece + have, static_cast<size_t>(left));
    if (!n) return fail(n.error());
    have += *n;
  }
  FileHashProfile& p = pending_[published_ % kPieces];
  publish(have, true, false);
  d_.sha1.update(piece, have);
  d_.sha256.update(piece, have);
  p.Path.assign(path);
  p.Identity = file.facts().identity;
  p.SHA1 = d_.sha1.finish();
  p.SHA256 = d_.sha256.finish();
  countHashed(have);
  return ok();
}

Result<size_t> HashProfiler::readAt(ClosableFile& file, uint64_t offset, uint8_t* dst, size_t want) {
  if (options_.beforeRead) options_.beforeRead(offset);
  return file.read(dst, want);
}

void HashProfiler::countHashed(size_t n) {
  if (options_.bytesHashed != nullptr) options_.bytesHashed->fetch_add(n, std::memory_order_relaxed);
}

void HashProfiler::feedAll(const uint8_t* data, size_t size) {
  for (size_t off = 0; off < size; off += kSlice) {
    const size_t n = std::min(kSlice, size - off);
    d_.md5.update(data + off, n);
    d_.sha1.update(data + off, n);
    d_.sha256.update(data + off, n);
  }
  countHashed(size);
}

Status HashProfiler::hashInline(ClosableFile& file, uint64_t size, size_t have) {
  uint8_t* buf = buffer_.get();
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

bool HashProfiler::startWorker() {
  if (worker_.joinable()) return true;
  if (workerFailed_) return false;
  try {
    worker_ = std::thread([this] {
      setCurrentThreadName("corvel-md5");
      workerLoop();
    });
  } catch (...) {
    workerFailed_ = true;  // hashed on this thread alone from now on
    return false;
  }
  return true;
}

void HashProfiler::workerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    workReady_.wait(lock, [this] { return stop_ || consumed_ < published_; });
    if (consumed_ == published_) return;  // stop, with nothing left
    Piece& piece = pieces_[consumed_ % kPieces];
    lock.unlock();
    if (options_.beforeWorkerPiece) options_.beforeWorkerPiece();
    d_.md5.update(buffer_.get() + piece.begin % kBufferSize, piece.size);
    if (piece.last) piece.md5 = d_.md5.finish();
    lock.lock();
    ++consumed_;
    slotFree_.notify_one();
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
    FileHashProfile& p = pending_[published_ % kPieces];
    publish(filled, atEnd, true);
    started = true;
    if (previous != nullptr) {
      d_.sha1.update(previous, previousSize);
      d_.sha256.update(previous, previousSize);
      countHashed(previousSize);
    }
    if (atEnd) {
      d_.sha1.update(chunk, filled);
      d_.sha256.update(chunk, filled);
      countHashed(filled);
      p.Path.assign(path);
      p.Identity = file.facts().identity;
  p.Identity = file.facts().identity;
      p.SHA1 = d_.sha1.finish();
      p.SHA256 = d_.sha256.finish();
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
  out.MD5 = d_.md5.finish();
  out.SHA1 = d_.sha1.finish();
  out.SHA256 = d_.sha256.finish();
}

void HashProfiler::discard() {
  (void)d_.md5.finish();
  (void)d_.sha1.finish();
  (void)d_.sha256.finish();
}

Result<FileHashProfile> getHashProfile(const std::string& path, const std::vector<std::string>& mts,
                                       const ProfileLimits& limits) {
  auto profiler = HashProfiler::create(limits);
  if (!profiler) return fail(profiler.error());
  ClosableFile file;
  if (auto opened = file.open(path); !opened) return fail(opened.error());
  const MimeSelection selection(mts);
  FileHashProfile out;
  Error err;
  if ((*profiler)->profile(file, path, selection, out, err) != ProfileOutcome::kProfiled) return fail(std::move(err));
  return out;
}

}  // namespace corvel::scan
