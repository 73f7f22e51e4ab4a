/*
 * Linux side of ClosableFile. openNative opens without following a final symlink, checks the type
 * on the descriptor it got, then hands that descriptor to adopt. readOnce and readOnceAt are the
 * single calls that readLoop brackets with the gate. cancelRead does nothing, so a close waits for
 * the read in flight to end.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/closable_file.h"
#include "base/fs/file_identity_linux.h"
#include "base/posix/util.h"

namespace corvel {

Status ClosableFile::openNative(const std::filesystem::path::string_type& nativePath, std::string_view pathText) {
  // O_NONBLOCK keeps the open itself from hanging on a FIFO or device, which the regular-file
  // check below then rejects.
  const int fd = ::open(nativePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(posix::pathError("open", std::string(pathText), errno));
  posix::Fd owned(fd);
  struct stat st{};
  // fstat on the open descriptor checks the very file that will be read, not whatever the path
  // names afterwards.
  if (::fstat(fd, &st) != 0) return fail(posix::pathError("fstat", std::string(pathText), errno));
  if (!S_ISREG(st.st_mode)) return fail(format("open %s: not a regular file", pathText));
  adopt(owned.release(), factsFromStat(st), pathText);
  return ok();
}

long long ClosableFile::readOnce(uint8_t* buf, size_t size, Error& err) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buf, size);
    if (n >= 0) return n;
    // A read interrupted by a signal is retried instead of being reported as an error.
    if (errno == EINTR) continue;
    err = posix::pathError("read", std::string(path_), errno);
    return -1;
  }
}

long long ClosableFile::readOnceAt(uint64_t offset, uint8_t* buf, size_t size, Error& err) {
  for (;;) {
    const ssize_t n = ::pread(static_cast<int>(handle_), buf, size, static_cast<off_t>(offset));
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    err = posix::pathError("pread", std::string(path_), errno);
    return -1;
  }
}

Error ClosableFile::closedError() const { return posix::pathError("read", std::string(path_), EBADF); }

void ClosableFile::cancelRead() {}

// Only the caller the gate names as last user gets here, so the descriptor is closed once. Setting
// it to -1 marks it gone.
void ClosableFile::release() {
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace corvel
