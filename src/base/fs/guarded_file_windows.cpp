#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/fs/file.h"
#include "base/win/util.h"
#include "base/fs/guarded_file.h"

#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>
#include <winternl.h>

// In ntdll; declared by the kernel-mode headers only.
extern "C" NTSYSAPI BOOLEAN NTAPI RtlValidRelativeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, ULONG length,
                                                                    SECURITY_INFORMATION required);

namespace corvel {

namespace fs = std::filesystem;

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

constexpr NTSTATUS kStatusBufferOverflow = static_cast<NTSTATUS>(0x80000005L);
constexpr NTSTATUS kStatusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);
constexpr NTSTATUS kStatusBufferTooSmall = static_cast<NTSTATUS>(0xC0000023L);
constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000DL);
constexpr NTSTATUS kStatusNotImplemented = static_cast<NTSTATUS>(0xC0000002L);
constexpr NTSTATUS kStatusInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003L);
constexpr NTSTATUS kStatusNotSupported = static_cast<NTSTATUS>(0xC00000BBL);
constexpr NTSTATUS kStatusInvalidDeviceRequest = static_cast<NTSTATUS>(0xC0000010L);
constexpr NTSTATUS kStatusFileIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);
constexpr NTSTATUS kStatusNameTooLong = static_cast<NTSTATUS>(0xC0000106L);

// FILE_FS_DEVICE_INFORMATION characteristics (kernel-mode headers only).
constexpr ULONG kRemovableMedia = 0x00000001;
constexpr ULONG kRemoteDevice = 0x00000010;

// Links are followed at most this many times in one path.
constexpr int kMaxLinks = 40;
// Streams are copied through a buffer of this size.
constexpr size_t kCopyChunk = 64 * 1024;
// The stream of a quarantined copy that holds its original's security descriptor, and the
// most it may hold (a descriptor with the largest access list is under 200 KiB).
constexpr wchar_t kStoredSecurityStream[] = L":corvel.security:$DATA";
constexpr uint64_t kMaxStoredSecurity = 256 * 1024;

// Folders on the way are held without delete sharing: while held they cannot be renamed,
// removed or replaced by a link.
constexpr ULONG kFolderShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;

// What a new file is while it is written: SYSTEM and Administrators only, nothing inherited.
constexpr wchar_t kOwnerOnlySddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// The rights that let a holder add, remove or re-point entries of a folder, or give
// itself those rights.
constexpr ACCESS_MASK kFolderWriteRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_DATA | FILE_APPEND_DATA |
                                           FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// The rights on a link itself that let it be changed or removed.
constexpr ACCESS_MASK kLinkWriteRights = kFolderWriteRights | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | DELETE;

// The attributes a copy takes from its original; the others describe how the original is
// stored (compressed, sparse, a reparse point, offline...), not what it is.
constexpr DWORD kCarriedAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                     FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY |
                                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

std::string utf8(const fs::path& p) { return pathToUtf8(p); }

Error ntError(std::string_view api, const fs::path& p, NTSTATUS status) {
  return win::pathError(api, p, RtlNtStatusToDosError(status));
}

Error notRegular(const fs::path& p) { return Error(format("open %s: not a regular file", utf8(p))); }
Error symbolicLink(const fs::path& p) { return Error(format("open %s: a symbolic link, not a regular file", utf8(p))); }

// "a.txt:x", "a.txt::$DATA": a stream of a file, which could be read but never given back.
bool namesStream(std::wstring_view name) { return name.find(L':') != std::wstring_view::npos; }

bool isLinkTag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

bool equalsIgnoreCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (towupper(a[i]) != towupper(b[i])) return false;
  return true;
}

bool startsWithIgnoreCase(std::wstring_view s, std::wstring_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// ---------------------------------------------------------------------------------------
// Paths: a volume root and the names below it.

struct WalkPath {
  std::wstring root;      // as shown: "C:\", "\\server\share\", "\\?\Volume{...}\"
  std::wstring openRoot;  // as opened: "\\?\C:\", "\\?\UNC\server\share\"
  std::vector<std::wstring> names;

  std::wstring text(size_t count) const {
    std::wstring t = root;
    for (size_t i = 0; i < count && i < names.size(); ++i) {
      if (i > 0) t += L'\\';
      t += names[i];
    }
    return t;
  }
};

// Appends the components of `rest` ('\' or '/' separated), resolving "." and ".."
// lexically; ".." at the root stays at the root, as Windows does.
void appendLexical(std::vector<std::wstring>& names, std::wstring_view rest) {
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find_first_of(L"\\/", i);
    if (j == std::wstring_view::npos) j = rest.size();
    const std::wstring_view part = rest.substr(i, j - i);
    if (part == L"..") {
      if (!names.empty()) names.pop_back();
    } else if (!part.empty() && part != L".") {
      names.emplace_back(part);
    }
    i = j + 1;
  }
}

