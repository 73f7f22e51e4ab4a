// Small POSIX helpers shared by the Linux implementations: an owned file descriptor, the
// system's error texts and the error of a failed call on a path.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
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
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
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

// The system's text for an errno value (thread-safe, unlike strerror).
inline std::string errnoText(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in `buf`.
  return strerror_r(code, buf, sizeof buf);
}

// "<api>: <system message>".
inline Error osError(std::string_view api, int code) { return Error(format("%s: %s", api, errnoText(code))); }

// "<op> <path>: <system message>"; ENOENT and ENOTDIR are of kind kNotFound, EEXIST of kind
// kAlreadyExists.
inline Error pathError(std::string_view op, const std::filesystem::path& p, int err) {
  ErrorKind kind = ErrorKind::kOther;
  if (err == ENOENT || err == ENOTDIR) kind = ErrorKind::kNotFound;
  if (err == EEXIST) kind = ErrorKind::kAlreadyExists;
  return Error(format("%s %s: %s", op, p.native(), errnoText(err)), kind);
}

}  // namespace corvel::posix
