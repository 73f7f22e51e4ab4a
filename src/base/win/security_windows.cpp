#include "base/win/security.h"

#include "base/format.h"

#include <aclapi.h>
#include <sddl.h>

namespace corvel::win {

namespace fs = std::filesystem;

namespace {

// What a new file is while it is written: SYSTEM and Administrators only, nothing inherited.
constexpr wchar_t kOwnerOnlySddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

PSID trustedInstallerSid() {
  static PSID sid = [] {
    PSID s = nullptr;
    if (!ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &s)) return PSID{};
    return s;  // kept for the process's life
  }();
  return sid;
}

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
    UniqueHandle token(raw);
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (LookupPrivilegeValueW(nullptr, SE_RESTORE_NAME, &tp.Privileges[0].Luid))
      (void)AdjustTokenPrivileges(token.get(), FALSE, &tp, sizeof tp, nullptr, nullptr);
  }
  return set();
}

}  // namespace

bool isSystemAccount(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return false;
  if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return true;
  const PSID ti = trustedInstallerSid();
  return ti != nullptr && EqualSid(sid, ti);
}

Result<bool> writableOnlyBySystem(HANDLE h, const fs::path& p, ACCESS_MASK rights) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                   nullptr, &dacl, nullptr, &raw);
  if (rc != ERROR_SUCCESS) return fail(pathError("GetSecurityInfo", p, rc));
  LocalPtr<void> sd(raw);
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

Result<LocalPtr<void>> ownerOnlyDescriptor() {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kOwnerOnlySddl, SDDL_REVISION_1, &raw, nullptr))
    return fail(lastError("ConvertStringSecurityDescriptorToSecurityDescriptorW"));
  return LocalPtr<void>(raw);
}

Result<LocalPtr<void>> readDescriptor(HANDLE h, const fs::path& p) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, nullptr, nullptr, &raw);
  if (rc != ERROR_SUCCESS) return fail(pathError("GetSecurityInfo", p, rc));
  return LocalPtr<void>(raw);
}

Status applyDescriptor(PSECURITY_DESCRIPTOR sd, const fs::path& from, HANDLE to, const fs::path& toPath) {
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(sd, &control, &revision))
    return fail(pathError("GetSecurityDescriptorControl", from, GetLastError()));
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted))
    return fail(pathError("GetSecurityDescriptorOwner", from, GetLastError()));
  if (!GetSecurityDescriptorGroup(sd, &group, &defaulted))
    return fail(pathError("GetSecurityDescriptorGroup", from, GetLastError()));
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted))
    return fail(pathError("GetSecurityDescriptorDacl", from, GetLastError()));
  // One read with its access list always holds one (a null list included, as the file had);
  // without it the target keeps its own.
  if (!present)
    return fail(Error(format("SetSecurityInfo %s: the descriptor of %s holds no access list", toUtf8(toPath.native()),
                             toUtf8(from.native()))));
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
  if (rc != ERROR_SUCCESS) return fail(pathError("SetSecurityInfo", toPath, rc));
  return ok();
}

}  // namespace corvel::win
