// Giving the heap's free memory back to the system after a burst of work (a scan's file
// records), so that an idle agent does not keep its peak.
#pragma once

namespace corvel {

// Returns the free pages of the C heap to the system where the runtime can (Linux:
// malloc_trim; Windows: _heapmin). Never fails; does nothing where there is no such call.
void releaseFreeMemory() noexcept;

}  // namespace corvel
