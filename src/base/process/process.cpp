/*
 * runProcess runs spawn, drain and wait in that order and reports a single error.
 */
#include "base/process/process.h"

#include "base/format.h"

namespace corvel {

TextOutcome runProcess(const ProcessLaunch& launch) {
  TextOutcome result;
  auto child = spawnProcess(launch);
  if (!child) {
    result.err = child.error();
    return result;
  }
  Status read = drainOutput(*child, result.text);
  auto status = waitForExit(*child);
  // Errors are ranked: a failed wait comes first, then a nonzero exit status, then a read failure.
  if (!status)
    result.err = status.error();
  else if (*status != 0)
    result.err = Error(format("exit status %d", *status));
  else if (!read)
    result.err = read.error();
  return result;
}

}  // namespace corvel
