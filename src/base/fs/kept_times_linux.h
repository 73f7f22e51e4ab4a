// Whether the times of a file system's files are the kernel's own record of their changes,
// so that an unchanged identity (file_identity.h) means unchanged content across scans.
// Not so where a user can bring the whole file system in, inodes and times made as they
// please: an image attached to a loop device, removable media, a network or FUSE file
// system (its server keeps the times).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/fs/directory.h"

namespace corvel {

// The statfs f_type of a local file system whose times only its kernel driver sets: ext2/3/4,
// xfs, btrfs, f2fs, bcachefs, zfs, tmpfs, overlayfs.
bool kernelKeepsTimes(long fsType);

// Whether the block device `dev` (st_dev) is neither a loop device nor removable media, as
// `sysRoot` ("/sys" but in tests) tells: a device without an entry under dev/block (tmpfs,
// overlayfs, btrfs' own device numbers) is none of these; without sysfs, nothing is known
// (false). A partition's media is its disk's.
bool blockDeviceKeepsTimes(const std::string& sysRoot, dev_t dev);

// The id (statfs f_fsid, as one number) under which the files of the file system open as
// `fd`, whose device is `dev`, are described across restarts; 0 when it has none or when
// its times are not the kernel's alone (the two rules above, `sysRoot` as there). Reads
// sysfs by path.
uint64_t keptTimesFileSystemId(int fd, dev_t dev, const std::string& sysRoot = "/sys");

// What is seen of the file whose stat record is `st` (Directory::observeFile's rule, for
// a file looked at by its name or by an open descriptor alike): stable when `fsid` (the
// id above for the file system of device `fsDev`) is not 0 and the file is on that device.
ObservedFile observedFromStat(const struct stat& st, uint64_t fsid, dev_t fsDev);

}  // namespace corvel
