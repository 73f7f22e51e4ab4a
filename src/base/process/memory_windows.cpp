/*
 * Windows form: calls _heapmin and ignores its result.
 */
#include "base/process/memory.h"

#include <malloc.h>

namespace corvel {

void releaseFreeMemory() noexcept { (void)::_heapmin(); }

}  // namespace corvel