// An extended or NT form ("\\?\C:\a", "\??\UNC\s\x\a", "\\?\Volume{...}\a"), the prefix
// already removed; anything else (a device, a pipe, GLOBALROOT) is not a file path.
std::optional<WalkPath> parseExtended(std::wstring_view rest) {
  WalkPath p;
  if (startsWithIgnoreCase(rest, L"UNC\\")) {
    rest.remove_prefix(4);
    const size_t s1 = rest.find(L'\\');
    if (s1 == 0 || s1 == std::wstring_view::npos) return std::nullopt;
    size_t s2 = rest.find(L'\\', s1 + 1);
    if (s2 == std::wstring_view::npos) s2 = rest.size();
    if (s2 == s1 + 1) return std::nullopt;
    const std::wstring server(rest.substr(0, s1));
    const std::wstring share(rest.substr(s1 + 1, s2 - s1 - 1));
    p.root = L"\\\\" + server + L"\\" + share + L"\\";
    p.openRoot = L"\\\\?\\UNC\\" + server + L"\\" + share + L"\\";
    appendLexical(p.names, rest.substr(std::min(s2 + 1, rest.size())));
    return p;
  }
  if (rest.size() >= 3 && iswalpha(rest[0]) && rest[1] == L':' && (rest[2] == L'\\' || rest[2] == L'/')) {
    p.root = std::wstring(rest.substr(0, 2)) + L"\\";
    p.openRoot = L"\\\\?\\" + p.root;
    appendLexical(p.names, rest.substr(3));
    return p;
  }
  if (startsWithIgnoreCase(rest, L"Volume{")) {
    // "Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}\"
    constexpr size_t close = 7 + 36;
    if (rest.size() < close + 2 || rest.substr(close, 2) != L"}\\") return std::nullopt;
    for (size_t i = 7; i < close; ++i) {
      const bool dash = i == 7 + 8 || i == 7 + 13 || i == 7 + 18 || i == 7 + 23;
      if (dash ? rest[i] != L'-' : !iswxdigit(rest[i])) return std::nullopt;
    }
    p.root = L"\\\\?\\" + std::wstring(rest.substr(0, close + 2));
    p.openRoot = p.root;
    appendLexical(p.names, rest.substr(close + 2));
    return p;
  }
  return std::nullopt;
}

// The path as Win32 would read it: relative paths against the current directory, "." and
// ".." resolved, device names ("CON", "\\.\pipe\x") refused.
Result<WalkPath> parsePath(const fs::path& path) {
  const std::wstring& raw = path.native();
  if (raw.empty()) return fail(notRegular(path));
  std::optional<WalkPath> parsed;
  if (raw.starts_with(L"\\\\?\\") || raw.starts_with(L"\\??\\")) {
    parsed = parseExtended(std::wstring_view(raw).substr(4));
  } else if (raw.starts_with(L"\\\\.\\")) {
    // The device namespace names a file only through a drive letter.
    const std::wstring_view rest = std::wstring_view(raw).substr(4);
    if (rest.size() >= 3 && iswalpha(rest[0]) && rest[1] == L':') parsed = parseExtended(rest);
  } else {
    DWORD size = GetFullPathNameW(raw.c_str(), 0, nullptr, nullptr);
    if (size == 0) return fail(win::pathError("GetFullPathNameW", path, GetLastError()));
    std::wstring full(size, L'\0');
    size = GetFullPathNameW(raw.c_str(), size, full.data(), nullptr);
    if (size == 0 || size >= full.size()) return fail(win::pathError("GetFullPathNameW", path, GetLastError()));
    full.resize(size);
    if (full.starts_with(L"\\\\.\\") || full.starts_with(L"\\\\?\\")) {
      // Only a device name ("CON", "NUL") turns into the device namespace.
      return fail(notRegular(path));
    }
    if (full.starts_with(L"\\\\"))
      parsed = parseExtended(L"UNC\\" + full.substr(2));
    else
      parsed = parseExtended(full);
  }
  if (!parsed || parsed->names.empty()) return fail(notRegular(path));
  return *parsed;
}

// ---------------------------------------------------------------------------------------
// Opens relative to a held handle.

NTSTATUS ntOpen(HANDLE root, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
                PSECURITY_DESCRIPTOR sd, win::UniqueHandle& out) {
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
    return fail(win::pathError("GetFileInformationByHandleEx", p, GetLastError()));
  return info;
}

// ---------------------------------------------------------------------------------------
// Whether the system made a link: the link and the folder holding it owned by SYSTEM,
// Administrators or TrustedInstaller, and no other account may write either.

