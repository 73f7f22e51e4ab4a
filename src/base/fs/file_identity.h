// What tells one file from every other and shows whether it changed: the volume and file
// number, the size, the modification time and the change time of an open file. Two
// observations of the same unchanged file are equal; a file put in another's place, grown
// or shrunk, written, renamed, linked, or given other permissions differs in at least one
// field (the change time moves with every change of content or metadata).
//
// Linux: st_dev, st_ino, st_size, st_mtim and st_ctim (nanoseconds since 1970) from fstat
// (file_identity_linux.h). Windows: the volume serial number and the 64-bit file index of
// GetFileInformationByHandle, its size, and LastWriteTime and ChangeTime of
// FileBasicInfo, in 100-nanosecond steps (file_identity_windows.h). The values are
// compared, never interpreted across platforms.
#pragma once

#include <cstdint>

namespace corvel {

struct FileIdentity {
  uint64_t volume = 0;   // device / volume serial number
  uint64_t file = 0;     // inode / file index
  uint64_t size = 0;     // bytes
  int64_t modified = 0;  // last write of the content
  int64_t changed = 0;   // last change of content or metadata

  bool operator==(const FileIdentity&) const = default;
};

// An identity and the file's number of names (hard links), as seen on one open handle.
struct FileFacts {
  FileIdentity identity;
  uint64_t links = 1;
  // Known that no one held the file open for writing when it was opened (Linux: a read
  // lease could be taken; a shared writable mapping counts as a writer, and writes through
  // one move no time after the first). Only a file opened so may have its digests kept
  // across scans; false wherever it is not known.
  bool noWriters = false;
};

}  // namespace corvel
