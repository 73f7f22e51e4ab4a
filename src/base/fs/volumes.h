// The roots of the host's file systems, the way the file scan treats them as drives.
//
// Windows: one root per bit of GetLogicalDrives, "A:\" to "Z:\" in letter order, whatever
// the kind of drive; "GetLogicalDrives: <system text>" when the mask cannot be read.
// Linux: "/" and the mount points of the other file systems backed by a block device, from
// /proc/self/mountinfo, in ascending byte order without repeats. A mount is taken when its
// source names a block device and its mount point is a directory; FUSE mounts ("fuse",
// "fuse.<name>"), which any user may make, are left out whatever their source says.
// "open /proc/self/mountinfo: <reason>" when the table cannot be read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvel {

Result<std::vector<std::string>> listVolumeRoots();

// The roots of the drives whose bits are set in `mask` (bit 0 "A:\", bit 25 "Z:\"; higher
// bits are ignored), in letter order.
std::vector<std::string> driveRootsFromMask(uint32_t mask);

// One line of /proc/self/mountinfo: the mount point and source with their octal escapes
// ("\040" for a space) decoded.
struct MountInfoEntry {
  std::string mountPoint;
  std::string fsType;
  std::string source;
};

// The entries of a mountinfo text in their order; lines that are not in its format are
// skipped.
std::vector<MountInfoEntry> parseMountInfo(std::string_view text);

}  // namespace corvel
