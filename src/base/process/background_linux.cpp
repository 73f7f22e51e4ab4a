/*
 * Linux form of the background mode. begin saves the calling thread's I/O priority and moves the
 * thread to the idle class, and the destructor puts the saved value back.
 */
#include <cerrno>

#include "base/posix/ioprio_linux.h"
#include "base/posix/util.h"
#include "base/process/background.h"

namespace corvel {

Result<ThreadBackgroundMode> ThreadBackgroundMode::begin() {
  // Read first, so a failure leaves the thread unchanged.
  const int previous = ioprio::get(0);
  if (previous < 0) return fail(posix::osError("ioprio_get", errno));
  if (ioprio::set(0, ioprio::value(ioprio::kClassIdle, 0)) != 0) return fail(posix::osError("ioprio_set", errno));
  return ThreadBackgroundMode(previous);
}

ThreadBackgroundMode::~ThreadBackgroundMode() {
  if (active_) (void)ioprio::set(0, previous_);
}

}  // namespace corvel
