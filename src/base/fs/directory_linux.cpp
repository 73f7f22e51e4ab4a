#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/fs/directory.h"
#include "base/fs/file.h"
#include "base/fs/file_identity_linux.h"
#include "base/fs/kept_times_linux.h"
#include "base/posix/util.h"

namespace corvel {

namespace {

using posix::pathError;

constexpr unsigned kStatxMask = STATX_TYPE | STATX_INO | STATX_MNT_ID;

struct Identity {
  bool isDir = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t mountId = 0;
  bool hasMountId = false;
};

Identity identityOf(const struct statx& sx) {
  Identity id;
  id.isDir = S_ISDIR(sx.stx_mode);
  id.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id.ino = sx.stx_ino;
  id.hasMountId = (sx.stx_mask & STATX_MNT_ID) != 0;
  id.mountId = sx.stx_mnt_id;
  return id;
}

// statx of `name` in `dirfd` (of the descriptor itself when name is ""), without following
// a link and without mounting an automount point.
int statxAt(int dirfd, const char* name, Identity& out) {
  struct statx sx{};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dirfd, name, flags, kStatxMask, &sx) != 0) return -1;
  out = identityOf(sx);
  return 0;
}

DirEntryKind kindOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return DirEntryKind::kDirectory;
  if (S_ISREG(mode)) return DirEntryKind::kRegular;
  if (S_ISLNK(mode)) return DirEntryKind::kLink;
  return DirEntryKind::kOther;
}

struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

}  // namespace

DirListing::NativeView DirListing::nativeName(const Entry& e) const { return name(e); }

void Directory::reset() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Result<Directory> Directory::openRoot(std::string_view path) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", p, errno));
  Directory d;
  d.handle_ = fd;
  Identity id;
  if (statxAt(fd, "", id) != 0) return fail(pathError("statx", p, errno));
  d.dev_ = id.dev;
  d.ino_ = id.ino;
  d.mountId_ = id.mountId;
  d.hasMountId_ = id.hasMountId;
  return d;
}

Status Directory::list(DirListing& out, std::string_view pathText) const {
  const int fd = static_cast<int>(handle_);
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(pathError("lseek", std::string(pathText), errno));
  alignas(8) char buf[32768];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("getdents64", std::string(pathText), errno));
    }
    if (n == 0) return ok();
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const LinuxDirent64*>(buf + off);
      off += d->d_reclen;
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      DirEntryKind kind = DirEntryKind::kOther;
      switch (d->d_type) {
        case DT_DIR: kind = DirEntryKind::kDirectory; break;
        case DT_REG: kind = DirEntryKind::kRegular; break;
        case DT_LNK: kind = DirEntryKind::kLink; break;
        case DT_UNKNOWN: {
          // The file system does not say: ask for this entry (gone meanwhile: skipped).
          struct stat st{};
          if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) continue;
          kind = kindOfMode(st.st_mode);
          break;
        }
        default: break;
      }
      if (!out.add(name, kind)) return fail(listingTooLarge(pathText));
    }
  }
}

Result<bool> Directory::openChild(const DirListing& listing, const DirListing::Entry& e, std::string_view pathText,
                                  Directory& out) const {
  const int fd = static_cast<int>(handle_);
  const char* name = listing.name(e).data();  // NUL-terminated
  const auto onThisMount = [this](const Identity& id) {
    return id.hasMountId && hasMountId_ ? id.mountId == mountId_ : id.dev == dev_;
  };
  // Looked at before it is opened: opening an automount point would mount it.
  Identity before;
  if (statxAt(fd, name, before) != 0) return fail(pathError("statx", std::string(pathText), errno));
  if (!before.isDir || !onThisMount(before)) return false;
  const int child = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (child < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return false;  // replaced by a link or a file
    return fail(pathError("open", std::string(pathText), errno));
  }
  Directory d;
  d.handle_ = child;
  // What was opened decides (something may have been mounted or moved there meanwhile).
  Identity id;
  if (statxAt(child, "", id) != 0) return fail(pathError("statx", std::string(pathText), errno));
  if (!onThisMount(id)) return false;
  d.dev_ = id.dev;
  d.ino_ = id.ino;
  d.mountId_ = id.mountId;
  d.hasMountId_ = id.hasMountId;
  // The same mount: its file system is looked at once in a walk.
  if (!fsidRead_) readFileSystem();
  d.fsid_ = fsid_;
  d.fsidRead_ = fsidRead_;
  out = std::move(d);
  return true;
}

