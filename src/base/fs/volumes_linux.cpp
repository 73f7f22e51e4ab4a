/*
 * Lists the Linux scan roots: reads /proc/self/mountinfo, lets mountRoots choose the mount points,
 * and keeps those that stat reports as directories.
 */
#include <sys/stat.h>

#include "base/fs/file.h"
#include "base/fs/volumes.h"

namespace corvel {

namespace {

bool isDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::vector<std::string>> listVolumeRoots() {
  auto text = readFile("/proc/self/mountinfo");
  if (!text) return fail(text.error());
  std::vector<std::string> roots;
  for (auto& point : mountRoots(parseMountInfo(*text)))
    if (point == "/" || isDirectory(point)) roots.push_back(std::move(point));
  return roots;
}

}  // namespace corvel
