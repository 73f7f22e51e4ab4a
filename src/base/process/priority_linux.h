// The Linux form of the priority-class change, with its per-thread calls replaceable, so
// that tests can make one thread fail (root may change every thread).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "base/result.h"

namespace corvel {

struct ThreadPriorityCalls {
  int (*setNice)(pid_t tid, int nice);    // 0, or -1 with errno
  int (*setIoprio)(pid_t tid, int value);  // 0, or -1 with errno
};

// setProcessPriorityClass with `calls` for the change; putting threads back after a
// failure always uses the system's calls.
Status setProcessPriorityClassWith(uint32_t priorityClass, const ThreadPriorityCalls& calls);

}  // namespace corvel
