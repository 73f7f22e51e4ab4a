#include "base/fs/kept_times_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs/file_identity_linux.h"
#include "base/posix/util.h"

namespace corvel {

namespace {

// Whether `name` exists in the directory `dirfd` (not followed if a link).
bool hasEntry(int dirfd, const char* name) {
  struct stat st{};
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The first byte of the small attribute file `name` in `dirfd`, or 0.
char firstByte(int dirfd, const char* name) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  posix::Fd owned(fd);
  char c = 0;
  ssize_t n;
  do n = ::read(fd, &c, 1);
  while (n < 0 && errno == EINTR);
  return n == 1 ? c : 0;
}

}  // namespace

bool kernelKeepsTimes(long fsType) {
  switch (static_cast<unsigned long>(fsType) & 0xffffffffUL) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0xF2F52010UL:  // f2fs
    case 0xCA451A4EUL:  // bcachefs
    case 0x2FC12FC1UL:  // zfs
    case 0x01021994UL:  // tmpfs
    case 0x794C7630UL:  // overlayfs
      return true;
    default:
      return false;
  }
}

bool blockDeviceKeepsTimes(const std::string& sysRoot, dev_t dev) {
  const std::string entry =
      sysRoot + "/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  // The entry is the kernel's link to the device's own directory.
  const int fd = ::open(entry.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // No entry for a device the kernel has no block device for; without sysfs, not known.
    struct stat st{};
    return errno == ENOENT && ::stat((sysRoot + "/dev/block").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  posix::Fd device(fd);
  if (hasEntry(fd, "loop")) return false;
  if (hasEntry(fd, "partition")) {
    const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return false;
    posix::Fd disk(parent);
    if (hasEntry(parent, "loop")) return false;
    return firstByte(parent, "removable") != '1';
  }
  return firstByte(fd, "removable") != '1';
}

uint64_t keptTimesFileSystemId(int fd, dev_t dev, const std::string& sysRoot) {
  struct statfs sfs{};
  if (::fstatfs(fd, &sfs) != 0 || !kernelKeepsTimes(static_cast<long>(sfs.f_type)) ||
      !blockDeviceKeepsTimes(sysRoot, dev))
    return 0;
  uint32_t parts[2];
  static_assert(sizeof sfs.f_fsid == sizeof parts);
  std::memcpy(parts, &sfs.f_fsid, sizeof parts);
  return static_cast<uint64_t>(parts[0]) << 32 | parts[1];
}

ObservedFile observedFromStat(const struct stat& st, uint64_t fsid, dev_t fsDev) {
  ObservedFile out;
  out.identity = factsFromStat(st).identity;
  out.changedNanos = out.identity.changed;
  // A file system without an id (f_fsid zero) could be any other one after a restart;
  // one whose times are not the kernel's alone has none here either.
  out.stable = fsid != 0 && st.st_dev == fsDev;
  out.version[0] = fsid;
  out.version[1] = out.identity.file;
  out.version[2] = out.identity.size;
  out.version[3] = static_cast<uint64_t>(out.identity.modified);
  out.version[4] = static_cast<uint64_t>(out.identity.changed);
  return out;
}

}  // namespace corvel
