/*
 * Appends a file name to a folder path as text, so no name can replace the folder.
 */
#include "base/fs/guarded_file.h"

namespace corvel {

std::filesystem::path joinName(const std::filesystem::path& dir, const std::filesystem::path& name) {
  std::filesystem::path p = dir;
  const auto& native = p.native();
  // An empty dir gives the bare name.
  if (!native.empty() && native.back() != std::filesystem::path::preferred_separator && native.back() != '/')
    p += std::filesystem::path::preferred_separator;
  p += name.native();
  return p;
}

}  // namespace corvel
