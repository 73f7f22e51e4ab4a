// The background mode of one thread: its disk and network I/O (and on Windows its CPU
// scheduling) at the lowest priority, for long work that must not slow the host down.
//
// Windows: SetThreadPriority with THREAD_MODE_BACKGROUND_BEGIN, and _END when it ends.
// Linux: the thread's I/O priority is set to the idle class (ioprio_set), and the value it
// had before is put back when it ends.
//
// Errors name the call: "SetThreadPriority: <system text>", "ioprio_get: <reason>",
// "ioprio_set: <reason>".
#pragma once

#include "base/result.h"

namespace corvel {

class ThreadBackgroundMode {
 public:
  // Puts the calling thread into background mode until the returned object is destroyed,
  // which must happen on the same thread.
  static Result<ThreadBackgroundMode> begin();

  ThreadBackgroundMode(ThreadBackgroundMode&& o) noexcept : active_(o.active_), previous_(o.previous_) {
    o.active_ = false;
  }
  ThreadBackgroundMode& operator=(ThreadBackgroundMode&&) = delete;
  ThreadBackgroundMode(const ThreadBackgroundMode&) = delete;
  ~ThreadBackgroundMode();  // ends the mode; a failure to end it is not reported

 private:
  explicit ThreadBackgroundMode(int previous) : active_(true), previous_(previous) {}
  bool active_;
  int previous_;  // Linux: the I/O priority before
};

}  // namespace corvel
