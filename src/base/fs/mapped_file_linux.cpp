/*
 * The Linux mapping: the file is opened without following a link, checked to be regular, and
 * mapped shared and read-only at its stat size; reset unmaps it.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/mapped_file.h"
#include "base/format.h"
#include "base/posix/util.h"

namespace corvel {

void MappedFile::reset() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

Result<MappedFile> MappedFile::open(const std::filesystem::path& path, bool randomAccess) {
  // O_NONBLOCK and O_NOCTTY keep an open of a FIFO or terminal at the name from blocking or taking
  // a terminal before the regular-file check refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(posix::pathError("open", path, errno));
  posix::Fd owned(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(posix::pathError("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(format("%s is not a regular file", path.native()));
  MappedFile m;
  // mmap refuses a zero length, so an empty file gives an empty object with no mapping.
  if (st.st_size == 0) return m;
  void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return fail(posix::pathError("mmap", path, errno));
  m.data_ = static_cast<const uint8_t*>(p);
  m.size_ = static_cast<size_t>(st.st_size);
  // The advice is only a hint, and its failure is ignored.
  if (randomAccess) (void)::madvise(p, m.size_, MADV_RANDOM);
  return m;
}

}  // namespace corvel
