#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/win_util.h"
#include "installer/config_file.h"

#include <aclapi.h>
#include <sddl.h>

namespace corvel::installer {

namespace {

// SYSTEM and Administrators full control; "P" keeps out whatever the folder would hand down.
constexpr wchar_t kConfigSddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// "DOMAIN\name", or the SID's string form when it has no name here.
std::string sidText(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameLen = 256;
  DWORD domainLen = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use))
    return win::toUtf8(domainLen > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name));
  wchar_t* raw = nullptr;
  if (ConvertSidToStringSidW(sid, &raw)) {
    win::LocalPtr<wchar_t> owned(raw);
    return win::toUtf8(raw);
  }
  return "an unknown account";
}

Result<std::vector<BYTE>> processUser() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return fail(win::lastError("OpenProcessToken"));
  win::UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return fail(win::lastError("GetTokenInformation"));
  std::vector<BYTE> buf(size);
  if (!GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size))
    return fail(win::lastError("GetTokenInformation"));
  return buf;
}

// The owner's name when it is none of SYSTEM, Administrators and this program's account;
// empty when the owner is one of them. The object itself is opened, never a link's target.
Result<std::string> untrustedOwner(const std::filesystem::path& p) {
  win::UniqueHandle h = win::adopt(CreateFileW(win::longPath(p).c_str(), READ_CONTROL,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                               nullptr));
  if (!h) return fail(win::pathError("CreateFileW", p, GetLastError()));
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR rawSd = nullptr;
  const DWORD rc =
      GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &rawSd);
  if (rc != ERROR_SUCCESS) return fail(win::pathError("GetSecurityInfo", p, rc));
  win::LocalPtr<void> sd(rawSd);
  if (owner == nullptr || !IsValidSid(owner)) return std::string("nobody");
  if (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid))
    return std::string();
  auto user = processUser();
  if (!user) return fail(user.error());
  if (EqualSid(owner, reinterpret_cast<const TOKEN_USER*>(user->data())->User.Sid)) return std::string();
  return sidText(owner);
}

Status writeAll(HANDLE h, std::string_view data, const std::filesystem::path& p) {
  while (!data.empty()) {
    const DWORD chunk = data.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) return fail(win::pathError("write", p, GetLastError()));
    data.remove_prefix(written);
  }
  return ok();
}

}  // namespace

Result<ConfigState> inspectConfig(const std::filesystem::path& path) {
  const DWORD attrs = GetFileAttributesW(win::longPath(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return ConfigState::kMissing;
    return fail(win::pathError("GetFileAttributesW", path, err));
  }
  if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
    return fail(format("configuration %s is not a regular file", pathToUtf8(path)));
  auto owner = untrustedOwner(path);
  if (!owner) return fail(owner.error());
  if (!owner->empty())
    return fail(format("configuration %s is owned by %s, not by the system", pathToUtf8(path), *owner));
  return ConfigState::kPresent;
}

Status createConfig(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto s = createDirectories(dir, 0755); !s) return s;
    auto owner = untrustedOwner(dir);
    if (!owner) return fail(owner.error());
    if (!owner->empty())
      return fail(format("folder %s is owned by %s, not by the system", pathToUtf8(dir), *owner));
  }

  PSECURITY_DESCRIPTOR rawSd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kConfigSddl, SDDL_REVISION_1, &rawSd, nullptr))
    return fail(win::lastError("ConvertStringSecurityDescriptorToSecurityDescriptorW"));
  win::LocalPtr<void> sd(rawSd);
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd.get(), FALSE};
  // CREATE_NEW never opens an existing file, nor follows a link at the name; the access list
  // is the file's from its first moment.
  win::UniqueHandle h = win::adopt(
      CreateFileW(win::longPath(path).c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail(win::pathError("open", path, GetLastError()));

  Status s = writeAll(h.get(), text, path);
  if (s && !FlushFileBuffers(h.get())) s = fail(win::pathError("sync", path, GetLastError()));
  const bool closed = CloseHandle(h.release()) != 0;
  if (s && !closed) s = fail(win::pathError("close", path, GetLastError()));
  if (!s) DeleteFileW(win::longPath(path).c_str());
  return s;
}

}  // namespace corvel::installer
