// The files waiting to settle before they are judged, each by a key of the watch's own
// (Windows: a path, or a root and file id). Every change makes its file due a fixed settle
// time after it, so the files are kept in the order they become due: a file changed again
// moves to the back. A change, and taking a settled file, each cost constant time (one
// hash look-up), whatever the number waiting; memory is one entry per distinct file.
// Not thread-safe: the watch holds its lock around every call.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvel::watch {

class SettleQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SettleQueue(size_t capacity) : capacity_(capacity) {}

  enum class Touched { kAdded, kMoved, kFull };
  // `key` changed and is due at `due`, which is never before the due time of any change
  // given earlier (the settle time is fixed). kFull when it was not waiting and `capacity`
  // files already wait: it is not kept.
  Touched touch(std::string key, Clock::time_point due);

  // Moves the keys due at `now` or before to `out`, in the order they became due.
  void takeDue(Clock::time_point now, std::vector<std::string>& out);

  // When the next file is due; nullopt when none waits.
  std::optional<Clock::time_point> nextDue() const;

  size_t size() const { return index_.size(); }

 private:
  struct Entry {
    std::string key;
    Clock::time_point due;
  };
  size_t capacity_;
  std::list<Entry> order_;  // by due time
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // keys live in order_
};

}  // namespace corvel::watch
