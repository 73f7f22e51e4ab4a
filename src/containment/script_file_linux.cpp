/*
 * Backs ScriptFile on POSIX. create opens a new, randomly named file with O_CREAT|O_EXCL and mode
 * 0600 and hands the descriptor to a PosixScriptFile. Its write loops until every byte is out, and
 * close gives the descriptor up once. The destructor closes the descriptor only when close() was
 * never called.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/file.h"
#include "base/format.h"
#include "containment/script_file.h"

namespace corvel::containment {

namespace {

// ENOENT and EEXIST get their own kinds so callers can tell a clash from a missing directory. The
// text comes from the GNU strerror_r, which returns a pointer.
Error osError(std::string_view op, const std::filesystem::path& p, int code) {
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);
  return Error(format("%s %s: %s", op, pathToUtf8(p), text), code == ENOENT   ? ErrorKind::kNotFound
                                                             : code == EEXIST ? ErrorKind::kAlreadyExists
                                                                              : ErrorKind::kOther);
}

class PosixScriptFile final : public ScriptFile {
 public:
  PosixScriptFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~PosixScriptFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::filesystem::path& path() const override { return path_; }

  Status write(std::string_view data) override {
    if (fd_ < 0) return fail(osError("write", path_, EBADF));
    while (!data.empty()) {
      // write may take only part of the data. The loop moves past what was written and retries
      // after EINTR.
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(osError("write", path_, errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return ok();
  }

  Status close() override {
    if (fd_ < 0) return ok();
    const int fd = fd_;
    // fd_ is cleared first, so neither a second close() nor the destructor closes this number
    // again.
    fd_ = -1;
    // After close() fails the descriptor is gone all the same (Linux): never retried.
    if (::close(fd) != 0) return fail(osError("close", path_, errno));
    return ok();
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

}  // namespace

Result<std::unique_ptr<ScriptFile>> ScriptFile::create(const std::filesystem::path& dir, std::string_view prefix,
                                                       std::string_view suffix) {
  try {
    std::filesystem::path p;
    for (int attempt = 0; attempt < 10000; ++attempt) {
      p = dir / (std::string(prefix) + randomNameNumber() + std::string(suffix));
      // O_EXCL never opens an existing file, O_NOFOLLOW refuses a symlink as the last component,
      // and O_CLOEXEC keeps the descriptor from child processes.
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) return std::unique_ptr<ScriptFile>(new PosixScriptFile(fd, p));
      // Only EEXIST tries a new name. After 10000 clashes, the last path is reported as already
      // existing.
      if (errno != EEXIST) return fail(osError("open", p, errno));
    }
    return fail(osError("open", p, EEXIST));
  } catch (const std::exception& e) {
    return fail(Error(format("open %s: %s", pathToUtf8(dir), e.what())));
  }
}

}  // namespace corvel::containment