PSID trustedInstallerSid() {
  static PSID sid = [] {
    PSID s = nullptr;
    if (!ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &s)) return PSID{};
    return s;  // kept for the process's life
  }();
  return sid;
}

bool isSystemAccount(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return false;
  if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return true;
  const PSID ti = trustedInstallerSid();
  return ti != nullptr && EqualSid(sid, ti);
}

// Whether only SYSTEM, Administrators or TrustedInstaller own the object open at `h` and
// may be granted any of `rights` on it.
Result<bool> writableOnlyBySystem(HANDLE h, const fs::path& p, ACCESS_MASK rights) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                   nullptr, &dacl, nullptr, &raw);
  if (rc != ERROR_SUCCESS) return fail(win::pathError("GetSecurityInfo", p, rc));
  win::LocalPtr<void> sd(raw);
  if (!isSystemAccount(owner)) return false;
  if (dacl == nullptr) return false;  // no access list: everybody may do everything
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    switch (header->AceType) {
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
      case SYSTEM_AUDIT_ACE_TYPE:
      case SYSTEM_ALARM_ACE_TYPE:
      case SYSTEM_MANDATORY_LABEL_ACE_TYPE:
        continue;
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        // Both begin with the header, the mask and the SID.
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        if ((allowed->Mask & rights) == 0) continue;
        if (!isSystemAccount(const_cast<DWORD*>(&allowed->SidStart))) return false;
        continue;
      }
      default:
        return false;  // a grant this check cannot read is taken as one to somebody else
    }
  }
  return true;
}

// The target of the link open at `link`, a path the walk continues on.
Result<WalkPath> linkTarget(HANDLE link, const WalkPath& at, size_t index, const fs::path& whole) {
  std::vector<BYTE> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD n = 0;
  if (!DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr))
    return fail(win::pathError("DeviceIoControl FSCTL_GET_REPARSE_POINT", fs::path(at.text(index + 1)), GetLastError()));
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
  const auto bad = [&] { return Error(format("open %s: %s is a link whose target cannot be read", utf8(whole),
                                             win::toUtf8(at.text(index + 1)))); };
  if (names == 0 || length % 2 != 0 || offset + length > n - names) return fail(bad());
  std::wstring target(length / 2, L'\0');
  std::memcpy(target.data(), buf.data() + names + offset, length);

  WalkPath next;
  if (relative) {
    next.root = at.root;
    next.openRoot = at.openRoot;
    if (!target.starts_with(L"\\")) next.names.assign(at.names.begin(), at.names.begin() + static_cast<ptrdiff_t>(index));
    appendLexical(next.names, target);
  } else {
    if (!target.starts_with(L"\\??\\")) return fail(bad());
    auto p = parseExtended(std::wstring_view(target).substr(4));
    if (!p) return fail(bad());
    next = std::move(*p);
  }
  next.names.insert(next.names.end(), at.names.begin() + static_cast<ptrdiff_t>(index) + 1, at.names.end());
  if (next.names.empty()) return fail(notRegular(whole));
  return next;
}

// Whether a link on the volume open at `root` can be the system's: only on a local fixed
// volume. On a share, a remote device or removable media the owners, access lists and
// link data are whatever the server or the disk's maker wrote.
bool linksCanBeTrusted(HANDLE root, const WalkPath& p) {
  if (startsWithIgnoreCase(p.openRoot, L"\\\\?\\UNC\\")) return false;
  FILE_FS_DEVICE_INFORMATION info{};
  IO_STATUS_BLOCK io{};
  const NTSTATUS st = NtQueryVolumeInformationFile(root, &io, &info, sizeof info, FileFsDeviceInformation);
  if (!NT_SUCCESS(st)) return false;
  if (info.DeviceType == FILE_DEVICE_NETWORK_FILE_SYSTEM) return false;
  return (info.Characteristics & (kRemoteDevice | kRemovableMedia)) == 0;
}

// The folder of a file, held, and the file's name in it.
struct HeldFolder {
  win::UniqueHandle handle;
  std::wstring name;
};

