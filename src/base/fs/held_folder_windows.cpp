#include "base/fs/held_folder_windows.h"

#include <cstring>
#include <cwctype>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/fs/file.h"
#include "base/fs/path_grammar.h"
#include "base/win/security.h"

#include <winioctl.h>

namespace corvel::win {

namespace fs = std::filesystem;

using winpath::WalkPath;

namespace {

// Not in every SDK's user-mode headers.
struct ReparseData {
  ULONG ReparseTag;
  USHORT ReparseDataLength;
  USHORT Reserved;
  union {
    struct {
      USHORT SubstituteNameOffset;
      USHORT SubstituteNameLength;
      USHORT PrintNameOffset;
      USHORT PrintNameLength;
      ULONG Flags;
      WCHAR PathBuffer[1];
    } SymbolicLink;
    struct {
      USHORT SubstituteNameOffset;
      USHORT SubstituteNameLength;
      USHORT PrintNameOffset;
      USHORT PrintNameLength;
      WCHAR PathBuffer[1];
    } MountPoint;
  };
};

// FILE_FS_DEVICE_INFORMATION characteristics (kernel-mode headers only).
constexpr ULONG kRemovableMedia = 0x00000001;
constexpr ULONG kRemoteDevice = 0x00000010;

// Links are followed at most this many times in one path.
constexpr int kMaxLinks = 40;

// Folders on the way are held without delete sharing: while held they cannot be renamed,
// removed or replaced by a link.
constexpr ULONG kFolderShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;

// The path as Win32 would read it: relative paths against the current directory, "." and
// ".." resolved, device names ("CON", "\\.\pipe\x") refused.
Result<WalkPath> parsePath(const fs::path& path) {
  const std::wstring& raw = path.native();
  if (raw.empty()) return fail(notRegular(path));
  std::optional<WalkPath> parsed;
  if (raw.starts_with(L"\\\\?\\") || raw.starts_with(L"\\??\\")) {
    parsed = winpath::parseExtended(std::wstring_view(raw).substr(4));
  } else if (raw.starts_with(L"\\\\.\\")) {
    // The device namespace names a file only through a drive letter.
    const std::wstring_view rest = std::wstring_view(raw).substr(4);
    if (rest.size() >= 3 && iswalpha(rest[0]) && rest[1] == L':') parsed = winpath::parseExtended(rest);
  } else {
    DWORD size = GetFullPathNameW(raw.c_str(), 0, nullptr, nullptr);
    if (size == 0) return fail(pathError("GetFullPathNameW", path, GetLastError()));
    std::wstring full(size, L'\0');
    size = GetFullPathNameW(raw.c_str(), size, full.data(), nullptr);
    if (size == 0 || size >= full.size()) return fail(pathError("GetFullPathNameW", path, GetLastError()));
    full.resize(size);
    if (full.starts_with(L"\\\\.\\") || full.starts_with(L"\\\\?\\")) {
      // Only a device name ("CON", "NUL") turns into the device namespace.
      return fail(notRegular(path));
    }
    if (full.starts_with(L"\\\\"))
      parsed = winpath::parseExtended(L"UNC\\" + full.substr(2));
    else
      parsed = winpath::parseExtended(full);
  }
  if (!parsed || parsed->names.empty()) return fail(notRegular(path));
  return *parsed;
}

// The target of the link open at `link`, a path the walk continues on.
Result<WalkPath> linkTarget(HANDLE link, const WalkPath& at, size_t index, const fs::path& whole) {
  std::vector<BYTE> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD n = 0;
  if (!DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr))
    return fail(pathError("DeviceIoControl FSCTL_GET_REPARSE_POINT", fs::path(at.text(index + 1)), GetLastError()));
  const auto* rd = reinterpret_cast<const ReparseData*>(buf.data());
  size_t names = 0;  // where the name buffer starts in `buf`, 0 for none
  size_t offset = 0;
  size_t length = 0;
  bool relative = false;
  if (n >= offsetof(ReparseData, MountPoint.PathBuffer) && rd->ReparseTag == IO_REPARSE_TAG_MOUNT_POINT) {
    names = offsetof(ReparseData, MountPoint.PathBuffer);
    offset = rd->MountPoint.SubstituteNameOffset;
    length = rd->MountPoint.SubstituteNameLength;
  } else if (n >= offsetof(ReparseData, SymbolicLink.PathBuffer) && rd->ReparseTag == IO_REPARSE_TAG_SYMLINK) {
    names = offsetof(ReparseData, SymbolicLink.PathBuffer);
    offset = rd->SymbolicLink.SubstituteNameOffset;
    length = rd->SymbolicLink.SubstituteNameLength;
    relative = (rd->SymbolicLink.Flags & SYMLINK_FLAG_RELATIVE) != 0;
  }
  const auto bad = [&] { return Error(format("open %s: %s is a link whose target cannot be read", pathToUtf8(whole),
                                             toUtf8(at.text(index + 1)))); };
  if (names == 0 || length % 2 != 0 || offset + length > n - names) return fail(bad());
  std::wstring target(length / 2, L'\0');
  std::memcpy(target.data(), buf.data() + names + offset, length);

