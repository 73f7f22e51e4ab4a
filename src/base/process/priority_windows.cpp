/*
 * Windows form of the process priority class: the class value goes to GetPriorityClass and
 * SetPriorityClass on the current process unchanged.
 */
#include "base/process/priority.h"
#include "base/win/util.h"

namespace corvel {

Result<uint32_t> getProcessPriorityClass() {
  const DWORD cls = GetPriorityClass(GetCurrentProcess());
  // GetPriorityClass returns 0 only on failure.
  if (cls == 0) return fail(win::lastError("GetPriorityClass"));
  return static_cast<uint32_t>(cls);
}

Status setProcessPriorityClass(uint32_t priorityClass) {
  if (!SetPriorityClass(GetCurrentProcess(), static_cast<DWORD>(priorityClass)))
    return fail(win::lastError("SetPriorityClass"));
  return ok();
}

}  // namespace corvel
