// A file of the agent's own mapped read-only into memory, so that a large one is read by
// the pages that are looked at and costs no heap. The mapped bytes are the file's content
// when it was opened; the agent replaces such files only by renaming a new one over them
// (writeFileAtomic), which leaves a mapping of the old one as it was.
//
// Never through a link at the name (Linux O_NOFOLLOW; Windows the reparse point itself is
// opened and refused). Errors: kNotFound for a missing file; "open <path>: ...",
// "<path> is not a regular file", "mmap <path>: ..." / "MapViewOfFile <path>: ...".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/result.h"

namespace corvel {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // `randomAccess`: the pages will be looked at in no particular order (no read-ahead).
  static Result<MappedFile> open(const std::filesystem::path& path, bool randomAccess = false);

  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  void reset();
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace corvel