// Reaches the folder of `whole` one component at a time, each opened relative to the one
// before, following only links the system made.
Result<HeldFolder> walkToFolder(const fs::path& whole) {
  auto parsed = parsePath(whole);
  if (!parsed) return fail(parsed.error());
  WalkPath p = std::move(*parsed);
  int links = 0;
  for (;;) {
    // CreateFileW opens a folder only with backup semantics; they bypass no check while the
    // backup and restore privileges are off, as they are here.
    win::UniqueHandle dir = win::adopt(CreateFileW(p.openRoot.c_str(), kFolderAccess, kFolderShare, nullptr, OPEN_EXISTING,
                                                   FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                                   nullptr));
    if (!dir) return fail(win::pathError("CreateFileW", whole, GetLastError()));
    const bool trustLinks = linksCanBeTrusted(dir.get(), p);
    bool restarted = false;
    for (size_t i = 0; i + 1 < p.names.size(); ++i) {
      win::UniqueHandle next;
      const NTSTATUS st = ntOpen(dir.get(), p.names[i], kFolderAccess, kFolderShare, FILE_OPEN,
                                 FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, nullptr, next);
      if (!NT_SUCCESS(st)) return fail(ntError("NtCreateFile", whole, st));
      auto tag = attributeTag(next.get(), whole);
      if (!tag) return fail(tag.error());
      if ((tag->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && isLinkTag(tag->ReparseTag)) {
        const fs::path linkPath(p.text(i + 1));
        const auto untrusted = [&] {
          return Error(format("open %s: %s is a link that the system did not make", utf8(whole), utf8(linkPath)));
        };
        if (!trustLinks) return fail(untrusted());
        // Nobody else may re-point, replace or re-own the link either.
        auto linkSafe = writableOnlyBySystem(next.get(), linkPath, kLinkWriteRights);
        if (!linkSafe) return fail(linkSafe.error());
        if (!*linkSafe) return fail(untrusted());
        auto folderSafe = writableOnlyBySystem(dir.get(), fs::path(p.text(i)), kFolderWriteRights);
        if (!folderSafe) return fail(folderSafe.error());
        if (!*folderSafe) return fail(untrusted());
        if (++links > kMaxLinks) return fail(win::pathError("open", whole, ERROR_CANT_RESOLVE_FILENAME));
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

// ---------------------------------------------------------------------------------------
// Security descriptors.

// Runs `set` with the restore privilege enabled on a token of this thread alone (SYSTEM may
// give a file another owner only with it); the process token is never changed, and the
// thread is itself again on every path out. Where the privilege cannot be had, `set` runs
// without it. Returns what `set` returns.
template <class F>
DWORD withRestorePrivilege(F set) {
  if (!ImpersonateSelf(SecurityImpersonation)) return set();
  struct Revert {
    ~Revert() {
      if (!RevertToSelf()) (void)SetThreadToken(nullptr, nullptr);
    }
  } revert;
  HANDLE raw = nullptr;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &raw)) {
    win::UniqueHandle token(raw);
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (LookupPrivilegeValueW(nullptr, SE_RESTORE_NAME, &tp.Privileges[0].Luid))
      (void)AdjustTokenPrivileges(token.get(), FALSE, &tp, sizeof tp, nullptr, nullptr);
  }
  return set();
}

Result<win::LocalPtr<void>> ownerOnlyDescriptor() {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kOwnerOnlySddl, SDDL_REVISION_1, &raw, nullptr))
    return fail(win::lastError("ConvertStringSecurityDescriptorToSecurityDescriptorW"));
  return win::LocalPtr<void>(raw);
}

// The owner, group and access list of the object open at `h`, as one self-relative
// descriptor.
Result<win::LocalPtr<void>> readDescriptor(HANDLE h, const fs::path& p) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, nullptr, nullptr, &raw);
  if (rc != ERROR_SUCCESS) return fail(win::pathError("GetSecurityInfo", p, rc));
  return win::LocalPtr<void>(raw);
}

// Gives the object open at `to` the owner, group and access list of `sd` (`from` names
// where it came from in errors), the access list protected from inheritance as it was.
Status applyDescriptor(PSECURITY_DESCRIPTOR sd, const fs::path& from, HANDLE to, const fs::path& toPath) {
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(sd, &control, &revision))
    return fail(win::pathError("GetSecurityDescriptorControl", from, GetLastError()));
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted))
    return fail(win::pathError("GetSecurityDescriptorOwner", from, GetLastError()));
  if (!GetSecurityDescriptorGroup(sd, &group, &defaulted))
    return fail(win::pathError("GetSecurityDescriptorGroup", from, GetLastError()));
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted))
    return fail(win::pathError("GetSecurityDescriptorDacl", from, GetLastError()));
  // One read with its access list always holds one (a null list included, as the file had);
  // without it the target keeps its own.
  if (!present)
    return fail(Error(format("SetSecurityInfo %s: the descriptor of %s holds no access list", utf8(toPath), utf8(from))));
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION |
                              ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                                             : UNPROTECTED_DACL_SECURITY_INFORMATION);
  if (group != nullptr) what |= GROUP_SECURITY_INFORMATION;
  DWORD rc = ERROR_SUCCESS;
  if (owner != nullptr) {
    what |= OWNER_SECURITY_INFORMATION;
    rc = withRestorePrivilege([&] { return SetSecurityInfo(to, SE_FILE_OBJECT, what, owner, group, dacl, nullptr); });
  } else {
    rc = SetSecurityInfo(to, SE_FILE_OBJECT, what, nullptr, group, dacl, nullptr);
  }
  if (rc != ERROR_SUCCESS) return fail(win::pathError("SetSecurityInfo", toPath, rc));
  return ok();
}

