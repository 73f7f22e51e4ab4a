#include "scan/md5_ring.h"

#include <utility>

#include "base/process/thread_name.h"

namespace corvel::scan {

namespace {

// The worker is faster than the walk, so it would sleep after every small file: it is
// woken once this many pieces or bytes wait, or when the profiling thread has to wait.
constexpr uint64_t kWakePieces = 8;
constexpr uint64_t kWakeBytes = 256 * 1024;

}  // namespace

Md5Ring::Md5Ring(crypto::Digest md5, size_t bytes, std::function<void()> beforePiece)
    : md5_(std::move(md5)),
      size_(bytes),
      buffer_(std::make_unique_for_overwrite<uint8_t[]>(bytes)),
      beforePiece_(std::move(beforePiece)) {}

Md5Ring::Md5Ring(crypto::Digest md5, crypto::Digest sha1, crypto::Digest sha256, size_t bytes,
                 std::function<void()> beforePiece)
    : md5_(std::move(md5)),
      sha1_(std::move(sha1)),
      sha256_(std::move(sha256)),
      size_(bytes),
      buffer_(std::make_unique_for_overwrite<uint8_t[]>(bytes)),
      beforePiece_(std::move(beforePiece)) {}

// The worker is told to stop by a flag under the ring's own lock rather than by the
// jthread's stop token: waking a condition variable through the token goes through a stop
// callback whose hand-off can hang for ever in the MinGW runtime's atomic waits.
Md5Ring::~Md5Ring() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  workReady_.notify_all();
}  // worker_ joins here

bool Md5Ring::start() {
  if (worker_.joinable()) return true;
  if (failed_) return false;
  try {
    worker_ = std::jthread([this] {
      setCurrentThreadName("corvel-md5");
      run();
    });
  } catch (...) {
    failed_ = true;
    return false;
  }
  return true;
}

std::optional<uint64_t> Md5Ring::tryClaim(uint64_t head, size_t size) {
  uint64_t begin = head;
  if (begin % size_ + size > size_) begin += size_ - begin % size_;
  const uint64_t end = begin + size;
  const uint64_t k = published_;
  std::lock_guard lock(mu_);
  if (consumed_ == k || (k - consumed_ < kPieces && end - pieces_[consumed_ % kPieces].begin <= size_)) return begin;
  return std::nullopt;
}

bool Md5Ring::hasPieceFree() {
  std::lock_guard lock(mu_);
  return published_ - consumed_ < kPieces;
}

