#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/win_util.h"
#include "app/data_dir.h"

#include <aclapi.h>
#include <sddl.h>

namespace corvel::app {

namespace {

// SYSTEM and Administrators full control, inherited by files and folders inside; "P"
// protects the list from entries inherited from above (ProgramData lets users create).
constexpr wchar_t kDataDirectorySddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

Error pathError(std::string_view api, const std::filesystem::path& p, DWORD code) {
  const Error e = win::errorFrom(api, code);
  return Error(format("%s %s: %s", api, pathToUtf8(p), win::errorText(code)), e.kind());
}

std::filesystem::path absolutePath(const std::filesystem::path& p) {
  std::error_code ec;
  auto abs = p.is_absolute() ? p : std::filesystem::absolute(p, ec);
  return ec ? p : abs;
}

// "DOMAIN\name", or the SID's string form when it has no name here.
std::string sidText(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameLen = 256;
  DWORD domainLen = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use)) {
    std::wstring full = domainLen > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
    return win::toUtf8(full);
  }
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

// Accepts the directory when SYSTEM, Administrators or the account the agent runs as owns
// it: any other owner can change its access list at will.
Status checkOwner(const std::filesystem::path& dir) {
  const std::wstring ext = win::extendedPath(dir.native());
  win::UniqueHandle h = win::adopt(CreateFileW(ext.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return fail(pathError("CreateFileW", dir, GetLastError()));
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR rawSd = nullptr;
  const DWORD rc =
      GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &rawSd);
  if (rc != ERROR_SUCCESS) return fail(pathError("GetSecurityInfo", dir, rc));
  win::LocalPtr<void> sd(rawSd);
  if (owner == nullptr || !IsValidSid(owner))
    return fail(format("data directory %s has no owner", pathToUtf8(dir)));
  if (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) return ok();
  auto user = processUser();
  if (!user) return fail(user.error());
  const auto* tu = reinterpret_cast<const TOKEN_USER*>(user->data());
  if (EqualSid(owner, tu->User.Sid)) return ok();
  return fail(format("data directory %s is owned by %s, not by SYSTEM, Administrators or the agent's account",
                     pathToUtf8(dir), sidText(owner)));
}

}  // namespace

std::filesystem::path defaultDataDirectory() {
  std::wstring buf(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(L"CORVEL_DATA_DIR", buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) break;  // not set, or empty
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(n);  // n is the size needed, with the terminator
  }
  return std::filesystem::path(L"C:\\ProgramData\\Palvenor\\Ternyx\\Corvel");
}

Status makeDataDirectory(const std::filesystem::path& dir) {
  const std::filesystem::path abs = absolutePath(dir);
  const std::wstring ext = win::extendedPath(abs.native());

  const DWORD attrs = GetFileAttributesW(ext.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return fail(format("mkdir %s: not a directory", pathToUtf8(abs)));
    return checkOwner(abs);
  }
  if (const DWORD err = GetLastError(); err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
    return fail(pathError("GetFileAttributesW", abs, err));

  if (abs.has_parent_path() && abs.parent_path() != abs.root_path()) {
    if (auto s = createDirectories(abs.parent_path(), 0750); !s) return s;
  }

  PSECURITY_DESCRIPTOR rawSd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kDataDirectorySddl, SDDL_REVISION_1, &rawSd, nullptr))
    return fail(win::lastError("ConvertStringSecurityDescriptorToSecurityDescriptorW"));
  win::LocalPtr<void> sd(rawSd);
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd.get(), FALSE};
  if (CreateDirectoryW(ext.c_str(), &sa)) return ok();
  const DWORD err = GetLastError();
  // Made by someone else in the meantime: the same checks as for any existing directory.
  if (err == ERROR_ALREADY_EXISTS) return checkOwner(abs);
  return fail(pathError("CreateDirectoryW", abs, err));
}

Status makeDataSubdirectory(const std::filesystem::path& dir) {
  const std::filesystem::path abs = absolutePath(dir);
  const std::wstring ext = win::extendedPath(abs.native());
  if (CreateDirectoryW(ext.c_str(), nullptr)) return ok();
  const DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS) {
    const DWORD attrs = GetFileAttributesW(ext.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return ok();
    return fail(format("mkdir %s: not a directory", pathToUtf8(abs)));
  }
  return fail(pathError("CreateDirectoryW", abs, err));
}

}  // namespace corvel::app
