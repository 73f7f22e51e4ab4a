// Whether the times of a file system's files are the kernel's own record of their changes,
// so that an unchanged identity (file_identity.h) means unchanged content across scans.
// Not so where a user can bring the whole file system in, inodes and times made as they
// please: an image attached to a loop device, removable media, a network or FUSE file
// system (its server keeps the times).
#pragma once

#include <sys/types.h>

#include <string>

namespace corvel {

// The statfs f_type of a local file system whose times only its kernel driver sets: ext2/3/4,
// xfs, btrfs, f2fs, bcachefs, zfs, tmpfs, overlayfs.
bool kernelKeepsTimes(long fsType);

// Whether the block device `dev` (st_dev) is neither a loop device nor removable media, as
// `sysRoot` ("/sys" but in tests) tells: a device without an entry under dev/block (tmpfs,
// overlayfs, btrfs' own device numbers) is none of these; without sysfs, nothing is known
// (false). A partition's media is its disk's.
bool blockDeviceKeepsTimes(const std::string& sysRoot, dev_t dev);

}  // namespace corvel
