/*
 * Checks and creates the configuration file on Linux. inspectConfig uses lstat, so a symbolic link
 * at the path is reported as not a regular file rather than followed. createConfig makes the
 * folders, checks the folder's owner with stat, and then writes through an exclusive 0600 file,
 * which it removes when any step fails.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/file.h"
#include "base/format.h"
#include "base/posix/util.h"
#include "installer/config_file.h"

namespace corvel::installer {

namespace {

// An owner passes when it is root (uid 0) or the effective user of this process.
bool trustedOwner(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

std::string ownerText(const struct stat& st) { return format("uid %d", static_cast<int64_t>(st.st_uid)); }

}  // namespace

Result<ConfigState> inspectConfig(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ConfigState::kMissing;
    return fail(posix::pathError("lstat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return fail(format("configuration %s is not a regular file", pathToUtf8(path)));
  if (!trustedOwner(st))
    return fail(format("configuration %s is owned by %s, not by the system", pathToUtf8(path), ownerText(st)));
  return ConfigState::kPresent;
}

Status createConfig(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto s = createDirectories(dir, 0755); !s) return s;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return fail(posix::pathError("stat", dir, errno));
    if (!trustedOwner(st))
      return fail(format("folder %s is owned by %s, not by the system", pathToUtf8(dir), ownerText(st)));
  }
  auto file = ExclusiveFile::create(path, 0600);
  if (!file) return fail(file.error());
  Status s = file->write(text);
  // Each step runs only when the one before it succeeded, and s keeps the first failure.
  if (s) s = file->sync();
  if (s) s = file->close();
  if (!s) {
    (void)file->close();
    (void)removeFile(path);
  }
  return s;
}

}  // namespace corvel::installer
