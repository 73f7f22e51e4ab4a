/*
 * Linux implementation of the file.h operations on raw descriptors, each opened with O_CLOEXEC and
 * owned by an Fd in the file types. Reads and writes retry after EINTR, and an errno becomes a
 * path error naming the operation. writeAll and readAll loop until every byte is written or end of
 * file is reached. writeFileAtomic creates a unique temporary through ExclusiveFile, lets the
 * caller fill it, then syncs, closes and renames it and syncs the directory. HeldFile and
 * ExclusiveFile refuse a link at the final name through O_NOFOLLOW.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/fs/file.h"
#include "base/format.h"
#include "base/posix/util.h"

namespace corvel {

namespace {

using posix::Fd;
using posix::pathError;

// A short write leaves the rest in data, so the next call goes on from there. Example: 10 bytes
// with a first write of 6 leave 4 for the next call.
Status writeAll(int fd, std::string_view data, const fs::path& p) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", p, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

class PosixAppendFile final : public AppendFile {
 public:
  PosixAppendFile(int fd, fs::path path, uint64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  Status write(std::string_view data) override {
    // One write call per record, so a line is never split between two writers.
    ssize_t n;
    // Retries only on EINTR; any other failure returns before size_ changes.
    do {
      n = ::write(fd_.get(), data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(pathError("write", path_, errno));
    // size_ starts at the file's size at open and grows by the bytes this writer's first call
    // wrote.
    size_ += static_cast<uint64_t>(n);
    // The rest after a short first write is written by writeAll's loop.
    if (static_cast<size_t>(n) != data.size()) return writeAll(fd_.get(), data.substr(static_cast<size_t>(n)), path_);
    return ok();
  }
  uint64_t size() const override { return size_; }

 private:
  Fd fd_;
  fs::path path_;
  uint64_t size_;
};

class PosixInputFile final : public InputFile {
 public:
  PosixInputFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  Result<size_t> read(char* buf, size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf, size);
      // 0 is passed on as the end of the file.
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fail(pathError("read", path_, errno));
    }
  }

 private:
  Fd fd_;
  fs::path path_;
};

}  // namespace

// The native path is already a byte string and is returned unchanged, with no UTF-8 check.
std::string pathToUtf8(const fs::path& p) { return p.native(); }
fs::path pathFromUtf8(std::string_view s) { return fs::path(std::string(s)); }

namespace {

Result<std::string> readAll(int fd, const fs::path& path) {
  std::string out;
  // Reads until read returns 0 and never uses a size from stat, so a file whose reported size is
  // 0, as many /proc texts have, is still read whole.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> readFile(const fs::path& path) {
  // No O_NOFOLLOW, so a link at the name is followed.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("open", path, errno));
  return readAll(fd.get(), path);
}

struct HeldFile::Handle {
  Fd fd;
};

HeldFile::HeldFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HeldFile::HeldFile(HeldFile&&) noexcept = default;
HeldFile& HeldFile::operator=(HeldFile&&) noexcept = default;
HeldFile::~HeldFile() = default;

Result<HeldFile> HeldFile::open(const fs::path& path, std::string_view expected) {
  auto h = std::make_unique<Handle>();
  // O_NOFOLLOW fails the open when the last component is a link. O_NONBLOCK keeps the open from
  // waiting when a FIFO sits at the name.
  h->fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (h->fd.get() < 0) return fail(pathError("open", path, errno));
  struct stat st {};
  // A failed fstat or anything but a regular file is reported as changed, not as an open error.
  if (::fstat(h->fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(format("%s changed before it was held", pathToUtf8(path)));
  auto content = readAll(h->fd.get(), path);
  if (!content) return fail(content.error());
  // On success the descriptor stays open inside the HeldFile; on any failure h's Fd closes it.
  if (*content != expected) return fail(format("%s changed before it was held", pathToUtf8(path)));
  return HeldFile(std::move(h));
}

struct ExclusiveFile::Handle {
  Fd fd;
};

ExclusiveFile::ExclusiveFile(fs::path path, std::unique_ptr<Handle> handle)
    : path_(std::move(path)), handle_(std::move(handle)) {}
ExclusiveFile::ExclusiveFile(ExclusiveFile&&) noexcept = default;
ExclusiveFile& ExclusiveFile::operator=(ExclusiveFile&&) noexcept = default;
ExclusiveFile::~ExclusiveFile() = default;

// shareRead is ignored because Linux has no share modes; the umask still trims perms.
Result<ExclusiveFile> ExclusiveFile::create(const fs::path& path, unsigned perms, bool) {
  auto h = std::make_unique<Handle>();
  h->fd = Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, perms));
  if (h->fd.get() < 0) return fail(pathError("open", path, errno));
  return ExclusiveFile(path, std::move(h));
}

// False for a moved-from file, which has no handle.
bool ExclusiveFile::isOpen() const { return handle_ && handle_->fd.get() >= 0; }

Status ExclusiveFile::write(std::string_view data) {
  if (!isOpen()) return fail(pathError("write", path_, EBADF));
  return writeAll(handle_->fd.get(), data, path_);
}

Status ExclusiveFile::sync() {
  if (!isOpen()) return fail(pathError("sync", path_, EBADF));
  if (::fsync(handle_->fd.get()) != 0) return fail(pathError("sync", path_, errno));
  return ok();
}

Status ExclusiveFile::close() {
  // Closing twice is a no-op, which lets cleanup call close() after a close that already
  // succeeded.
  if (!isOpen()) return ok();
  // After close() fails the descriptor is gone all the same (Linux): never retried.
  if (::close(handle_->fd.release()) != 0) return fail(pathError("close", path_, errno));
  return ok();
}

Status writeFileAtomic(const fs::path& path, const std::function<Status(ExclusiveFile&)>& fill, unsigned perms) {
  static std::atomic<uint64_t> counter{0};
  // An empty parent means a bare name, so the current directory is the one synced.
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::optional<ExclusiveFile> file;
  // Names take the form path + .tmp-<pid>-<counter>-<clock>: the pid keeps processes apart and the
  // atomic counter keeps threads apart. The loop ends once a file exists; any error other than
  // kAlreadyExists, or the 100th failure, returns, so file is set after the loop.
  for (int attempt = 0; attempt < 100 && !file; ++attempt) {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    fs::path tmp = path;
    tmp += format(".tmp-%d-%d-%d", static_cast<long long>(::getpid()), counter++, static_cast<long long>(stamp));
    auto created = ExclusiveFile::create(tmp, perms);
    if (created)
      file.emplace(std::move(*created));
    else if (created.error().kind() != ErrorKind::kAlreadyExists || attempt == 99)
      return fail(created.error());
  }
  const fs::path tmp = file->path();
  // Closes before unlinking and ignores the unlink result, so the caller sees the first error.
  auto cleanup = [&](Error e) {
    (void)file->close();
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (auto s = fill(*file); !s) return cleanup(s.error());
  // The content reaches disk before the name points to it, so a crash after the rename cannot
  // leave the target with missing data.
  if (auto s = file->sync(); !s) return cleanup(s.error());
  if (auto s = file->close(); !s) return cleanup(s.error());
  // rename swaps the target in one step: a reader opens either the old file or the new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return cleanup(pathError("rename", path, errno));
  // Make the rename itself durable.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure to open or sync the directory is ignored, since the file is already in place.
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return ok();
}

Status writeFileAtomic(const fs::path& path, std::string_view data, unsigned perms) {
  return writeFileAtomic(path, [data](ExclusiveFile& f) { return f.write(data); }, perms);
}

Status createDirectories(const fs::path& path, unsigned perms) {
  std::error_code ec;
  // An existing directory returns at once. Otherwise each prefix is made in turn: /a/b/c tries /a,
  // then /a/b, then /a/b/c.
  if (fs::is_directory(path, ec)) return ok();
  fs::path cur;
  for (const auto& part : path) {
    cur /= part;
    if (cur == cur.root_path()) continue;
    if (::mkdir(cur.c_str(), perms) != 0) {
      // An existing component counts only if stat, which follows links, shows a directory; a file
      // there fails.
      if (errno == EEXIST) {
        struct stat st{};
        if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return fail(Error(format("mkdir %s: not a directory", cur.native())));
      }
      return fail(pathError("mkdir", cur, errno));
    }
  }
  return ok();
}

bool pathExists(const fs::path& path) {
  struct stat st{};
  // lstat does not follow links, so a dangling link still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

Status renameReplace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(pathError("rename", from, errno));
  return ok();
}

Status removeFile(const fs::path& path) {
  // A missing file is success.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", path, errno));
  return ok();
}

Result<std::unique_ptr<AppendFile>> AppendFile::open(const fs::path& path, unsigned perms) {
  // Opens or creates with no O_NOFOLLOW; perms apply only when the file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, perms);
  if (fd < 0) return fail(pathError("open", path, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(pathError("stat", path, e));
  }
  // The size from fstat makes size() include content already in the file.
  return std::unique_ptr<AppendFile>(new PosixAppendFile(fd, path, static_cast<uint64_t>(st.st_size)));
}

Result<std::unique_ptr<InputFile>> InputFile::open(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  return std::unique_ptr<InputFile>(new PosixInputFile(fd, path));
}

Result<uint64_t> fileSize(const fs::path& path) {
  struct stat st{};
  // stat follows a link to its target.
  if (::stat(path.c_str(), &st) != 0) return fail(pathError("stat", path, errno));
  return static_cast<uint64_t>(st.st_size);
}

Result<unsigned> filePermissions(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(pathError("stat", path, errno));
  // 07777 keeps the permission bits and setuid, setgid and sticky, and drops the file type.
  return static_cast<unsigned>(st.st_mode & 07777);
}

}  // namespace corvel