Status readAll(HANDLE h, const fs::path& p, std::vector<uint8_t>& out, uint64_t limit) {
  uint8_t buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) return fail(win::pathError("ReadFile", p, GetLastError()));
    if (n == 0) return ok();
    if (out.size() + n > limit) return fail(Error(format("ReadFile %s: more than %d bytes", utf8(p), limit)));
    out.insert(out.end(), buf, buf + n);
  }
}

Status writeAll(HANDLE h, const fs::path& p, const uint8_t* data, size_t size) {
  while (size > 0) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(size, size_t{1} << 30));
    DWORD n = 0;
    if (!WriteFile(h, data, want, &n, nullptr)) return fail(win::pathError("WriteFile", p, GetLastError()));
    data += n;
    size -= n;
  }
  return ok();
}

// The named data streams of an open file ("Zone.Identifier" and the like), with their sizes.
struct StreamEntry {
  std::wstring name;  // ":Zone.Identifier:$DATA"
  uint64_t size;
};

Result<std::vector<StreamEntry>> namedStreams(HANDLE h, const fs::path& p) {
  std::vector<BYTE> buf(16 * 1024);
  for (;;) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS st = NtQueryInformationFile(h, &io, buf.data(), static_cast<ULONG>(buf.size()), FileStreamInformation);
    if (st == kStatusBufferOverflow || st == kStatusBufferTooSmall || st == kStatusInfoLengthMismatch) {
      if (buf.size() >= (size_t{4} << 20)) return fail(ntError("NtQueryInformationFile", p, st));
      buf.resize(buf.size() * 4);
      continue;
    }
    // File systems without streams (FAT) say so in one of these ways.
    if (st == kStatusInvalidParameter || st == kStatusNotImplemented || st == kStatusInvalidInfoClass ||
        st == kStatusNotSupported || st == kStatusInvalidDeviceRequest)
      return std::vector<StreamEntry>{};
    if (!NT_SUCCESS(st)) return fail(ntError("NtQueryInformationFile", p, st));
    std::vector<StreamEntry> out;
    if (io.Information == 0) return out;
    size_t at = 0;
    for (;;) {
      if (at + offsetof(FILE_STREAM_INFORMATION, StreamName) > io.Information) break;
      const auto* e = reinterpret_cast<const FILE_STREAM_INFORMATION*>(buf.data() + at);
      if (at + offsetof(FILE_STREAM_INFORMATION, StreamName) + e->StreamNameLength > io.Information) break;
      std::wstring name(e->StreamName, e->StreamNameLength / sizeof(wchar_t));
      if (!equalsIgnoreCase(name, L"::$DATA") && name.size() > 7 &&
          equalsIgnoreCase(std::wstring_view(name).substr(name.size() - 6), L":$DATA"))
        out.push_back({std::move(name), static_cast<uint64_t>(e->StreamSize.QuadPart)});
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
    return out;
  }
}

// Marks an open file for deletion; a read-only one is made writable for it first.
Status markForDeletion(HANDLE h, const fs::path& p) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = TRUE;
  if (SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info)) return ok();
  const DWORD code = GetLastError();
  FILE_BASIC_INFO basic{};
  if (code == ERROR_ACCESS_DENIED && GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
    FILE_BASIC_INFO writable{};
    writable.FileAttributes = (basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY) & kCarriedAttributes;
    if (writable.FileAttributes == 0) writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (SetFileInformationByHandle(h, FileBasicInfo, &writable, sizeof writable)) {
      if (SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info)) return ok();
      const DWORD again = GetLastError();
      FILE_BASIC_INFO back{};
      back.FileAttributes = basic.FileAttributes & kCarriedAttributes;
      (void)SetFileInformationByHandle(h, FileBasicInfo, &back, sizeof back);
      return fail(win::pathError("SetFileInformationByHandle", p, again));
    }
  }
  return fail(win::pathError("SetFileInformationByHandle", p, code));
}

// ---------------------------------------------------------------------------------------

class WinTargetFile final : public TargetFile {
 public:
  WinTargetFile(fs::path path, win::UniqueHandle folder, win::UniqueHandle h)
      : TargetFile(path), current_(std::move(path)), folder_(std::move(folder)), h_(std::move(h)) {}

  ~WinTargetFile() override {
    if (committed_ || !h_) return;
    // The very file that was created goes, under whatever name it has now.
    (void)markForDeletion(h_.get(), current_);
  }

  Status write(const uint8_t* data, size_t size) override {
    if (!h_) return fail(win::pathError("WriteFile", current_, ERROR_INVALID_HANDLE));
    return writeAll(h_.get(), current_, data, size);
  }

