#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "base/format.h"
#include "base/posix/ioprio_linux.h"
#include "base/posix/util.h"
#include "base/process/priority.h"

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
  const std::optional<int> nice = niceForPriorityClass(priorityClass);
  if (!nice) return fail(format("setpriority: unknown priority class %d", priorityClass));
  const int ioprio = priorityClass == kIdlePriorityClass ? ioprio::value(ioprio::kClassIdle, 0) : ioprio::value(ioprio::kClassNone, 0);

  // A thread started while the list is walked is missed by that pass; passes repeat until
  // one finds no thread that was not done already.
  std::set<pid_t> done;
  std::optional<Error> first;
  for (int pass = 0; pass < 4; ++pass) {
    auto tids = processThreads();
    if (!tids) return fail(tids.error());
    bool fresh = false;
    for (const pid_t tid : *tids) {
      if (!done.insert(tid).second) continue;
      fresh = true;
      // A thread that ended meanwhile (ESRCH) needs nothing.
      if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), *nice) != 0 && errno != ESRCH && !first)
        first = posix::osError("setpriority", errno);
      if (ioprio::set(tid, ioprio) != 0 && errno != ESRCH && !first) first = posix::osError("ioprio_set", errno);
    }
    if (!fresh) break;
  }
  if (first) return fail(*first);
  return ok();
}

}  // namespace corvel
