/*
 * Lists the Windows drive roots from the GetLogicalDrives bitmask; a mask of zero is how that call
 * reports failure.
 */
#include "base/fs/volumes.h"
#include "base/win/util.h"

namespace corvel {

Result<std::vector<std::string>> listVolumeRoots() {
  const DWORD mask = GetLogicalDrives();
  if (mask == 0) return fail(win::lastError("GetLogicalDrives"));
  return driveRootsFromMask(static_cast<uint32_t>(mask));
}

}  // namespace corvel