  Status commit() override {
    if (auto s = flush(); !s) return s;
    return close();
  }

  Status commitAs(const fs::path& name) override {
    const std::wstring& n = name.native();
    const fs::path to = joinName(current_.parent_path(), name);
    if (n.empty() || n == L"." || n == L".." || n.find_first_of(L"\\/:") != std::wstring::npos)
      return fail(Error(format("NtSetInformationFile %s to %s: not a file name", utf8(current_), utf8(to))));
    if (auto s = flush(); !s) return s;
    // Renamed through the open handle, the new name relative to the held folder.
    std::vector<BYTE> buf(sizeof(FILE_RENAME_INFORMATION) + n.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buf.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = folder_.get();
    info->FileNameLength = static_cast<ULONG>(n.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, n.data(), info->FileNameLength);
    IO_STATUS_BLOCK io{};
    const NTSTATUS st =
        NtSetInformationFile(h_.get(), &io, info, static_cast<ULONG>(buf.size()), FileRenameInformation);
    if (!NT_SUCCESS(st)) {
      const DWORD code = RtlNtStatusToDosError(st);
      return fail(Error(format("NtSetInformationFile %s to %s: %s", utf8(current_), utf8(to), win::errorText(code)),
                        win::errorFrom("NtSetInformationFile", code).kind()));
    }
    current_ = to;
    return close();
  }

  HANDLE handle() const { return h_.get(); }
  const fs::path& current() const { return current_; }

 private:
  Status flush() {
    if (!h_) return fail(win::pathError("FlushFileBuffers", current_, ERROR_INVALID_HANDLE));
    if (!FlushFileBuffers(h_.get())) return fail(win::pathError("FlushFileBuffers", current_, GetLastError()));
    return ok();
  }
  Status close() {
    HANDLE h = h_.release();
    committed_ = true;
    folder_.reset();
    if (!CloseHandle(h)) return fail(win::pathError("CloseHandle", current_, GetLastError()));
    return ok();
  }

  fs::path current_;
  win::UniqueHandle folder_;
  win::UniqueHandle h_;
  bool committed_ = false;
};

class WinSourceFile final : public SourceFile {
 public:
  WinSourceFile(fs::path path, win::UniqueHandle folder, win::UniqueHandle h, win::UniqueHandle reader,
                FILE_BASIC_INFO basic)
      : SourceFile(std::move(path)), folder_(std::move(folder)), h_(std::move(h)), reader_(std::move(reader)),
        basic_(basic) {}

  Result<size_t> read(uint8_t* buf, size_t size) override {
    HANDLE h = reader_ ? reader_.get() : h_.get();
    if (h == nullptr) return fail(win::pathError("ReadFile", path(), ERROR_INVALID_HANDLE));
    size_t done = 0;
    while (done < size) {
      const DWORD want = static_cast<DWORD>(std::min<size_t>(size - done, size_t{1} << 30));
      DWORD n = 0;
      if (!ReadFile(h, buf + done, want, &n, nullptr)) return fail(win::pathError("ReadFile", path(), GetLastError()));
      if (n == 0) break;
      done += n;
    }
    return done;
  }

  IdentityCopy copyIdentityTo(TargetFile& target, AccessCarry access) override {
    IdentityCopy result;
    auto* to = dynamic_cast<WinTargetFile*>(&target);
    if (to == nullptr || to->handle() == nullptr || !h_) {
      result.streams = fail(Error(format("copy identity of %s to %s: the file is not open", utf8(path()), utf8(target.path()))));
      result.others = result.streams;
      return result;
    }
    std::optional<Error> other;
    const auto note = [&](Status s) {
      if (!s && !other) other = s.error();
    };
    auto streams = namedStreams(h_.get(), path());
    if (!streams) {
      result.streams = fail(streams.error());
      streams = std::vector<StreamEntry>{};
    }
    bool stored = false;
    std::erase_if(*streams, [&](const StreamEntry& s) {
      if (!equalsIgnoreCase(s.name, kStoredSecurityStream)) return false;
      stored = true;
      return true;
    });
    // Streams first: each is a new open of the target, checked against its access list,
    // which still grants the agent everything; times and attributes last, so that nothing
    // written afterwards changes them and read-only comes when the writing is done.
    if (auto s = copyStreams(*streams, *to); !s && result.streams) result.streams = s;
    if (access == AccessCarry::kStore) {
      if (stored)
        note(fail(Error(format("copy stream %s: a name of the quarantine's own, not carried",
                               utf8(fs::path(path().native() + kStoredSecurityStream))))));
      note(storeSecurity(*to));
    } else {
      note(applySecurity(stored, *to));
    }
    FILE_BASIC_INFO basic = basic_;
    basic.ChangeTime.QuadPart = 0;  // left to the file system
    basic.FileAttributes &= kCarriedAttributes;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(to->handle(), FileBasicInfo, &basic, sizeof basic))
      note(fail(win::pathError("SetFileInformationByHandle", to->current(), GetLastError())));
    if (other) result.others = fail(*other);
    return result;
  }

