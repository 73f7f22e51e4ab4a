/*
 * Reports the room of a folder's volume through GetDiskFreeSpaceExW, passing the path through
 * win::longPath first.
 */
#include "base/fs/volume_space.h"
#include "base/win/util.h"

namespace corvel {

Result<VolumeSpace> volumeSpace(const std::filesystem::path& folder) {
  ULARGE_INTEGER available{};
  ULARGE_INTEGER total{};
  // The third output, the volume's free bytes without regard to quotas, is not asked for.
  if (!GetDiskFreeSpaceExW(win::longPath(folder).c_str(), &available, &total, nullptr))
    return fail(win::pathError("GetDiskFreeSpaceExW", folder, GetLastError()));
  return VolumeSpace{available.QuadPart, total.QuadPart};
}

}  // namespace corvel
