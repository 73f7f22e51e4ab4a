/*
 * Windows form of the background mode. begin asks the system to put the current thread into
 * background mode, and the destructor ends that mode when the object was not moved from.
 */
#include "base/process/background.h"
#include "base/win/util.h"

namespace corvel {

Result<ThreadBackgroundMode> ThreadBackgroundMode::begin() {
  if (!SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN)) return fail(win::lastError("SetThreadPriority"));
  return ThreadBackgroundMode(0);
}

ThreadBackgroundMode::~ThreadBackgroundMode() {
  if (active_) (void)SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END);
}

}  // namespace corvel