  Status remove() override {
    // The handle was opened with delete access and without delete sharing: what goes is
    // the very file that was read, whatever happened to its name meanwhile.
    if (!h_) return fail(win::pathError("SetFileInformationByHandle", path(), ERROR_INVALID_HANDLE));
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(h_.get(), FileDispositionInfo, &info, sizeof info))
      return fail(win::pathError("SetFileInformationByHandle", path(), GetLastError()));
    // Marked: the file goes when the handles close. A failure reported now would make the
    // caller undo work whose source is going, so none is.
    reader_.reset();
    h_.reset();
    folder_.reset();
    return ok();
  }

 private:
  Status copyStreams(const std::vector<StreamEntry>& streams, WinTargetFile& to) {
    std::optional<Error> first;
    for (const StreamEntry& s : streams) {
      const fs::path from(path().native() + s.name);
      const fs::path dest(to.current().native() + s.name);
      if (auto st = copyStream(s.name, from, to.handle(), dest); !st && !first) first = st.error();
    }
    if (first) return fail(*first);
    return ok();
  }

  // One stream, whole, through a buffer of a fixed size.
  Status copyStream(const std::wstring& name, const fs::path& from, HANDLE target, const fs::path& dest) {
    win::UniqueHandle in;
    NTSTATUS st = ntOpen(h_.get(), name, GENERIC_READ | SYNCHRONIZE, FILE_SHARE_READ, FILE_OPEN,
                         FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, nullptr, in);
    if (!NT_SUCCESS(st)) return fail(ntError("NtCreateFile", from, st));
    win::UniqueHandle out;
    st = ntOpen(target, name, GENERIC_WRITE | SYNCHRONIZE, 0, FILE_CREATE, FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY,
                nullptr, out);
    if (!NT_SUCCESS(st)) return fail(ntError("NtCreateFile", dest, st));
    std::vector<uint8_t> buf(kCopyChunk);
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(in.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr))
        return fail(win::pathError("ReadFile", from, GetLastError()));
      if (n == 0) return ok();
      if (auto s = writeAll(out.get(), dest, buf.data(), n); !s) return s;
    }
  }

  // kStore: the target keeps its own descriptor and holds this file's in a stream.
  Status storeSecurity(WinTargetFile& to) {
    auto sd = readDescriptor(h_.get(), path());
    if (!sd) return fail(sd.error());
    const DWORD size = GetSecurityDescriptorLength(sd->get());
    const fs::path dest(to.current().native() + kStoredSecurityStream);
    win::UniqueHandle out;
    const NTSTATUS st = ntOpen(to.handle(), kStoredSecurityStream, GENERIC_WRITE | SYNCHRONIZE, 0, FILE_CREATE,
                               FILE_NON_DIRECTORY_FILE, nullptr, out);
    if (!NT_SUCCESS(st)) return fail(ntError("NtCreateFile", dest, st));
    return writeAll(out.get(), dest, static_cast<const uint8_t*>(sd->get()), size);
  }

  // kApply: the descriptor stored in this file's stream. Without one (a copy made where no
  // stream could be written) the target takes the access list its folder passes on, as a
  // file newly made there would: never the quarantined copy's own, which is for the system
  // alone.
  Status applySecurity(bool stored, WinTargetFile& to) {
    if (!stored) {
      ACL empty{};
      if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return fail(win::lastError("InitializeAcl"));
      const DWORD rc = SetSecurityInfo(to.handle(), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, &empty, nullptr);
      if (rc != ERROR_SUCCESS) return fail(win::pathError("SetSecurityInfo", to.current(), rc));
      return ok();
    }
    const fs::path from(path().native() + kStoredSecurityStream);
    win::UniqueHandle in;
    const NTSTATUS st = ntOpen(h_.get(), kStoredSecurityStream, GENERIC_READ | SYNCHRONIZE, FILE_SHARE_READ, FILE_OPEN,
                               FILE_NON_DIRECTORY_FILE, nullptr, in);
    if (!NT_SUCCESS(st)) return fail(ntError("NtCreateFile", from, st));
    std::vector<uint8_t> data;
    if (auto s = readAll(in.get(), from, data, kMaxStoredSecurity); !s) return s;
    if (data.empty() ||
        !RtlValidRelativeSecurityDescriptor(data.data(), static_cast<ULONG>(data.size()),
                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION))
      return fail(Error(format("read %s: not a security descriptor, the file keeps its own", utf8(from))));
    return applyDescriptor(data.data(), from, to.handle(), to.current());
  }

  win::UniqueHandle folder_;
  win::UniqueHandle h_;       // delete access, no write or delete sharing: the file itself
  win::UniqueHandle reader_;  // the content through a file-system filter, when it has one
  FILE_BASIC_INFO basic_;
};

}  // namespace

