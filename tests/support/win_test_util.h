// Helpers shared by the Windows-only unit tests.
#pragma once

#include <filesystem>
#include <string>

#include "base/win/util.h"

#include <aclapi.h>
#include <sddl.h>

namespace corvel::testing {

// The parts `what` (OWNER_SECURITY_INFORMATION, DACL_SECURITY_INFORMATION...) of the
// security descriptor of the object at `p` as SDDL text, the object itself even when it is
// a link or junction; "<error>" when they cannot be read.
inline std::string securityText(const std::filesystem::path& p, SECURITY_INFORMATION what) {
  win::UniqueHandle h = win::adopt(CreateFileW(win::longPath(p).c_str(), READ_CONTROL,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                               nullptr));
  if (!h) return "<" + win::lastError("CreateFileW").message() + ">";
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD rc = GetSecurityInfo(h.get(), SE_FILE_OBJECT, what, nullptr, nullptr, nullptr, nullptr, &raw);
  if (rc != ERROR_SUCCESS) return "<" + win::errorFrom("GetSecurityInfo", rc).message() + ">";
  win::LocalPtr<void> sd(raw);
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(raw, SDDL_REVISION_1, what, &text, nullptr))
    return "<" + win::lastError("ConvertSecurityDescriptorToStringSecurityDescriptorW").message() + ">";
  win::LocalPtr<wchar_t> owned(text);
  return win::toUtf8(text);
}

// Sets the parts `what` of the security descriptor of the object at `p` from the SDDL
// text `sddl`. Empty on success, otherwise why not.
inline std::string setSecurityText(const std::filesystem::path& p, const std::string& sddl, SECURITY_INFORMATION what) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(win::toWide(sddl).c_str(), SDDL_REVISION_1, &raw, nullptr))
    return win::lastError("ConvertStringSecurityDescriptorToSecurityDescriptorW").message();
  win::LocalPtr<void> sd(raw);
  if (!SetFileSecurityW(win::longPath(p).c_str(), what, raw)) return win::lastError("SetFileSecurityW").message();
  return {};
}

// Owner and protected access list, as the tests give them.
constexpr SECURITY_INFORMATION kOwnerAndProtectedDacl =
    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;

}  // namespace corvel::testing