uint64_t Md5Ring::claim(uint64_t head, size_t size) {
  uint64_t begin = head;
  if (begin % size_ + size > size_) begin += size_ - begin % size_;
  const uint64_t end = begin + size;
  const uint64_t k = published_;  // written by this thread only
  const auto roomy = [this, k, end] {
    if (consumed_ == k) return true;  // nothing in use
    return k - consumed_ < kPieces && end - pieces_[consumed_ % kPieces].begin <= size_;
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
  return begin;
}

uint64_t Md5Ring::publish(uint64_t position, size_t size, bool last, bool wakeNow, bool whole) {
  const uint64_t n = published_;
  Piece& piece = pieces_[n % kPieces];
  piece.begin = position;
  piece.size = size;
  piece.last = last;
  piece.whole = whole && last && sha1_.has_value();
  piece.done = false;
  piece.task = nullptr;
  bool wake;
  {
    std::lock_guard lock(mu_);
    piece.taken = false;
    ++published_;
    backlog_ = position + size - pieces_[consumed_ % kPieces].begin;
    wake = wakeNow || published_ - consumed_ >= kWakePieces || backlog_ >= kWakeBytes;
  }
  if (wake) workReady_.notify_one();
  return n;
}

uint64_t Md5Ring::publishDone(uint64_t position, RingTask* task) {
  const uint64_t n = published_;
  Piece& piece = pieces_[n % kPieces];
  piece.begin = position;
  piece.size = 0;
  piece.last = true;
  piece.whole = false;
  piece.done = true;
  piece.task = sha1_.has_value() ? task : nullptr;
  if (piece.task != nullptr && !taskBuffer_) taskBuffer_ = std::make_unique_for_overwrite<uint8_t[]>(kTaskBuffer);
  bool wake;
  {
    std::lock_guard lock(mu_);
    piece.taken = false;
    piece.joined = false;
    if (piece.task != nullptr) ++tasks_;
    ++published_;
    backlog_ = position - pieces_[consumed_ % kPieces].begin;
    wake = piece.task != nullptr || published_ - consumed_ >= kWakePieces;
  }
  if (wake) workReady_.notify_one();
  return n;
}

std::optional<uint64_t> Md5Ring::takeBack() {
  std::lock_guard lock(mu_);
  const uint64_t first = consumed_ + (busy_ ? 1 : 0);
  for (uint64_t n = published_; n > first; --n) {
    Piece& piece = pieces_[(n - 1) % kPieces];
    if (piece.task == nullptr || piece.taken || piece.joined) continue;
    piece.taken = true;
    takenBack_ = n - 1;
    return n - 1;
  }
  return std::nullopt;
}

void Md5Ring::finishTakenBack() {
  {
    std::lock_guard lock(mu_);
    takenBack_.reset();
  }
  workReady_.notify_one();
}

uint64_t Md5Ring::tasksWaiting() { return tasks_.load(std::memory_order_acquire); }

uint64_t Md5Ring::consumed() {
  std::lock_guard lock(mu_);
  return consumed_;
}

void Md5Ring::drain() {
  workReady_.notify_one();
  std::unique_lock lock(mu_);
  slotFree_.wait(lock, [this] { return consumed_ == published_; });
}

void Md5Ring::joinWaiting() {
  for (uint64_t n = consumed_; n < published_; ++n) {
    Piece& piece = pieces_[n % kPieces];
    if (piece.task == nullptr || piece.taken || piece.joined) continue;
    if (!group_->join(piece.task)) return;
    piece.joined = true;
  }
}

void Md5Ring::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // When the ring goes, the pieces still published are hashed first. A task the
    // profiling thread took back is passed only once it is done with it.
    workReady_.wait(lock, [this] {
      return (consumed_ < published_ && takenBack_ != consumed_) || (stopping_ && consumed_ == published_);
    });
    if (consumed_ == published_) return;
    Piece& piece = pieces_[consumed_ % kPieces];
    const bool run = piece.task != nullptr && !piece.taken;
    busy_ = true;
    lock.unlock();
    if (run && group_ != nullptr) {
      // The task is the group's (this piece is the oldest, so it joined before any later
      // one); rounds go on until it is finished, moving the others on too, and taking in
      // those published meanwhile.
      for (;;) {
        lock.lock();
        joinWaiting();
        const bool joined = piece.joined;
        lock.unlock();
        if (!joined) {  // cannot be, as the group fills in order; alone then
          piece.task->run(taskBuffer_.get(), kTaskBuffer, md5_, *sha1_, *sha256_);
          break;
        }
        if (group_->finished(piece.task)) break;
        group_->round();
      }
    } else if (run) {
      piece.task->run(taskBuffer_.get(), kTaskBuffer, md5_, *sha1_, *sha256_);
    } else if (!piece.done) {
      if (beforePiece_) beforePiece_();
      const uint8_t* bytes = buffer_.get() + piece.begin % size_;
      md5_.update(bytes, piece.size);
      if (piece.last) piece.md5 = md5_.finish();
      if (piece.whole) {
        // Right after MD5, while the bytes are in this processor's cache.
        sha1_->update(bytes, piece.size);
        piece.sha1 = sha1_->finish();
        sha256_->update(bytes, piece.size);
        piece.sha256 = sha256_->finish();
      }
    }
    lock.lock();
    busy_ = false;
    if (piece.task != nullptr) --tasks_;
    ++consumed_;
    slotFree_.notify_one();
  }
}

}  // namespace corvel::scan
