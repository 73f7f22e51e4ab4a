/*
 * The Windows mapping: the file is opened as itself, without following a reparse point, and
 * refused if it is a directory, link or device. It is then mapped read-only whole through a
 * section whose handle closes once the view exists; reset unmaps the view.
 */
#include "base/fs/mapped_file.h"
#include "base/format.h"
#include "base/win/util.h"

namespace corvel {

void MappedFile::reset() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
  data_ = nullptr;
  size_ = 0;
}

Result<MappedFile> MappedFile::open(const std::filesystem::path& path, bool) {
  const std::wstring ext = win::longPath(path);
  // FILE_SHARE_DELETE lets another file be renamed over this one while it is open.
  win::UniqueHandle h = win::adopt(CreateFileW(ext.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return fail(win::pathError("open", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return fail(win::pathError("open", path, GetLastError()));
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
    return fail(format("%s is not a regular file", win::toPathText(path.native())));
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  MappedFile m;
  // An empty file cannot be mapped, so it yields an empty object.
  if (size == 0) return m;
  // On a 32-bit build, a file larger than SIZE_MAX cannot be viewed whole.
  if (size > SIZE_MAX) return fail(format("%s is too large to map", win::toPathText(path.native())));
  win::UniqueHandle mapping = win::adopt(CreateFileMappingW(h.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping) return fail(win::pathError("CreateFileMappingW", path, GetLastError()));
  // The view stays valid after mapping and h close at return.
  const void* p = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, static_cast<size_t>(size));
  if (p == nullptr) return fail(win::pathError("MapViewOfFile", path, GetLastError()));
  m.data_ = static_cast<const uint8_t*>(p);
  m.size_ = static_cast<size_t>(size);
  return m;
}

}  // namespace corvel
