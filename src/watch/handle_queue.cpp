/*
 * Keeps keys in due order as a doubly linked list threaded through `entries_`, with a
 * linear-probing table `index_` that maps each key to its entry number. `touch` either moves an
 * existing entry to the tail or takes an entry from the free chain (or appends one), links it at
 * the tail and records it in the index. `popFront` takes the head out of the index by shifting
 * later slots back, unlinks it and chains it as free. Once nothing waits, both tables are given
 * back.
 */
#include "watch/handle_queue.h"

#include <cstring>
#include <memory>
#include <random>

#include "base/hash_mix.h"

namespace corvel::watch {

namespace {

// A power of two, so `& mask` can stand in for a modulo.
constexpr size_t kMinIndex = 64;

}  // namespace

HandleQueue::HandleQueue(size_t capacity) : capacity_(capacity) {
  std::random_device rd;
  salt_ = (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

HandleQueue::~HandleQueue() {
  // Free entries have `big` set to null, so deleting every entry's `big` frees each key exactly
  // once.
  for (Entry& e : entries_) delete[] e.big;
}

uint64_t HandleQueue::hashOf(std::span<const uint8_t> key) const {
  // Mixing in the length keeps keys that differ only by trailing zero bytes apart, since the tail
  // word below is zero-padded.
  uint64_t h = salt_ ^ (key.size() * 0x9e3779b97f4a7c15ull);
  size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, key.data() + i, 8);
    h = mixBits(h ^ w);
  }
  if (i < key.size()) {
    uint64_t w = 0;
    std::memcpy(&w, key.data() + i, key.size() - i);
    h = mixBits(h ^ w);
  }
  return h;
}

size_t HandleQueue::find(std::span<const uint8_t> key, uint64_t h) const {
  const size_t mask = index_.size() - 1;
  // This loop always ends because the table is kept at most half full, so an empty slot is always
  // reached.
  for (size_t s = h & mask;; s = (s + 1) & mask) {
    const uint32_t e = index_[s];
    if (e == kNil) return s;
    const std::span<const uint8_t> k = entries_[e].key();
    if (k.size() == key.size() && std::memcmp(k.data(), key.data(), key.size()) == 0) return s;
  }
}

void HandleQueue::rebuildIndex(size_t slots) {
  std::vector<uint32_t> fresh(slots, kNil);
  index_.swap(fresh);
  const size_t mask = slots - 1;
  // Only linked entries are walked, so free entries never enter the new table.
  for (uint32_t e = head_; e != kNil; e = entries_[e].next) {
    size_t s = hashOf(entries_[e].key()) & mask;
    while (index_[s] != kNil) s = (s + 1) & mask;
    index_[s] = e;
  }
}

HandleQueue::Touched HandleQueue::touch(std::span<const uint8_t> key, Clock::time_point due) {
  // Rejecting keys over kMaxKey (255) also keeps `len` within a `uint8_t`.
  if (key.empty() || key.size() > kMaxKey) return Touched::kFull;
  const uint64_t h = hashOf(key);
  if (!index_.empty()) {
    const size_t s = find(key, h);
    if (const uint32_t e = index_[s]; e != kNil) {
      entries_[e].due = due.time_since_epoch().count();
      // Moving the entry to the tail keeps due order, because a new `due` is never earlier than
      // any other.
      if (e != tail_) {
        unlink(e);
        entries_[e].prev = tail_;
        entries_[e].next = kNil;
        entries_[tail_].next = e;
        tail_ = e;
      }
      return Touched::kMoved;
    }
  }
  // With 32 waiting and 64 slots, (32+1)*2 = 66 > 64, so the table grows to 128 before anything
  // else changes.
  if (size_ >= capacity_) return Touched::kFull;
  // Room first (these may throw; nothing has changed yet).
  if ((size_ + 1) * 2 > index_.size()) rebuildIndex(std::max(kMinIndex, index_.size() * 2));
  std::unique_ptr<uint8_t[]> big;
  if (key.size() > kInlineKey) {
    big.reset(new uint8_t[key.size()]);
    std::memcpy(big.get(), key.data(), key.size());
  }
  uint32_t e = free_;
  if (e == kNil) {
    entries_.push_back(Entry{});
    e = static_cast<uint32_t>(entries_.size() - 1);
  } else {
    free_ = entries_[e].next;
  }
  Entry& n = entries_[e];
  n.prev = tail_;
  n.next = kNil;
  n.due = due.time_since_epoch().count();
  n.len = static_cast<uint8_t>(key.size());
  // Ownership moves to the entry; `popFront` or the destructor frees it.
  n.big = big.release();
  if (n.big == nullptr) std::memcpy(n.bytes, key.data(), key.size());
  if (tail_ != kNil)
    entries_[tail_].next = e;
  else
    head_ = e;
  tail_ = e;
  // `find` runs again here because `rebuildIndex` may have replaced the table; `h` does not depend
  // on its size, so it is reused.
  index_[find(key, h)] = e;
  ++size_;
  return Touched::kAdded;
}

void HandleQueue::unlink(uint32_t e) {
  Entry& n = entries_[e];
  if (n.prev != kNil)
    entries_[n.prev].next = n.next;
  else
    head_ = n.next;
  if (n.next != kNil)
    entries_[n.next].prev = n.prev;
  else
    tail_ = n.prev;
}

std::optional<HandleQueue::Clock::time_point> HandleQueue::nextDue() const {
  if (head_ == kNil) return std::nullopt;
  return Clock::time_point(Clock::duration(entries_[head_].due));
}

std::span<const uint8_t> HandleQueue::frontKey() const {
  if (head_ == kNil) return {};
  return entries_[head_].key();
}

void HandleQueue::popFront() {
  if (head_ == kNil) return;
  const uint32_t e = head_;
  // Out of the index, closing the gap behind it (linear probing, no tombstones).
  const size_t mask = index_.size() - 1;
  size_t hole = find(entries_[e].key(), hashOf(entries_[e].key()));
  for (size_t s = (hole + 1) & mask; index_[s] != kNil; s = (s + 1) & mask) {
    // For example, with mask 7, hole 2 and s 4: a home of 3 gives 1 < 2, so the entry stays; a
    // home of 1 gives 3 ≥ 2, so it moves into the hole.
    const size_t home = hashOf(entries_[index_[s]].key()) & mask;
    // The entry at `s` may fill the hole when its home is not in (hole, s].
    if (((s - home) & mask) >= ((s - hole) & mask)) {
      index_[hole] = index_[s];
      hole = s;
    }
  }
  index_[hole] = kNil;
  unlink(e);
  Entry& n = entries_[e];
  delete[] n.big;
  n.big = nullptr;
  n.next = free_;
  free_ = e;
  --size_;
  // This may free every table, which is why `frontKey` spans do not outlive this call.
  releaseIfEmpty();
}

void HandleQueue::releaseIfEmpty() {
  if (size_ != 0) return;
  // Whatever a burst made the tables grow to goes back once it has settled.
  std::vector<Entry>().swap(entries_);
  std::vector<uint32_t>().swap(index_);
  free_ = head_ = tail_ = kNil;
}

}  // namespace corvel::watch
