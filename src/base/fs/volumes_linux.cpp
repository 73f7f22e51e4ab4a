#include <sys/stat.h>

#include <algorithm>

#include "base/fs/file.h"
#include "base/fs/volumes.h"

namespace corvel {

namespace {

bool isFuse(std::string_view fsType) { return fsType == "fuse" || fsType.starts_with("fuse."); }

bool isBlockDevice(const std::string& source) {
  struct stat st{};
  return !source.empty() && source[0] == '/' && ::stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

bool isDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::vector<std::string>> listVolumeRoots() {
  auto text = readFile("/proc/self/mountinfo");
  if (!text) return fail(text.error());
  std::vector<std::string> roots{"/"};
  for (auto& m : parseMountInfo(*text)) {
    if (m.mountPoint == "/" || isFuse(m.fsType) || !isBlockDevice(m.source) || !isDirectory(m.mountPoint)) continue;
    roots.push_back(std::move(m.mountPoint));
  }
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return roots;
}

}  // namespace corvel
