#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "base/fs/file.h"
#include "base/fs/file_identity_linux.h"
#include "base/fs/flush_group.h"
#include "base/fs/guarded_file.h"
#include "base/format.h"
#include "base/posix/util.h"

namespace corvel {

namespace fs = std::filesystem;

namespace {

using posix::Fd;
using posix::pathError;

// Links followed on one walk before it gives up, as the kernel's own limit.
constexpr int kMaxLinks = 40;

// A link is the system's when root owns it and the folder holding it, and nobody else may
// write that folder: then no user can have made it or can change it.
// Owners on a file system mounted without set-user-ID programs (a user's disk image, a FUSE
// mount) are whatever its maker wrote, so no link there counts as the system's.
bool systemMadeLink(const struct stat& link, const struct stat& folder, int folderFd) {
  if (link.st_uid != 0 || folder.st_uid != 0 || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  struct statvfs vfs {};
  return ::fstatvfs(folderFd, &vfs) == 0 && (vfs.f_flag & ST_NOSUID) == 0;
}

Result<std::string> readLinkAt(int dir, const std::string& name, const fs::path& shown) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0) return fail(pathError("readlink", shown, errno));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Opens the folder `dir` for `whole` (named in errors), one component at a time from the
// root (or the working folder for a relative path), following only links the system made.
Result<Fd> openFolder(const fs::path& dir, const fs::path& whole) {
  // Components still to walk, the next one last.
  std::vector<std::string> todo;
  auto push = [&todo](const fs::path& p) {
    std::vector<std::string> parts;
    for (const auto& part : p.relative_path()) parts.push_back(part.native());
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
    if (p.is_absolute()) todo.push_back("/");
  };
  push(dir);
  if (!dir.is_absolute()) todo.push_back(".");

  Fd cur;
  fs::path reached;
  int links = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == "/" || (part == "." && cur.get() < 0)) {
      cur = Fd(::open(part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (cur.get() < 0) return fail(pathError("open", part, errno));
      reached = part == "/" ? fs::path("/") : fs::path();
      continue;
    }
    if (part.empty() || part == ".") continue;
    Fd next(::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() >= 0) {
      cur = std::move(next);
      reached /= part;
      continue;
    }
    const int err = errno;
    const fs::path here = reached / part;
    struct stat link {};
    if ((err != ELOOP && err != ENOTDIR) || ::fstatat(cur.get(), part.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(link.st_mode))
      return fail(pathError("open", here, err));
    struct stat folder {};
    if (::fstat(cur.get(), &folder) != 0) return fail(pathError("fstat", reached, errno));
    if (!systemMadeLink(link, folder, cur.get()))
      return fail(Error(format("open %s: %s is a link that the system did not make", whole.native(), here.native())));
    if (++links > kMaxLinks) return fail(pathError("open", whole, ELOOP));
    auto target = readLinkAt(cur.get(), part, here);
    if (!target) return fail(target.error());
    // A relative target goes on from the link's folder, which `cur` still is.
    push(fs::path(*target));
  }
  return cur;
}

// The folder and the name in it of `path`.
struct Placed {
  Fd dir;
  std::string name;
};

Result<Placed> place(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..")
    return fail(Error(format("open %s: not a regular file", path.native())));
  // The path means what its text says: "a/b/../c" is a/c. Walked as written, a ".." would
  // go to whatever folder a user had just moved "b" into.
  auto dir = openFolder(path.parent_path().lexically_normal(), path);
  if (!dir) return fail(dir.error());
  return Placed{std::move(*dir), name};
}

Status fsyncFolder(int dir, const fs::path& shown) {
  if (::fsync(dir) != 0) return fail(pathError("fsync", shown, errno));
  return ok();
}

// The flush groups of the folders being flushed right now, by device and inode: a folder's
// flush writes the folder, whichever descriptor of it asks.
class FolderFlushes {
 public:
  Status sync(int dir, const fs::path& shown) {
    struct stat st {};
    if (::fstat(dir, &st) != 0) return fsyncFolder(dir, shown);
    const Key key{st.st_dev, st.st_ino};
    std::shared_ptr<FlushGroup> group;
    {
      std::lock_guard lock(mu_);
      auto& entry = groups_[key];
      if (!entry.group) entry.group = std::make_shared<FlushGroup>();
      ++entry.users;
      group = entry.group;
    }
    Status s = group->flushed([&] { return fsyncFolder(dir, shown); });
    std::lock_guard lock(mu_);
    if (auto it = groups_.find(key); it != groups_.end() && --it->second.users == 0) groups_.erase(it);
    return s;
  }

 private:
  using Key = std::pair<dev_t, ino_t>;
  struct Entry {
    std::shared_ptr<FlushGroup> group;
    size_t users = 0;
  };
  std::mutex mu_;
  std::map<Key, Entry> groups_;  // only folders with a caller in them: bounded by the callers
};

FolderFlushes& folderFlushes() {
  static auto* flushes = new FolderFlushes;  // never destroyed: detached workers may flush at exit
  return *flushes;
}

// Makes a change of the folder's entries (a new, renamed or removed name) durable. Callers
// flushing the same folder at once share flushes (flush_group.h).
Status syncFolder(int dir, const fs::path& shown) { return folderFlushes().sync(dir, shown); }

fs::path parentOf(const fs::path& p) { return p.has_parent_path() ? p.parent_path() : fs::path("."); }

// FUSE_SUPER_MAGIC of <linux/magic.h>, the f_type of every FUSE mount (fuse and fuseblk).
constexpr long kFuseSuperMagic = 0x65735546;

Result<bool> fdOnFuse(int fd, const fs::path& shown) {
  struct statfs sfs {};
  if (::fstatfs(fd, &sfs) != 0) return fail(pathError("fstatfs", shown, errno));
  return static_cast<long>(sfs.f_type) == kFuseSuperMagic;
}

class PosixTargetFile;

class PosixSourceFile final : public SourceFile {
 public:
  PosixSourceFile(fs::path path, Placed placed, Fd fd, const struct stat& st)
      : SourceFile(std::move(path), factsFromStat(st)), placed_(std::move(placed)), fd_(std::move(fd)), st_(st) {}

  Result<size_t> read(uint8_t* buf, size_t size) override {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::read(fd_.get(), buf + done, size - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(pathError("read", path(), errno));
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  Result<bool> onFuse() override { return fdOnFuse(fd_.get(), path()); }

  IdentityCopy copyIdentityTo(TargetFile& target, AccessCarry access) override;

  Status remove() override {
    // The name may have been renamed away and something else put in its place meanwhile;
    // only the file whose content was read may go. Linux has no "unlink if it is still this
    // file": whoever could swap the name between the check and the unlink can write the
    // folder, so all they can lose is a name of their own (the unlink follows no link).
    struct stat st {};
    if (::fstatat(placed_.dir.get(), placed_.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(pathError("lstat", path(), errno));
    if (st.st_dev != st_.st_dev || st.st_ino != st_.st_ino)
      return fail(Error(format("unlink %s: the path no longer names the file that was read", path().native())));
    if (::unlinkat(placed_.dir.get(), placed_.name.c_str(), 0) != 0) return fail(pathError("unlink", path(), errno));
    // The file is gone: a failure reported now would make the caller undo work whose
    // source no longer exists, so the folder sync is only attempted. The descriptor stays
    // until the object goes: its close is where the system frees the file's blocks and
    // pages, which a large file makes slow, and the caller need not wait for that.
    (void)syncFolder(placed_.dir.get(), parentOf(path()));
    return ok();
  }

 private:
  Placed placed_;
  Fd fd_;
  struct stat st_;
};

class PosixTargetFile final : public TargetFile {
 public:
  PosixTargetFile(fs::path path, Placed placed, Fd fd)
      : TargetFile(std::move(path)), placed_(std::move(placed)), fd_(std::move(fd)) {}
  ~PosixTargetFile() override {
    if (committed_) return;
    fd_.reset();
    ::unlinkat(placed_.dir.get(), placed_.name.c_str(), 0);
  }

  Status write(const uint8_t* data, size_t size) override {
    while (size > 0) {
      const ssize_t n = ::write(fd_.get(), data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(pathError("write", path(), errno));
      }
      data += n;
      size -= static_cast<size_t>(n);
      written_ += static_cast<uint64_t>(n);
    }
    startWriteback();
    return ok();
  }

  Result<bool> folderOnFuse() override { return fdOnFuse(placed_.dir.get(), parentOf(path())); }

  Status commit() override { return finish(nullptr); }

  Status commitAs(const fs::path& name) override { return finish(&name); }

  int fd() const { return fd_.get(); }

 private:
  Status finish(const fs::path* rename) {
    if (fd_.get() < 0) return fail(pathError("sync", path(), EBADF));
    if (::fsync(fd_.get()) != 0) return fail(pathError("sync", path(), errno));
    if (rename) {
      const std::string to = rename->native();
      const fs::path shown = parentOf(path()) / to;
      if (to.empty() || to == "." || to == ".." || to.find('/') != std::string::npos)
        return fail(Error(format("rename %s: not a file name", shown.native())));
      if (::renameat2(placed_.dir.get(), placed_.name.c_str(), placed_.dir.get(), to.c_str(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        const ErrorKind kind =
            err == EEXIST ? ErrorKind::kAlreadyExists : (err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther);
        return fail(Error(
            format("renameat2 %s to %s: %s", path().native(), shown.native(), posix::errnoText(err)), kind));
      }
      placed_.name = to;
    }
    // After close() fails the descriptor is gone all the same: never retried.
    if (::close(fd_.release()) != 0) return fail(pathError("close", path(), errno));
    if (auto s = syncFolder(placed_.dir.get(), parentOf(path())); !s) return s;
    committed_ = true;
    return ok();
  }

  // Every file made here is flushed when it is committed: its pages start on their way to
  // the disk as they are written, so that the disk works while the content is still being
  // made and the flush at the end waits for little more than the last of them. Only a
  // hint: an error of the write-back shows in the flush.
  void startWriteback() {
    if (written_ - writebackFrom_ < kWritebackStep) return;
    (void)::sync_file_range(fd_.get(), static_cast<off64_t>(writebackFrom_),
                            static_cast<off64_t>(written_ - writebackFrom_), SYNC_FILE_RANGE_WRITE);
    writebackFrom_ = written_;
  }

  static constexpr uint64_t kWritebackStep = uint64_t{4} << 20;

  Placed placed_;
  Fd fd_;
  bool committed_ = false;
  uint64_t written_ = 0;        // bytes written so far
  uint64_t writebackFrom_ = 0;  // where the bytes not yet sent to the disk begin
};

// The names of the file's extended attributes.
Result<std::vector<std::string>> xattrNames(int fd, const fs::path& shown) {
  std::string names;
  for (;;) {
    const ssize_t n = ::flistxattr(fd, nullptr, 0);
    if (n < 0) {
      if (errno == ENOTSUP) return std::vector<std::string>{};
      return fail(pathError("listxattr", shown, errno));
    }
    names.resize(static_cast<size_t>(n));
    const ssize_t got = n == 0 ? 0 : ::flistxattr(fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<size_t>(got));
      break;
    }
    if (errno != ERANGE) return fail(pathError("listxattr", shown, errno));
  }
  std::vector<std::string> out;
  for (size_t at = 0; at < names.size();) {
    std::string name(names.c_str() + at);
    at += name.size() + 1;
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

// Gives `to` exactly the extended attributes of `from`: those `to` got from its folder (a
// default access list) and `from` lacks are removed; `skip` names one that is never
// copied. The first failure is returned.
Status copyXattrs(int from, const fs::path& fromShown, int to, const fs::path& toShown, std::string_view skip) {
  auto wanted = xattrNames(from, fromShown);
  if (!wanted) return fail(wanted.error());
  Status first;
  auto note = [&first](Status s) {
    if (!s && first) first = std::move(s);
  };
  if (auto present = xattrNames(to, toShown); !present) {
    note(fail(present.error()));
  } else {
    for (const auto& name : *present)
      if (std::find(wanted->begin(), wanted->end(), name) == wanted->end() &&
          ::fremovexattr(to, name.c_str()) != 0 && errno != ENODATA)
        note(fail(pathError("removexattr " + name, toShown, errno)));
  }
  for (const auto& name : *wanted) {
    if (name == skip) continue;
    std::string value;
    ssize_t n = -1;
    for (int attempt = 0; attempt < 4; ++attempt) {
      n = ::fgetxattr(from, name.c_str(), nullptr, 0);
      if (n < 0) break;
      value.resize(static_cast<size_t>(n));
      n = n == 0 ? 0 : ::fgetxattr(from, name.c_str(), value.data(), value.size());
      if (n >= 0 || errno != ERANGE) break;
    }
    if (n < 0)
      note(fail(pathError("getxattr " + name, fromShown, errno)));
    else if (::fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(n), 0) != 0)
      note(fail(pathError("setxattr " + name, toShown, errno)));
  }
  return first;
}

// Both ways alike: the quarantine folder is root's alone, and Linux checks every folder on
// a path, so the quarantined copy may carry its owner and mode as they are.
SourceFile::IdentityCopy PosixSourceFile::copyIdentityTo(TargetFile& target, AccessCarry) {
  const int to = static_cast<PosixTargetFile&>(target).fd();
  const fs::path& shown = target.path();
  Status first;
  auto note = [&first](Status s) {
    if (!s && first) first = std::move(s);
  };
  // The owner first: a change of owner clears the set-user-ID and set-group-ID bits. When
  // it cannot be given, the copy stays this process's: then it gets neither those bits nor
  // file capabilities, or a user's program would become the system's.
  unsigned mode = st_.st_mode & 07777;
  std::string_view notCopied;
  if (::fchown(to, st_.st_uid, st_.st_gid) != 0) {
    note(fail(pathError("chown", shown, errno)));
    mode &= ~unsigned{S_ISUID | S_ISGID};
    notCopied = "security.capability";
  }
  // Before the mode, which sets the access list's mask when there is one.
  note(copyXattrs(fd_.get(), path(), to, shown, notCopied));
  if (::fchmod(to, mode) != 0) note(fail(pathError("chmod", shown, errno)));
  // The times last, once nothing more is written.
  const struct timespec times[2] = {st_.st_atim, st_.st_mtim};
  if (::futimens(to, times) != 0) note(fail(pathError("utimens", shown, errno)));
  return {ok(), first};
}

}  // namespace

Result<std::unique_ptr<SourceFile>> SourceFile::open(const fs::path& path) {
  auto placed = place(path);
  if (!placed) return fail(placed.error());
  // O_NONBLOCK: opening a FIFO must not hang; it is refused below like any non-file.
  Fd fd(::openat(placed->dir.get(), placed->name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ELOOP) return fail(Error(format("open %s: a symbolic link, not a regular file", path.native())));
    return fail(pathError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(pathError("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error(format("open %s: not a regular file", path.native())));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(pathError("fcntl", path, errno));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::unique_ptr<SourceFile>(new PosixSourceFile(path, std::move(*placed), std::move(fd), st));
}

Result<std::unique_ptr<TargetFile>> TargetFile::create(const fs::path& path, unsigned perms) {
  auto placed = place(path);
  if (!placed) return fail(placed.error());
  Fd fd(::openat(placed->dir.get(), placed->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, perms));
  if (fd.get() < 0) return fail(pathError("open", path, errno));
  return std::unique_ptr<TargetFile>(new PosixTargetFile(path, std::move(*placed), std::move(fd)));
}

Status removeExistingFile(const fs::path& path) {
  auto placed = place(path);
  if (!placed) return fail(placed.error());
  if (::unlinkat(placed->dir.get(), placed->name.c_str(), 0) != 0) return fail(pathError("unlink", path, errno));
  return syncFolder(placed->dir.get(), parentOf(path));
}

}  // namespace corvel
