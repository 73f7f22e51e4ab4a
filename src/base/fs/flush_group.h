// Group commit: callers that each need "what I changed before this call is on the disk"
// share flushes. A caller is covered by the first flush that begins after its call; while a
// flush runs, the callers that arrive wait for it to end and then one of them runs the next
// flush for all of them. With N callers at once a thing is flushed about twice rather than
// N times, and a lone caller pays one flush as before.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "base/result.h"

namespace corvel {

class FlushGroup {
 public:
  // Runs `flush` on this thread, or waits for one run by another caller that began after
  // this call, and returns the status of the flush that covered it. `flush` runs with no
  // lock of the group held, and two flushes never overlap; one that throws fails the
  // callers it covered ("flush: <what>") and the group goes on.
  Status flushed(const std::function<Status()>& flush);

 private:
  struct Waiter {
    uint64_t ticket = 0;
    bool done = false;
    Status status;
  };

  std::mutex mu_;
  std::condition_variable ended_;
  uint64_t lastTicket_ = 0;
  bool flushing_ = false;
  std::vector<Waiter*> waiting_;
};

}  // namespace corvel
