/*
 * Checks the pure helpers behind volume listing. A drive bitmask becomes drive roots. Mountinfo
 * text is parsed into entries. Parsed entries become the mount points that a whole-machine scan
 * walks. The tests feed text and masks directly, so they need no real mounts or drives.
 */
#include "base/fs/volumes.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvel {
namespace {

TEST(Volumes, DriveRootsInLetterOrder) {
  using V = std::vector<std::string>;
  // Bit n stands for the letter 'A'+n. For example, (1<<2)|(1<<4) is C and E. Bits 26 to 31 have
  // no letter and are dropped.
  const std::pair<uint32_t, V> cases[] = {
      {0, {}},
      {(1u << 2) | (1u << 4), {"C:\\", "E:\\"}},
      {1u | (1u << 25), {"A:\\", "Z:\\"}},
      {(1u << 26) | (1u << 31) | (1u << 3), {"D:\\"}},  // no letter beyond Z
  };
  // The mask is printed on failure to identify the case.
  for (const auto& [mask, roots] : cases) EXPECT_EQ(driveRootsFromMask(mask), roots) << mask;
}

TEST(Volumes, MountInfoLines) {
  // Fields are: id, parent, major:minor, root, mount point, options, optional fields, "-", type,
  // source, super options. "garbage" and the /no/type line have no "-" separator, so the parser
  // drops them.
  const std::string text =
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "36 35 98:0 /mnt1 /mnt/par\\040ent rw,noatime master:1 shared:2 - ext3 /dev/root rw,errors=continue\n"
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "garbage\n"
      "40 27 0:41 / /no/type rw\n"
      "41 27 8:1 / /back\\134slash rw - vfat /dev/sd\\0401 rw";
  const auto entries = parseMountInfo(text);
  // Six lines yield four entries: both lines without a separator are skipped.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].mountPoint, "/");
  EXPECT_EQ(entries[0].fsType, "ext4");
  EXPECT_EQ(entries[0].source, "/dev/vda");
  EXPECT_EQ(entries[0].device, "254:0");
  EXPECT_EQ(entries[0].root, "/");
  // Optional fields such as master:1 shared:2 sit before the "-" and are skipped, so the type is
  // still read after the separator.
  EXPECT_EQ(entries[1].root, "/mnt1");
  // \040 is the octal escape for a space and is decoded in mount points.
  EXPECT_EQ(entries[1].mountPoint, "/mnt/par ent");
  EXPECT_EQ(entries[1].fsType, "ext3");
  EXPECT_EQ(entries[1].source, "/dev/root");
  EXPECT_EQ(entries[2].mountPoint, "/proc");
  EXPECT_EQ(entries[2].source, "proc");
  // \134 decodes to a backslash, and sources are unescaped too ("/dev/sd\0401" becomes "/dev/sd
  // 1").
  EXPECT_EQ(entries[3].mountPoint, "/back\\slash");
  EXPECT_EQ(entries[3].source, "/dev/sd 1");
}

// Which mounts a whole-machine scan walks: every local data file system (memory ones
// included: a user's binary in /dev/shm is seen), never a pseudo, FUSE or network one, and
// each tree once.
TEST(Volumes, MountRootsByFileSystemType) {
  // Builds one mountinfo line with fixed id, parent and options, so each case only varies device,
  // root, mount point, type and source.
  const auto line = [](int id, const char* dev, const char* root, const char* point, const char* type,
                       const char* source) {
    return std::to_string(id) + " 1 " + dev + " " + root + " " + point + " rw,relatime shared:1 - " + type + " " +
           source + " rw\n";
  };
  struct Case {
    const char* name;
    std::string mountinfo;
    std::vector<std::string> roots;
  };
  // Results are expected in byte order of mount point. In the host case, proc, sysfs, devtmpfs,
  // devpts, cgroup2 and binfmt_misc are dropped, while tmpfs, vfat, exfat, overlay and squashfs
  // stay; /dev is dropped but /dev/shm on it is kept. In the btrfs case, /srv/u shows /@home/u,
  // which lies inside /@home already walked at /home. /mnt/again repeats /@, and of /data and
  // /a/data the byte-smaller /a/data is kept. In the bound-folder case, /sub lies inside the whole
  // tree at /z. In the over-mount case, fuse.evil hides ext4 at /mnt/x, and /dev/shm appears once.
  const Case cases[] = {
      {"a typical host",
       line(1, "254:0", "/", "/", "ext4", "/dev/vda1") + line(2, "0:21", "/", "/proc", "proc", "proc") +
           line(3, "0:22", "/", "/sys", "sysfs", "sysfs") + line(4, "0:6", "/", "/dev", "devtmpfs", "udev") +
           line(5, "0:24", "/", "/dev/shm", "tmpfs", "tmpfs") + line(6, "0:25", "/", "/dev/pts", "devpts", "devpts") +
           line(7, "0:26", "/", "/run", "tmpfs", "tmpfs") + line(8, "0:27", "/", "/run/user/1000", "tmpfs", "tmpfs") +
           line(9, "0:28", "/", "/sys/fs/cgroup", "cgroup2", "cgroup2") +
           line(10, "259:2", "/", "/boot/efi", "vfat", "/dev/nvme0n1p1") +
           line(11, "0:30", "/", "/proc/sys/fs/binfmt_misc", "binfmt_misc", "binfmt_misc") +
           line(12, "0:31", "/", "/tmp", "tmpfs", "tmpfs") + line(13, "0:32", "/", "/mnt/usb", "exfat", "/dev/sdb1") +
           line(14, "0:33", "/", "/var/lib/docker/overlay2/x/merged", "overlay", "overlay") +
           line(15, "0:34", "/", "/snap/core/1", "squashfs", "/dev/loop0"),
       {"/", "/boot/efi", "/dev/shm", "/mnt/usb", "/run", "/run/user/1000", "/snap/core/1", "/tmp",
        "/var/lib/docker/overlay2/x/merged"}},
      {"FUSE and network mounts are never walked",
       line(1, "8:1", "/", "/", "xfs", "/dev/sda1") + line(2, "0:40", "/", "/home/u/sshfs", "fuse.sshfs", "u@h:") +
           line(3, "8:17", "/", "/home/u/disk", "fuseblk", "/dev/sdb1") +
           line(4, "0:41", "/", "/net/share", "nfs4", "srv:/share") + line(5, "0:42", "/", "/smb", "cifs", "//srv/x") +
           line(6, "0:43", "/", "/mnt/9p", "9p", "host") + line(7, "0:44", "/", "/ceph", "ceph", "mon:/") +
           line(8, "0:45", "/", "/dev/hugepages", "hugetlbfs", "hugetlbfs") +
           line(9, "0:46", "/", "/dev/mqueue", "mqueue", "mqueue") + line(10, "0:47", "/", "/r", "ramfs", "ramfs"),
       {"/"}},
      {"btrfs subvolumes of one device are each walked; bind mounts of a walked tree are not",
       line(1, "0:50", "/@", "/", "btrfs", "/dev/sda2") + line(2, "0:50", "/@home", "/home", "btrfs", "/dev/sda2") +
           line(3, "0:50", "/@home/u", "/srv/u", "btrfs", "/dev/sda2") +
           line(4, "0:50", "/@", "/mnt/again", "btrfs", "/dev/sda2") +
           line(5, "0:51", "/", "/data", "ext4", "/dev/sdc1") + line(6, "0:51", "/", "/a/data", "ext4", "/dev/sdc1"),
       {"/", "/a/data", "/home"}},
      {"a folder bound before its whole file system is mounted",
       line(1, "8:1", "/", "/", "ext4", "/dev/sda1") + line(2, "8:33", "/sub", "/a", "ext4", "/dev/sdc1") +
           line(3, "8:33", "/", "/z", "ext4", "/dev/sdc1"),
       {"/", "/z"}},
      {"a mount point mounted over: the last mount decides",
       line(1, "8:1", "/", "/", "ext4", "/dev/sda1") + line(2, "0:24", "/", "/dev/shm", "tmpfs", "tmpfs") +
           line(3, "0:28", "/", "/dev/shm", "tmpfs", "tmpfs") + line(4, "8:2", "/", "/mnt/x", "ext4", "/dev/sda2") +
           line(5, "0:60", "/", "/mnt/x", "fuse.evil", "evil"),
       {"/", "/dev/shm"}},
  };
  // Each case runs the parser and the root selection together, and the case name is printed on
  // failure.
  for (const auto& c : cases) EXPECT_EQ(mountRoots(parseMountInfo(c.mountinfo)), c.roots) << c.name;
}

}  // namespace
}  // namespace corvel
