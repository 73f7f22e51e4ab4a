// Small POSIX helpers shared by the Linux implementations: an owned file descriptor and the
// error of a failed call on a path.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "base/format.h"
#include "base/result.h"

namespace corvel::posix {

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// "<op> <path>: <system message>"; ENOENT and ENOTDIR are of kind kNotFound, EEXIST of kind
// kAlreadyExists.
inline Error pathError(std::string_view op, const std::filesystem::path& p, int err) {
  ErrorKind kind = ErrorKind::kOther;
  if (err == ENOENT || err == ENOTDIR) kind = ErrorKind::kNotFound;
  if (err == EEXIST) kind = ErrorKind::kAlreadyExists;
  return Error(format("%s %s: %s", op, p.native(), std::strerror(err)), kind);
}

}  // namespace corvel::posix
