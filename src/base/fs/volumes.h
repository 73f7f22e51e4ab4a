// The roots of the host's file systems, the way the file scan treats them as drives.
//
// Windows: one root per bit of GetLogicalDrives, "A:\" to "Z:\" in letter order, whatever
// the kind of drive; "GetLogicalDrives: <system text>" when the mask cannot be read.
// Linux: "/" and the mount points of the local data file systems, from /proc/self/mountinfo
// (see mountRoots), those that are directories, in ascending byte order without repeats.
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

// One line of /proc/self/mountinfo: the root and mount point and source with their octal
// escapes ("\040" for a space) decoded.
struct MountInfoEntry {
  std::string mountPoint;
  std::string fsType;
  std::string source;
  std::string device;  // "major:minor" of the file system
  std::string root;    // the folder of that file system mounted here ("/" for all of it)
};

// The entries of a mountinfo text in their order; lines that are not in its format are
// skipped.
std::vector<MountInfoEntry> parseMountInfo(std::string_view text);

// Whether a mount of this type holds local data a scan must see: the disk, flash, image
// and memory file systems (ext2/3/4, xfs, btrfs, zfs, f2fs, tmpfs, overlay, vfat, exfat,
// ntfs3, jfs, reiserfs, squashfs, iso9660, udf and their kin). Never the pseudo file
// systems (proc, sysfs, devtmpfs, cgroup, ...), FUSE ("fuse", "fuse.<name>", "fuseblk":
// any user may make one, and its reads may never end) or network file systems.
bool isLocalDataFileSystem(std::string_view fsType);

// The mount points to walk, from the entries of a mountinfo text in mount order: "/" and
// every other mount point whose visible mount (the last one made there) is of a local data
// file system, each once. A mount showing a tree that another chosen mount already shows
// (a bind mount of the same file system's folder or of one below it) is left out: the mount
// of the widest tree is kept, and of equal ones the least mount point in byte order.
// Ascending byte order.
std::vector<std::string> mountRoots(const std::vector<MountInfoEntry>& entries);

}  // namespace corvel
