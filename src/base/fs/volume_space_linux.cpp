/*
 * Reports the room of a folder's volume from statvfs, scaling block counts by the fragment size.
 */
#include <sys/statvfs.h>

#include <cerrno>

#include "base/fs/volume_space.h"
#include "base/posix/util.h"

namespace corvel {

Result<VolumeSpace> volumeSpace(const std::filesystem::path& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return fail(posix::pathError("statvfs", folder, errno));
  // f_blocks and f_bavail count units of f_frsize, with f_bsize used when that is 0: 1000
  // available blocks of 4096 bytes give 4096000.
  const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  return VolumeSpace{static_cast<uint64_t>(vfs.f_bavail) * unit, static_cast<uint64_t>(vfs.f_blocks) * unit};
}

}  // namespace corvel
