#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <vector>

#include "base/format.h"
#include "base/posix/ioprio_linux.h"
#include "base/posix/util.h"
#include "base/process/priority.h"
#include "base/process/priority_linux.h"

namespace corvel {

namespace {

// The thread IDs of the process, from /proc/self/task.
Result<std::set<pid_t>> processThreads() {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return fail(posix::osError("opendir /proc/self/task", errno));
  std::set<pid_t> tids;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long tid = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && tid > 0) tids.insert(static_cast<pid_t>(tid));
  }
  ::closedir(dir);
  return tids;
}

}  // namespace

Result<uint32_t> getProcessPriorityClass() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  if (nice == -1 && errno != 0) return fail(posix::osError("getpriority", errno));
  return priorityClassForNice(nice);
}

Status setProcessPriorityClass(uint32_t priorityClass) {
  const ThreadPriorityCalls calls{
      [](pid_t tid, int nice) { return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice); },
      [](pid_t tid, int value) { return ioprio::set(tid, value); },
  };
  return setProcessPriorityClassWith(priorityClass, calls);
}

Status setProcessPriorityClassWith(uint32_t priorityClass, const ThreadPriorityCalls& calls) {
  const std::optional<int> nice = niceForPriorityClass(priorityClass);
  if (!nice) return fail(format("setpriority: unknown priority class %d", priorityClass));
  const int ioprio = priorityClass == kIdlePriorityClass ? ioprio::value(ioprio::kClassIdle, 0) : ioprio::value(ioprio::kClassNone, 0);

  // A thread started while the list is walked is missed by that pass; passes repeat until
  // one finds no thread that was not done already. A failure puts every thread changed so
  // far back as it was, so that no thread stays at the idle class after a failed change.
  struct Before {
    pid_t tid;
    int nice;
    int ioprio;
  };
  std::vector<Before> changed;
  std::set<pid_t> done;
  std::optional<Error> first;
  const auto putBack = [&changed] {
    for (const Before& b : changed) {
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(b.tid), b.nice);
      if (b.ioprio >= 0) (void)ioprio::set(b.tid, b.ioprio);
    }
  };
  for (int pass = 0; pass < 4 && !first; ++pass) {
    auto tids = processThreads();
    if (!tids) {
      putBack();
      return fail(tids.error());
    }
    bool fresh = false;
    for (const pid_t tid : *tids) {
      if (!done.insert(tid).second) continue;
      fresh = true;
      errno = 0;
      const int niceBefore = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
      if (niceBefore == -1 && errno == ESRCH) continue;  // ended meanwhile: needs nothing
      const int ioprioBefore = ioprio::get(tid);
      changed.push_back({tid, niceBefore, ioprioBefore});
      if (calls.setNice(tid, *nice) != 0 && errno != ESRCH) {
        first = posix::osError("setpriority", errno);
        break;
      }
      if (calls.setIoprio(tid, ioprio) != 0 && errno != ESRCH) {
        first = posix::osError("ioprio_set", errno);
        break;
      }
    }
    if (!fresh) break;
  }
  if (first) {
    putBack();
    return fail(*first);
  }
  return ok();
}

}  // namespace corvel
