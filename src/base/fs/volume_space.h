// How much room the volume holding a folder has.
//
// Linux: statvfs; `available` is what an unprivileged writer may still use (f_bavail), so
// the blocks the file system keeps back for root are not counted as room. Windows:
// GetDiskFreeSpaceExW; `available` is what the calling account may use (quotas
// included). Errors: "statvfs <path>: <reason>", "GetDiskFreeSpaceExW <path>: <reason>".
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace corvel {

struct VolumeSpace {
  uint64_t available = 0;  // bytes that may still be written
  uint64_t total = 0;      // bytes of the whole volume
};

Result<VolumeSpace> volumeSpace(const std::filesystem::path& folder);

}  // namespace corvel
