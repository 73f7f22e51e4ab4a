// The identity of a file from its stat record (see file_identity.h). Linux build only.
#pragma once

#include <sys/stat.h>

#include "base/fs/file_identity.h"

namespace corvel {

inline int64_t nanosSinceEpoch(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<int64_t>(t.tv_nsec);
}

inline FileFacts factsFromStat(const struct stat& st) {
  FileFacts f;
  f.identity.volume = static_cast<uint64_t>(st.st_dev);
  f.identity.file = static_cast<uint64_t>(st.st_ino);
  f.identity.size = static_cast<uint64_t>(st.st_size);
  f.identity.modified = nanosSinceEpoch(st.st_mtim);
  f.identity.changed = nanosSinceEpoch(st.st_ctim);
  f.links = static_cast<uint64_t>(st.st_nlink);
  return f;
}

}  // namespace corvel
