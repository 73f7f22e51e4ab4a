/*
 * Linux form: calls malloc_trim with zero padding and ignores its result.
 */
#include "base/process/memory.h"

#include <malloc.h>

namespace corvel {

void releaseFreeMemory() noexcept { (void)::malloc_trim(0); }

}  // namespace corvel
