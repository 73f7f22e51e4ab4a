/*
 * Finds who owns a file or folder and reports that owner as text unless it is SYSTEM,
 * Administrators or this process's own account. The path overload opens the object itself, not a
 * link's target, and passes the handle to the handle overload. That overload reads the owner SID,
 * compares it with the system accounts and then with the account from processUser, and names any
 * other owner through accountText.
 */
#include "base/win/owner.h"

#include <vector>

#include "base/win/util.h"

#include <aclapi.h>
#include <sddl.h>

namespace corvel::win {

namespace {

// Returns the whole TOKEN_USER buffer, because its User.Sid points into that same buffer; the
// buffer must outlive any use of the SID.
Result<std::vector<BYTE>> processUser() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return fail(lastError("OpenProcessToken"));
  UniqueHandle token(raw);
  DWORD size = 0;
  // This first call only learns the needed size, so its failure is expected and only a zero size
  // counts as an error.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return fail(lastError("GetTokenInformation"));
  std::vector<BYTE> buf(size);
  if (!GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return fail(lastError("GetTokenInformation"));
  return buf;
}

}  // namespace

std::string accountText(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameLen = 256;
  DWORD domainLen = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use))
    return toUtf8(domainLen > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name));
  wchar_t* raw = nullptr;
  if (ConvertSidToStringSidW(sid, &raw)) {
    LocalPtr<wchar_t> owned(raw);
    return toUtf8(raw);
  }
  return "an unknown account";
}

Result<std::string> untrustedOwner(const std::filesystem::path& p) {
  // Sharing every access lets the check open objects that others hold open, and backup semantics
  // let it open folders.
  UniqueHandle h = adopt(CreateFileW(longPath(p).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                     nullptr));
  if (!h) return fail(pathError("CreateFileW", p, GetLastError()));
  return untrustedOwner(h.get(), p);
}

Result<std::string> untrustedOwner(HANDLE h, const std::filesystem::path& p) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR rawSd = nullptr;
  const DWORD rc =
      GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &rawSd);
  if (rc != ERROR_SUCCESS) return fail(pathError("GetSecurityInfo", p, rc));
  // Frees the descriptor that GetSecurityInfo allocated; the owner SID points into it, so this
  // must stay alive until the last comparison.
  LocalPtr<void> sd(rawSd);
  if (owner == nullptr || !IsValidSid(owner)) return std::string("nobody");
  if (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid))
    return std::string();
  // The token is read only when the owner is not a system account.
  auto user = processUser();
  if (!user) return fail(user.error());
  if (EqualSid(owner, reinterpret_cast<const TOKEN_USER*>(user->data())->User.Sid)) return std::string();
  return accountText(owner);
}

}  // namespace corvel::win
