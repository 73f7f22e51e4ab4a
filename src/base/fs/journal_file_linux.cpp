/*
 * The Linux journal: open creates or opens the file without following a link, checks it is a
 * regular file and starts the tracked length at its stat size. Every append writes at that tracked
 * length with pwrite, so the file position is never used. Truncate shrinks both the file and the
 * tracked length, then syncs.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/journal_file.h"
#include "base/posix/util.h"

namespace corvel {

namespace {

using posix::Fd;
using posix::pathError;

class PosixJournalFile final : public JournalFile {
 public:
  PosixJournalFile(int fd, std::filesystem::path path, uint64_t size)
      : fd_(fd), path_(std::move(path)), size_(size) {}

  Status append(std::string_view data) override {
    while (!data.empty()) {
      // A short write leaves the rest for the next pass. For example, 100 bytes with n = 60 moves
      // size_ by 60, and the last 40 go at the new end.
      const ssize_t n = ::pwrite(fd_.get(), data.data(), data.size(), static_cast<off_t>(size_));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(pathError("write", path_, errno));
      }
      size_ += static_cast<uint64_t>(n);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return ok();
  }

  Status sync() override {
    if (::fdatasync(fd_.get()) != 0) return fail(pathError("sync", path_, errno));
    return ok();
  }

  Status truncate(uint64_t size) override {
    // Clamped so truncate never grows the file: asking 500 of a 300-byte log cuts it to 300.
    if (size > size_) size = size_;
    if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) return fail(pathError("truncate", path_, errno));
    size_ = size;
    if (::fdatasync(fd_.get()) != 0) return fail(pathError("truncate", path_, errno));
    return ok();
  }

  uint64_t size() const override { return size_; }

 private:
  Fd fd_;
  std::filesystem::path path_;
  uint64_t size_;
};

}  // namespace

Result<std::unique_ptr<JournalFile>> JournalFile::open(const std::filesystem::path& path, unsigned perms) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, perms);
  if (fd < 0) return fail(pathError("open", path, errno));
  Fd owned(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(pathError("stat", path, errno));
  // A directory, device or FIFO at the name is refused with EINVAL; owned closes the descriptor on
  // that return.
  if (!S_ISREG(st.st_mode)) return fail(pathError("open", path, EINVAL));
  return std::unique_ptr<JournalFile>(new PosixJournalFile(owned.release(), path, static_cast<uint64_t>(st.st_size)));
}

}  // namespace corvel