Result<std::unique_ptr<SourceFile>> SourceFile::open(const fs::path& path) {
  auto folder = walkToFolder(path);
  if (!folder) return fail(folder.error());
  if (namesStream(folder->name)) return fail(notRegular(path));
  win::UniqueHandle h;
  NTSTATUS st = ntOpen(folder->handle.get(), folder->name, GENERIC_READ | DELETE | READ_CONTROL | SYNCHRONIZE,
                       FILE_SHARE_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SEQUENTIAL_ONLY,
                       nullptr, h);
  if (st == kStatusFileIsADirectory) {
    // A directory, or a link to one: which, for the message.
    win::UniqueHandle probe;
    if (NT_SUCCESS(ntOpen(folder->handle.get(), folder->name, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, FILE_OPEN_REPARSE_POINT,
                          nullptr, probe))) {
      auto tag = attributeTag(probe.get(), path);
      if (tag && (tag->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && isLinkTag(tag->ReparseTag))
        return fail(symbolicLink(path));
    }
    return fail(notRegular(path));
  }
  if (!NT_SUCCESS(st)) return fail(ntError("NtCreateFile", path, st));
  if (GetFileType(h.get()) != FILE_TYPE_DISK) return fail(notRegular(path));
  auto tag = attributeTag(h.get(), path);
  if (!tag) return fail(tag.error());
  if (tag->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail(notRegular(path));
  win::UniqueHandle reader;
  if (tag->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (isLinkTag(tag->ReparseTag)) return fail(symbolicLink(path));
    // Another kind of reparse point (deduplicated, a cloud placeholder): its content comes
    // through the filter that owns it, which the open above bypassed. The first handle
    // holds the name (no delete sharing), so this opens the same file.
    st = ntOpen(folder->handle.get(), folder->name, GENERIC_READ | SYNCHRONIZE,
                FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, nullptr,
                reader);
    if (!NT_SUCCESS(st)) return fail(ntError("NtCreateFile", path, st));
    if (GetFileType(reader.get()) != FILE_TYPE_DISK) return fail(notRegular(path));
  }
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic))
    return fail(win::pathError("GetFileInformationByHandleEx", path, GetLastError()));
  return std::unique_ptr<SourceFile>(
      new WinSourceFile(path, std::move(folder->handle), std::move(h), std::move(reader), basic));
}

Result<std::unique_ptr<TargetFile>> TargetFile::create(const fs::path& path, unsigned /*perms*/) {
  auto folder = walkToFolder(path);
  if (!folder) return fail(folder.error());
  if (namesStream(folder->name)) return fail(notRegular(path));
  auto sd = ownerOnlyDescriptor();
  if (!sd) return fail(sd.error());
  win::UniqueHandle h;
  const NTSTATUS st = ntOpen(folder->handle.get(), folder->name,
                             GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES |
                                 FILE_WRITE_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
                             FILE_SHARE_READ, FILE_CREATE, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT,
                             sd->get(), h);
  if (!NT_SUCCESS(st)) return fail(ntError("NtCreateFile", path, st));
  auto file = std::make_unique<WinTargetFile>(path, std::move(folder->handle), std::move(h));
  // Set once more through the handle, for file systems that take no descriptor at creation;
  // nothing is written yet, and a failure removes the file.
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd->get(), &present, &dacl, &defaulted) || !present || dacl == nullptr)
    return fail(win::lastError("GetSecurityDescriptorDacl"));
  const DWORD rc = SetSecurityInfo(file->handle(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                                   nullptr);
  if (rc != ERROR_SUCCESS) return fail(win::pathError("SetSecurityInfo", path, rc));
  return std::unique_ptr<TargetFile>(std::move(file));
}

Status removeExistingFile(const fs::path& path) {
  auto folder = walkToFolder(path);
  if (!folder) return fail(folder.error());
  // The name itself goes, a link there included; held while it is marked, so a read-only
  // file can be made writable for it without anything else taking its place.
  win::UniqueHandle h;
  const NTSTATUS st = ntOpen(folder->handle.get(), folder->name,
                             DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                             FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, nullptr, h);
  if (st == kStatusFileIsADirectory) return fail(notRegular(path));
  if (!NT_SUCCESS(st)) return fail(ntError("NtCreateFile", path, st));
  return markForDeletion(h.get(), path);
}

}  // namespace corvel
