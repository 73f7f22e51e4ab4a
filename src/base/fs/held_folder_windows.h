// The held folder of the guarded opens (guarded_file.h says why): a file's folder reached
// from its volume root one component at a time, each opened relative to the one before and
// kept open without delete sharing, so that nothing on the way can be renamed, removed or
// replaced by a link meanwhile; and the opens relative to such a handle. A symbolic link or
// junction on the way is followed only when the system made it. Windows build only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/win/nt_status.h"
#include "base/win/util.h"
#include "base/win/windows_include.h"

#include <winternl.h>

namespace corvel::win {

// Opens `name` relative to the folder open at `root` (or, for a stream name such as
// ":x:$DATA", relative to the file open there) with NtCreateFile: case-insensitive, never
// with backup intent (every open is checked against the object's access list), synchronous
// (FILE_SYNCHRONOUS_IO_NONALERT is added to `options`), and a server at the name (a pipe)
// may identify the caller but never act as it. `sd` is the descriptor of a file it creates,
// or null. Returns NtCreateFile's status, kStatusNameTooLong for a name longer than it
// takes; `out` holds the handle only on success.
NTSTATUS ntOpen(HANDLE root, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
                PSECURITY_DESCRIPTOR sd, UniqueHandle& out);

// The attributes and reparse tag of the object open at `h`. Fails with
// "GetFileInformationByHandleEx <p>: <system description>".
Result<FILE_ATTRIBUTE_TAG_INFO> attributeTag(HANDLE h, const std::filesystem::path& p);

// Whether a reparse tag makes a link the walk would follow: a symbolic link or a junction.
bool isLinkTag(DWORD tag);

// "open <p>: not a regular file" and "open <p>: a symbolic link, not a regular file", the
// refusals of every guarded open.
Error notRegular(const std::filesystem::path& p);
Error symbolicLink(const std::filesystem::path& p);

// The folder of a file, held (list, traverse and read access; read and write sharing, no
// delete sharing), and the file's name in it.
struct HeldFolder {
  UniqueHandle handle;
  std::wstring name;
};

// Reaches and holds the folder of `whole`. The path is read as Win32 reads it (relative to
// the current directory, "." and ".." by their text, "\\?\", "\??\" and "\\.\C:\" forms
// taken as they stand); one that names a device, a pipe, GLOBALROOT or a volume root fails
// with "open <whole>: not a regular file", nothing opened. A symbolic link or junction on
// the way is followed, at most 40 in all, only on a local fixed volume and only when the
// link and the folder holding it are owned and writable by SYSTEM, Administrators or
// TrustedInstaller alone; otherwise "open <whole>: <link> is a link that the system did not
// make". The other failures: "GetFullPathNameW <whole>: ...", "CreateFileW <whole>: ..."
// (the volume root), "NtCreateFile <whole>: ..." (a folder on the way; kNotFound when it is
// missing), "GetFileInformationByHandleEx <whole>: ...", "GetSecurityInfo <link or folder>:
// ...", "DeviceIoControl FSCTL_GET_REPARSE_POINT <link>: ...", "open <whole>: <link> is a
// link whose target cannot be read", "open <whole>: <system description>" (too many links),
// and "open <whole>: not a regular file" for a link that leads to a volume root.
Result<HeldFolder> walkToFolder(const std::filesystem::path& whole);

}  // namespace corvel::win
