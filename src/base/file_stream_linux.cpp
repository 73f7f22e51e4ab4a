/*
 * Implements the quarantine file operations on Linux with POSIX calls. A SourceFile is opened
 * without following links, checked to be a regular file, and remembers its device and inode, so
 * remove() unlinks only that same file. A TargetFile wraps an ExclusiveFile and is unlinked on
 * destruction unless commit has synced the content, closed the file and synced its directory. Each
 * change to a directory's entries is followed by an fsync of that directory through syncDirectory.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/format.h"
#include "base/posix_util.h"
#include "base/file_stream.h"

namespace corvel {

namespace fs = std::filesystem;

namespace {

using posix::Fd;
using posix::pathError;

// A bare name such as "a.doc" has no parent path, so its directory is the current one, ".".
fs::path parentOf(const fs::path& p) { return p.has_parent_path() ? p.parent_path() : fs::path("."); }

// Makes a change of the directory's entries (a new, renamed or removed name) durable.
Status syncDirectory(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return fail(pathError("fsync", dir, errno));
  return ok();
}

class PosixSourceFile final : public SourceFile {
 public:
  PosixSourceFile(fs::path path, int fd, dev_t dev, ino_t ino) : SourceFile(std::move(path)), fd_(fd), dev_(dev), ino_(ino) {}

  // Loops until the buffer is full or the end is reached, retrying interrupted reads, so a short
  // count means the end. A 10-byte file read 8 bytes at a time gives 8, 2, then 0.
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

  Status remove() override {
    // The path may have been renamed away and something else put in its place meanwhile;
    // only the file whose content was read may go.
    struct stat st{};
    // lstat rather than stat, so a link now sitting at the path is compared as itself, not as its
    // target.
    if (::lstat(path().c_str(), &st) != 0) return fail(pathError("lstat", path(), errno));
    if (st.st_dev != dev_ || st.st_ino != ino_)
      return fail(Error(format("unlink %s: the path no longer names the file that was read", path().native())));
    if (::unlink(path().c_str()) != 0) return fail(pathError("unlink", path(), errno));
    fd_.reset();
    // The file is gone: a failure reported now would make the caller undo work whose
    // source no longer exists, so the directory sync is only attempted.
    (void)syncDirectory(parentOf(path()));
    return ok();
  }

 private:
  Fd fd_;
  dev_t dev_;
  ino_t ino_;
};

class PosixTargetFile final : public TargetFile {
 public:
  explicit PosixTargetFile(ExclusiveFile file) : TargetFile(file.path()), file_(std::move(file)) {}
  // Unlinks the file unless commit finished all three steps; the result of close is ignored
  // because a destructor cannot report it.
  ~PosixTargetFile() override {
    if (committed_) return;
    (void)file_.close();
    ::unlink(path().c_str());
  }

  Status write(const uint8_t* data, size_t size) override {
    return file_.write(std::string_view(reinterpret_cast<const char*>(data), size));
  }

  Status commit() override {
    // Content is synced before the close and the directory after it, so once committed_ is set
    // both the data and the new name are on disk.
    if (auto s = file_.sync(); !s) return s;
    if (auto s = file_.close(); !s) return s;
    if (auto s = syncDirectory(parentOf(path())); !s) return s;
    committed_ = true;
    return ok();
  }

 private:
  ExclusiveFile file_;
  bool committed_ = false;
};

}  // namespace

Result<std::unique_ptr<SourceFile>> SourceFile::open(const fs::path& path) {
  // O_NONBLOCK: opening a FIFO must not hang; it is refused below like any non-file.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ELOOP) return fail(Error(format("open %s: a symbolic link, not a regular file", path.native())));
    return fail(pathError("open", path, errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(pathError("fstat", path, errno));
  // Checked on the opened descriptor, so the file tested is the file that will be read even if the
  // path changes in the meantime.
  if (!S_ISREG(st.st_mode)) return fail(Error(format("open %s: not a regular file", path.native())));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Clears O_NONBLOCK again so that later reads block as usual.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(pathError("fcntl", path, errno));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::unique_ptr<SourceFile>(new PosixSourceFile(path, fd.release(), st.st_dev, st.st_ino));
}

Result<std::unique_ptr<TargetFile>> TargetFile::create(const fs::path& path, unsigned perms) {
  auto file = ExclusiveFile::create(path, perms);
  if (!file) return fail(file.error());
  return std::unique_ptr<TargetFile>(new PosixTargetFile(std::move(*file)));
}

Status renameNoReplace(const fs::path& from, const fs::path& to) {
  // RENAME_NOREPLACE makes the existence check and the rename one step. A rename across
  // filesystems fails with EXDEV, which is reported as kOther.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    ErrorKind kind = err == EEXIST ? ErrorKind::kAlreadyExists : (err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther);
    return fail(Error(format("renameat2 %s to %s: %s", from.native(), to.native(), posix::errnoText(err)), kind));
  }
  // When the two directories differ, both are synced, the target's first.
  if (auto s = syncDirectory(parentOf(to)); !s) return s;
  if (parentOf(from) != parentOf(to)) return syncDirectory(parentOf(from));
  return ok();
}

Status removeExistingFile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(pathError("unlink", path, errno));
  return syncDirectory(parentOf(path));
}

}  // namespace corvel