Status Directory::openFile(const DirListing& listing, const DirListing::Entry& e, std::string_view pathText,
                           ClosableFile& out) const {
  const int fd = ::openat(static_cast<int>(handle_), listing.name(e).data(),
                          O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A lease (any user may take one on a file of theirs): this open has started its break.
    if (errno == EWOULDBLOCK) return fail(Error(pathError("open", std::string(pathText), errno).message(), ErrorKind::kBusy));
    return fail(pathError("open", std::string(pathText), errno));
  }
  posix::Fd owned(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(pathError("fstat", std::string(pathText), errno));
  if (!S_ISREG(st.st_mode)) return fail(format("open %s: not a regular file", pathText));
  FileFacts facts = factsFromStat(st);
  // A read lease is refused (EAGAIN) while any descriptor or mapping has the file open for
  // writing; taken, it is given back at once. A writer opening in between breaks it with
  // SIGIO to this process, whose default action ends it: the signal is ignored (once).
  static const bool leaseBreakIgnored = ::signal(SIGIO, SIG_IGN) != SIG_ERR;
  (void)leaseBreakIgnored;
  facts.noWriters = ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  if (facts.noWriters) (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
  out.adopt(owned.release(), facts, pathText);
  return ok();
}

void Directory::readFileSystem() const {
  // Every file walked in this directory, and in those below it on its mount, is on its file
  // system (a file mounted over an entry is told by its device in observeFile).
  fsid_ = keptTimesFileSystemId(static_cast<int>(handle_), static_cast<dev_t>(dev_));
  fsidRead_ = true;
}

Result<ObservedFile> Directory::observeFile(const DirListing& listing, const DirListing::Entry& e,
                                           std::string_view pathText) const {
  const int fd = static_cast<int>(handle_);
  if (!fsidRead_) readFileSystem();
  struct stat st{};
  if (::fstatat(fd, listing.name(e).data(), &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0)
    return fail(pathError("fstatat", std::string(pathText), errno));
  if (!S_ISREG(st.st_mode)) return fail(format("open %s: not a regular file", pathText));
  return observedFromStat(st, fsid_, static_cast<dev_t>(dev_));
}

Result<PendingFile> Directory::holdFile(const DirListing& listing, const DirListing::Entry& e,
                                       std::string_view pathText) const {
  // O_PATH opens nothing: no lease is broken, no FIFO waits, no access is checked.
  const int fd = ::openat(static_cast<int>(handle_), listing.name(e).data(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", std::string(pathText), errno));
  posix::Fd owned(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(pathError("fstat", std::string(pathText), errno));
  if (!S_ISREG(st.st_mode)) return fail(format("open %s: not a regular file", pathText));
  PendingFile p;
  p.handle_ = owned.release();
  return p;
}

PendingFile::~PendingFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

PendingFile::PendingFile(PendingFile&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }

PendingFile& PendingFile::operator=(PendingFile&& o) noexcept {
  if (this != &o) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = o.handle_;
    o.handle_ = -1;
  }
  return *this;
}

Status PendingFile::open(ClosableFile& out, std::string_view pathText) const {
  if (handle_ < 0) return fail(format("open %s: not a regular file", pathText));
  // The held file itself, opened again through the process's own descriptor table: the
  // same inode, whatever was put at its name since.
  const std::string self = "/proc/self/fd/" + std::to_string(handle_);
  const int fd = ::open(self.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EWOULDBLOCK) return fail(Error(pathError("open", std::string(pathText), errno).message(), ErrorKind::kBusy));
    return fail(pathError("open", std::string(pathText), errno));
  }
  posix::Fd owned(fd);
  struct stat held{}, st{};
  if (::fstat(static_cast<int>(handle_), &held) != 0 || ::fstat(fd, &st) != 0)
    return fail(pathError("fstat", std::string(pathText), errno));
  if (!S_ISREG(st.st_mode) || st.st_dev != held.st_dev || st.st_ino != held.st_ino)
    return fail(format("open %s: not a regular file", pathText));
  out.adopt(owned.release(), factsFromStat(st), pathText);
  return ok();
}

std::chrono::milliseconds PendingFile::retryWindow() {
  long seconds = 45;  // the kernel's default
  if (auto text = readFile("/proc/sys/fs/lease-break-time")) {
    char* end = nullptr;
    const long v = std::strtol(text->c_str(), &end, 10);
    if (end != text->c_str()) seconds = v;
  }
  seconds = std::clamp<long>(seconds, 0, 60) + 5;
  return std::chrono::seconds(seconds);
}

void Directory::suspend() {
  reset();
  suspended_ = true;
}

Status Directory::resumeFrom(const Directory& child, std::string_view pathText) {
  if (!suspended_) return ok();
  const int fd = ::openat(static_cast<int>(child.handle_), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", std::string(pathText), errno));
  posix::Fd owned(fd);
  Identity id;
  if (statxAt(fd, "", id) != 0) return fail(pathError("statx", std::string(pathText), errno));
  if (id.dev != dev_ || id.ino != ino_) return fail(format("open %s: the directory was moved during the walk", pathText));
  handle_ = owned.release();
  suspended_ = false;
  return ok();
}

Status Directory::reopenIn(const Directory& parent, const DirListing& listing, const DirListing::Entry& e,
                           std::string_view pathText) {
  if (!suspended_) return ok();
  const auto moved = [&] { return fail(format("open %s: the directory was moved during the walk", pathText)); };
  const auto same = [this](const Identity& id) {
    return id.isDir && id.dev == dev_ && id.ino == ino_ &&
           (!id.hasMountId || !hasMountId_ || id.mountId == mountId_);
  };
  const int parentFd = static_cast<int>(parent.handle_);
  const char* name = listing.name(e).data();  // NUL-terminated
  // Looked at before it is opened, as openChild does: whatever is at the name now (another
  // mount, an automount point) is not opened unless it is the directory left.
  Identity before;
  if (statxAt(parentFd, name, before) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return moved();
    return fail(pathError("statx", std::string(pathText), errno));
  }
  if (!same(before)) return moved();
  const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return moved();
    return fail(pathError("open", std::string(pathText), errno));
  }
  posix::Fd owned(fd);
  Identity id;
  if (statxAt(fd, "", id) != 0) return fail(pathError("statx", std::string(pathText), errno));
  if (!same(id)) return moved();
  handle_ = owned.release();
  suspended_ = false;
  return ok();
}

}  // namespace corvel