  auto next = winpath::followLink(at, index, target, relative);
  if (!next) return fail(bad());
  if (next->names.empty()) return fail(notRegular(whole));
  return std::move(*next);
}

// Whether a link on the volume open at `root` can be the system's: only on a local fixed
// volume. On a share, a remote device or removable media the owners, access lists and
// link data are whatever the server or the disk's maker wrote.
bool linksCanBeTrusted(HANDLE root, const WalkPath& p) {
  if (winpath::startsWithIgnoreCase(p.openRoot, L"\\\\?\\UNC\\")) return false;
  FILE_FS_DEVICE_INFORMATION info{};
  IO_STATUS_BLOCK io{};
  const NTSTATUS st = NtQueryVolumeInformationFile(root, &io, &info, sizeof info, FileFsDeviceInformation);
  if (!NT_SUCCESS(st)) return false;
  if (info.DeviceType == FILE_DEVICE_NETWORK_FILE_SYSTEM) return false;
  return (info.Characteristics & (kRemoteDevice | kRemovableMedia)) == 0;
}

}  // namespace

NTSTATUS ntOpen(HANDLE root, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
                PSECURITY_DESCRIPTOR sd, UniqueHandle& out) {
  // A longer name would be cut short to fit.
  if (name.size() > 0xFFFE / sizeof(wchar_t)) return kStatusNameTooLong;
  UNICODE_STRING us;
  us.Buffer = const_cast<PWSTR>(name.data());
  us.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  // A pipe or other server at the name can identify us but never act as us.
  SECURITY_QUALITY_OF_SERVICE sqos{};
  sqos.Length = sizeof sqos;
  sqos.ImpersonationLevel = SecurityIdentification;
  sqos.ContextTrackingMode = SECURITY_STATIC_TRACKING;
  sqos.EffectiveOnly = FALSE;
  OBJECT_ATTRIBUTES oa{};
  oa.Length = sizeof oa;
  oa.RootDirectory = root;
  oa.ObjectName = &us;
  oa.Attributes = OBJ_CASE_INSENSITIVE;
  oa.SecurityDescriptor = sd;
  oa.SecurityQualityOfService = &sqos;
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  // Never with backup intent: every open is checked against the object's access list.
  const NTSTATUS st = NtCreateFile(&h, access, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                                   options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (NT_SUCCESS(st)) out.reset(h);
  return st;
}

Result<FILE_ATTRIBUTE_TAG_INFO> attributeTag(HANDLE h, const fs::path& p) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info))
    return fail(pathError("GetFileInformationByHandleEx", p, GetLastError()));
  return info;
}

bool isLinkTag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

Error notRegular(const fs::path& p) { return Error(format("open %s: not a regular file", pathToUtf8(p))); }
Error symbolicLink(const fs::path& p) { return Error(format("open %s: a symbolic link, not a regular file", pathToUtf8(p))); }

Result<HeldFolder> walkToFolder(const fs::path& whole) {
  auto parsed = parsePath(whole);
  if (!parsed) return fail(parsed.error());
  WalkPath p = std::move(*parsed);
  int links = 0;
  for (;;) {
    // CreateFileW opens a folder only with backup semantics; they bypass no check while the
    // backup and restore privileges are off, as they are here.
    UniqueHandle dir = adopt(CreateFileW(p.openRoot.c_str(), kFolderAccess, kFolderShare, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                         nullptr));
    if (!dir) return fail(pathError("CreateFileW", whole, GetLastError()));
    const bool trustLinks = linksCanBeTrusted(dir.get(), p);
    bool restarted = false;
    for (size_t i = 0; i + 1 < p.names.size(); ++i) {
      UniqueHandle next;
      const NTSTATUS st = ntOpen(dir.get(), p.names[i], kFolderAccess, kFolderShare, FILE_OPEN,
                                 FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, nullptr, next);
      if (!NT_SUCCESS(st)) return fail(ntStatusError("NtCreateFile", whole, st));
      auto tag = attributeTag(next.get(), whole);
      if (!tag) return fail(tag.error());
      if ((tag->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && isLinkTag(tag->ReparseTag)) {
        const fs::path linkPath(p.text(i + 1));
        const auto untrusted = [&] {
          return Error(format("open %s: %s is a link that the system did not make", pathToUtf8(whole),
                              pathToUtf8(linkPath)));
        };
        if (!trustLinks) return fail(untrusted());
        // Nobody else may re-point, replace or re-own the link either.
        auto linkSafe = writableOnlyBySystem(next.get(), linkPath, kLinkWriteRights);
        if (!linkSafe) return fail(linkSafe.error());
        if (!*linkSafe) return fail(untrusted());
        auto folderSafe = writableOnlyBySystem(dir.get(), fs::path(p.text(i)), kFolderWriteRights);
        if (!folderSafe) return fail(folderSafe.error());
        if (!*folderSafe) return fail(untrusted());
        if (++links > kMaxLinks) return fail(pathError("open", whole, ERROR_CANT_RESOLVE_FILENAME));
        auto target = linkTarget(next.get(), p, i, whole);
        if (!target) return fail(target.error());
        p = std::move(*target);
        restarted = true;
        break;
      }
      dir = std::move(next);
    }
    if (!restarted) return HeldFolder{std::move(dir), p.names.back()};
  }
}

}  // namespace corvel::win
