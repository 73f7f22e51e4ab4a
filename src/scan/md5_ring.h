// The MD5 half of the hash profiler: a ring of bytes that the profiling thread fills and a
// worker thread (corvel-md5) hashes, in order, while the profiling thread computes SHA-1 and
// SHA-256 of the same bytes; or, for a piece published whole, the worker computes all three.
//
// A piece is a run of bytes of the ring published for the worker: a whole small file, or
// a chunk of a large one; or a piece of no bytes that only keeps a file's place in the
// order (its digests computed by the profiling thread, or by a task: a whole file the
// worker reads itself). Pieces are consumed in the order they were published; the MD5 of
// a file is finished after the piece that ends it and read with md5Of once consumed() has
// passed that piece. Positions are monotonic (the bytes of position p are at p % size) and
// a piece never wraps around the end of the ring.
//
// Threads: one thread (the profiler's) claims, publishes and waits; the worker is started
// on first need (start) and joined when the ring goes, after it has consumed every piece
// published. Both take only the ring's own lock, for a hand-off.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "crypto/digest.h"

namespace corvel::scan {

// Work for the worker that is not bytes of the ring: a whole file it reads and hashes all
// three ways itself (the profiler's hand-off of a large file), in its group of tasks (see
// RingTaskGroup) or alone, with its own buffer and digests, or with the profiling thread's
// when that thread takes it back (Md5Ring::takeBack).
class RingTask {
 public:
  // Runs the task alone, to its end.
  virtual void run(uint8_t* buffer, size_t bufferSize, crypto::Digest& md5, crypto::Digest& sha1,
                   crypto::Digest& sha256) = 0;

 protected:
  ~RingTask() = default;
};

// The worker's way of running several tasks side by side (the profiler's: large files whose
// MD5s go through the lanes of one vector, see crypto/md5_lanes.h). Used by the worker only.
// A task joins the group when the worker comes upon its piece or finds it waiting further
// on; each round moves every task of the group on by a step; a task leaves once finished.
class RingTaskGroup {
 public:
  // Takes `task` in; false when the group is full. Called under the ring's lock: it must
  // not wait for anything.
  virtual bool join(RingTask* task) = 0;
  virtual bool finished(const RingTask* task) const = 0;
  virtual void round() = 0;

 protected:
  ~RingTaskGroup() = default;
};

class Md5Ring {
 public:
  static constexpr size_t kPieces = 1024;  // pieces that may wait at once

  // `beforePiece` is called on the worker before it hashes each piece (tests); may be empty.
  Md5Ring(crypto::Digest md5, size_t bytes, std::function<void()> beforePiece = {});
  // The same with SHA-1 and SHA-256 digests of the worker's own, for whole pieces it
  // hashes all three ways (publish's `whole`).
  Md5Ring(crypto::Digest md5, crypto::Digest sha1, crypto::Digest sha256, size_t bytes,
          std::function<void()> beforePiece = {});
  ~Md5Ring();  // the worker consumes what was published, then ends and is joined
  Md5Ring(const Md5Ring&) = delete;
  Md5Ring& operator=(const Md5Ring&) = delete;

  // From now on the worker runs the tasks it meets in `group` (set before the first task is
  // published; the group outlives the ring's worker), taking in those waiting further on
  // while it has room.
  void setTaskGroup(RingTaskGroup* group) { group_ = group; }

  // Starts the worker unless it runs; false when no thread can be started, and from then
  // on (the caller then hashes MD5 itself).
  bool start();

  // The whole ring and the MD5 digest, for the profiling thread's own use while no piece
  // waits (after drain(), or when no worker runs).
  uint8_t* bytes() { return buffer_.get(); }
  crypto::Digest& md5() { return md5_; }
  size_t size() const { return size_; }

  // Room for `size` bytes (at most the ring's size) from position `head` on, once the
  // worker is done with them: returns the piece's position, which the caller fills at
  // at(position) and then publishes.
  uint64_t claim(uint64_t head, size_t size);
  uint8_t* at(uint64_t position) { return buffer_.get() + position % size_; }
  // As claim, but nothing rather than a wait for the worker.
  std::optional<uint64_t> tryClaim(uint64_t head, size_t size);
  // Whether one piece more may be published at once (a piece of no bytes needs only that).
  bool hasPieceFree();

  // Hands `size` bytes at `position` (as claim gave it) to the worker and returns the
  // piece's number. `last`: they end a file, whose MD5 is finished after them. `whole`
  // (with `last`, a piece that is a whole file; only when the ring has the worker's own
  // SHA digests): the worker computes its SHA-1 and SHA-256 too. The worker is woken at
  // once when `wakeNow`, otherwise once a few pieces or a chunk of bytes wait.
  uint64_t publish(uint64_t position, size_t size, bool last, bool wakeNow, bool whole = false);

