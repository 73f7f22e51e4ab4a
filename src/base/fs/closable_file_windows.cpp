/*
 * Windows side of ClosableFile. openNative opens the directory entry itself and rejects
 * directories, devices, symbolic links and junctions. For any other reparse point it opens again
 * through to the data and requires the same volume and file index. Each ReadFile is capped at 1
 * GiB, and readOnceAt puts the file pointer back so that read() goes on where it left off.
 * cancelRead calls CancelIoEx so that a close can end a hung read, and release closes the handle.
 */
#include <algorithm>

#include "base/fs/closable_file.h"
#include "base/fs/file.h"
#include "base/fs/file_identity_windows.h"
#include "base/format.h"
#include "base/win/util.h"

namespace corvel {

namespace {

// Error texts carry the UTF-8 path text, converted back to a path for win::pathError.
Error callError(std::string_view call, std::string_view path, DWORD code) {
  return win::pathError(call, pathFromUtf8(path), code);
}

// Without FILE_SHARE_DELETE, other processes cannot delete or rename the file while this handle is
// open.
constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;  // no FILE_SHARE_DELETE

// IO_REPARSE_TAG_MOUNT_POINT is the tag junctions carry.
bool isLinkTag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

}  // namespace

// The probe shares reading and deleting but not writing. Under Windows sharing rules it fails
// while any open handle has write access, so success means no writer at this instant. The probe
// closes when it leaves scope.
bool ClosableFile::noOtherWriter() const {
  if (gate_.isClosed()) return false;
  win::UniqueHandle probe = win::adopt(
      ReOpenFile(reinterpret_cast<HANDLE>(handle_), FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, 0));
  return static_cast<bool>(probe);
}

Status ClosableFile::openNative(const std::filesystem::path::string_type& nativePath, std::string_view pathText) {
  const std::wstring ext =
      nativePath.starts_with(L"\\\\?\\") ? nativePath : win::longPath(std::filesystem::path(nativePath));
  // The entry itself, not what a link would lead to.
  win::UniqueHandle h = win::adopt(CreateFileW(ext.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING,
                                               FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    const DWORD code = GetLastError();
    // Held open by another without read sharing: it may be free later.
    if (code == ERROR_SHARING_VIOLATION)
      return fail(Error(callError("CreateFileW", pathText, code).message(), ErrorKind::kBusy));
    return fail(callError("CreateFileW", pathText, code));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return fail(callError("GetFileInformationByHandle", pathText, GetLastError()));
  // A directory junction also carries FILE_ATTRIBUTE_DIRECTORY, so it fails here. The tag check
  // below catches file symbolic links.
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
    return fail(format("open %s: not a regular file", pathText));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag))
      return fail(callError("GetFileInformationByHandleEx", pathText, GetLastError()));
    if (isLinkTag(tag.ReparseTag)) return fail(format("open %s: not a regular file", pathText));
    // Another kind of reparse point: its data comes through an ordinary open. It must still
    // be the same file as the entry just checked.
    win::UniqueHandle data = win::adopt(
        CreateFileW(ext.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!data) return fail(callError("CreateFileW", pathText, GetLastError()));
    BY_HANDLE_FILE_INFORMATION dataInfo{};
    if (!GetFileInformationByHandle(data.get(), &dataInfo))
      return fail(callError("GetFileInformationByHandle", pathText, GetLastError()));
    // Matching volume serial and both halves of the file index catches an entry that was replaced
    // between the two opens.
    if (dataInfo.dwVolumeSerialNumber != info.dwVolumeSerialNumber || dataInfo.nFileIndexHigh != info.nFileIndexHigh ||
        dataInfo.nFileIndexLow != info.nFileIndexLow || (dataInfo.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      return fail(format("open %s: the file changed while it was opened", pathText));
    // Assigning closes the entry handle. info is replaced so that the stored facts describe the
    // handle that is read.
    h = std::move(data);
    info = dataInfo;
  }
  // The change time is not in the record above.
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic))
    return fail(callError("GetFileInformationByHandleEx", pathText, GetLastError()));
  // h.release() gives up ownership; from here on only release() closes the handle.
  adopt(reinterpret_cast<NativeHandle>(h.release()), win::factsFrom(info, basic), pathText);
  return ok();
}

long long ClosableFile::readOnce(uint8_t* buf, size_t size, Error& err) {
  // ReadFile takes a DWORD count, so each call asks for at most 1 GiB. readLoop repeats the call,
  // so 3 GiB takes three calls.
  const DWORD want = static_cast<DWORD>(std::min<size_t>(size, size_t{1} << 30));
  DWORD n = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buf, want, &n, nullptr)) {
    const DWORD code = GetLastError();
    // End of file reported as an error is mapped to 0, which stops readLoop.
    if (code == ERROR_HANDLE_EOF) return 0;
    err = callError("ReadFile", path_, code);
    return -1;
  }
  return n;
}

long long ClosableFile::readOnceAt(uint64_t offset, uint8_t* buf, size_t size, Error& err) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // A read at an offset moves a synchronous handle's position to its end: it is put back,
  // so that read() goes on where it was.
  LARGE_INTEGER position{};
  // A zero move from FILE_CURRENT only reports the current position.
  if (!SetFilePointerEx(h, LARGE_INTEGER{}, &position, FILE_CURRENT)) {
    err = callError("SetFilePointerEx", path_, GetLastError());
    return -1;
  }
  const DWORD want = static_cast<DWORD>(std::min<size_t>(size, size_t{1} << 30));
  OVERLAPPED at{};
  // The 64-bit offset is split in two: 0x100000010 gives OffsetHigh 1 and Offset 0x10.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  const bool done = ReadFile(h, buf, want, &n, &at);
  // The error code is taken before SetFilePointerEx can overwrite it.
  const DWORD code = done ? ERROR_SUCCESS : GetLastError();
  // The position is restored even when the read failed.
  if (!SetFilePointerEx(h, position, nullptr, FILE_BEGIN)) {
    err = callError("SetFilePointerEx", path_, GetLastError());
    return -1;
  }
  if (!done) {
    if (code == ERROR_HANDLE_EOF) return 0;
    err = callError("ReadFile", path_, code);
    return -1;
  }
  return n;
}

Error ClosableFile::closedError() const { return callError("ReadFile", path_, ERROR_INVALID_HANDLE); }

// A failure is ignored, as when no read is pending. A read that it cancels fails inside ReadFile,
// and readLoop returns that error.
void ClosableFile::cancelRead() { CancelIoEx(reinterpret_cast<HANDLE>(handle_), nullptr); }

void ClosableFile::release() {
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

}  // namespace corvel
