// The files waiting to settle, each by a short key of bytes (Linux: the slot of its file
// system and its file handle), kept in the order they become due: a file changed again
// goes to the back. The same rules as SettleQueue (settle_queue.h), made for bursts of
// many distinct files: a key of up to kInlineKey bytes is held in its entry (48 bytes) and
// indexed by a table of 4-byte slots at most half full, so a waiting file costs about 56
// bytes and a change allocates nothing once the tables have grown (a longer key costs one
// allocation of its own). The tables grow with the files waiting and are given back once
// none waits. Keys are hashed with a salt drawn per queue, so keys chosen to collide cannot
// make it slow. A change, and taking the file due first, each cost constant time.
// Not thread-safe: the owner serialises every call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvel::watch {

class HandleQueue {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kInlineKey = 23;
  static constexpr size_t kMaxKey = 255;

  explicit HandleQueue(size_t capacity);
  ~HandleQueue();
  HandleQueue(const HandleQueue&) = delete;
  HandleQueue& operator=(const HandleQueue&) = delete;

  enum class Touched { kAdded, kMoved, kFull };
  // `key` (1 to kMaxKey bytes; others are refused as kFull) changed and is due at `due`,
  // which is never before the due time of any change given earlier (the settle time is
  // fixed). kFull when it was not waiting and `capacity` files already wait: it is not kept.
  // May throw std::bad_alloc (nothing changes then).
  Touched touch(std::span<const uint8_t> key, Clock::time_point due);

  // The file due first: when it is due (nullopt when none waits) and its key (valid until
  // the next call that changes the queue).
  std::optional<Clock::time_point> nextDue() const;
  std::span<const uint8_t> frontKey() const;
  // Removes the file due first (none: nothing happens).
  void popFront();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  static constexpr uint32_t kNil = 0xffffffffu;
  struct Entry {
    uint32_t prev, next;  // due order; `next` also chains the free entries
    Clock::rep due;
    uint8_t* big;  // the key when longer than kInlineKey (owned), else null
    uint8_t len;
    uint8_t bytes[kInlineKey];
    std::span<const uint8_t> key() const { return {big != nullptr ? big : bytes, len}; }
  };
  static_assert(sizeof(Entry) == 48);

  uint64_t hashOf(std::span<const uint8_t> key) const;
  // The index slot holding `key`, or the empty slot where it would go.
  size_t find(std::span<const uint8_t> key, uint64_t h) const;
  void rebuildIndex(size_t slots);
  void unlink(uint32_t e);
  void releaseIfEmpty();

  size_t capacity_;
  uint64_t salt_;
  std::vector<Entry> entries_;
  uint32_t free_ = kNil;
  std::vector<uint32_t> index_;  // entry numbers; kNil: empty; size a power of two or 0
  uint32_t head_ = kNil, tail_ = kNil;
  size_t size_ = 0;
};

}  // namespace corvel::watch