  // Publishes a piece of no bytes that ends a file: with `task`, the worker runs it (only
  // when hashesWhole()); without, the file's digests are complete already and the piece
  // only keeps its place in the order. Woken at once for a task.
  uint64_t publishDone(uint64_t position, RingTask* task = nullptr);
  // Takes back the last task published that the worker has not started and returns its
  // piece number, or nothing. The caller runs it, then calls finishTakenBack: the worker
  // waits for that before it goes past the piece.
  std::optional<uint64_t> takeBack();
  void finishTakenBack();
  // Tasks published and not yet consumed.
  uint64_t tasksWaiting();
  // The worker's buffer for tasks.
  static constexpr size_t kTaskBuffer = 256 * 1024;

  // Whether the worker can take whole pieces (it has SHA digests of its own).
  bool hashesWhole() const { return sha1_.has_value(); }
  // The bytes published and not yet consumed as publish last saw them: how far the worker
  // is behind (the profiling thread's).
  uint64_t backlog() const { return backlog_; }

  // The number the next piece will have (= the pieces published so far).
  uint64_t nextPiece() const { return published_; }
  // Pieces the worker is done with.
  uint64_t consumed();
  // Whether piece `n` (consumed) ended a file, and that file's MD5.
  bool endsFile(uint64_t n) const { return pieces_[n % kPieces].last; }
  const crypto::DigestValue& md5Of(uint64_t n) const { return pieces_[n % kPieces].md5; }
  // Whether piece `n` (consumed) was hashed whole by the worker, and its SHA digests then.
  bool hashedWhole(uint64_t n) const { return pieces_[n % kPieces].whole; }
  const crypto::DigestValue& sha1Of(uint64_t n) const { return pieces_[n % kPieces].sha1; }
  const crypto::DigestValue& sha256Of(uint64_t n) const { return pieces_[n % kPieces].sha256; }
  // Whether piece `n` (consumed) had no bytes (publishDone), and its task.
  bool isDone(uint64_t n) const { return pieces_[n % kPieces].done; }
  RingTask* taskOf(uint64_t n) const { return pieces_[n % kPieces].task; }

  // Waits until the worker is done with every piece published.
  void drain();

 private:
  struct Piece {
    uint64_t begin = 0;  // ring position
    size_t size = 0;
    bool last = false;        // ends a file: its MD5 is finished after it
    bool whole = false;       // a whole file, hashed all three ways by the worker
    bool done = false;        // no bytes: digests complete, or a task's
    RingTask* task = nullptr;  // run by the worker (or taken back)
    bool taken = false;        // guarded by mu_: the task was taken back
    bool joined = false;       // guarded by mu_: the task is the worker's group's
    crypto::DigestValue md5;  // then the file's MD5, once consumed
    crypto::DigestValue sha1, sha256;  // and, when whole, its SHA digests
  };

  void run();
  // Takes the tasks waiting from the current piece on into the group while it has room
  // (under mu_).
  void joinWaiting();

  crypto::Digest md5_;
  std::optional<crypto::Digest> sha1_, sha256_;  // the worker's, for whole pieces
  const size_t size_;
  std::unique_ptr<uint8_t[]> buffer_;
  std::function<void()> beforePiece_;
  RingTaskGroup* group_ = nullptr;

  std::mutex mu_;
  std::condition_variable workReady_;      // a piece was published, or stopping_
  std::condition_variable slotFree_;       // a piece was consumed
  uint64_t backlog_ = 0;                   // the profiling thread's: see backlog()
  uint64_t published_ = 0;                 // written by the profiling thread under mu_
  uint64_t consumed_ = 0;                  // guarded by mu_
  Piece pieces_[kPieces];  // written by the profiling thread before publishing, then by the worker
  std::unique_ptr<uint8_t[]> taskBuffer_;  // the worker's, made with the first task
  std::atomic<uint64_t> tasks_{0};         // written under mu_: tasks published and not consumed
  bool busy_ = false;                      // guarded by mu_: the worker is on piece consumed_
  std::optional<uint64_t> takenBack_;      // guarded by mu_: a piece the profiling thread runs
  bool failed_ = false;    // no worker could be started
  bool stopping_ = false;  // guarded by mu_: the ring goes, the worker ends once idle
  std::jthread worker_;    // last: joined before the rest goes
};

}  // namespace corvel::scan
