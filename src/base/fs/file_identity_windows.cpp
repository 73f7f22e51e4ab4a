/*
 * Fills FileFacts from GetFileInformationByHandle and the FileBasicInfo query on one open handle,
 * which factsFrom combines.
 */
#include "base/fs/file_identity_windows.h"

#include "base/win/util.h"

namespace corvel::win {

FileFacts factsFrom(const BY_HANDLE_FILE_INFORMATION& info, const FILE_BASIC_INFO& basic) {
  FileFacts f;
  f.identity.volume = info.dwVolumeSerialNumber;
  // The index and the size each arrive as two 32-bit halves, high shifted up 32 and ORed with low:
  // high 1, low 5 gives 4294967301.
  f.identity.file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  f.identity.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  f.identity.modified = basic.LastWriteTime.QuadPart;
  f.identity.changed = basic.ChangeTime.QuadPart;
  f.links = info.nNumberOfLinks;
  return f;
}

Result<FileFacts> fileFacts(HANDLE h, const std::filesystem::path& p, DWORD* attributes) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return fail(pathError("GetFileInformationByHandle", p, GetLastError()));
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
    return fail(pathError("GetFileInformationByHandleEx", p, GetLastError()));
  // Written only after both queries succeed.
  if (attributes != nullptr) *attributes = info.dwFileAttributes;
  return factsFrom(info, basic);
}

}  // namespace corvel::win
