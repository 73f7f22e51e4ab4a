// Security descriptors of files and folders: whether only the system may change an object,
// the descriptor a new file is made with, and reading one object's descriptor and giving
// it to another. Windows build only.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "base/win/util.h"
#include "base/win/windows_include.h"

namespace corvel::win {

// The rights that let a holder add, remove or re-point entries of a folder, or give
// itself those rights.
constexpr ACCESS_MASK kFolderWriteRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_DATA | FILE_APPEND_DATA |
                                           FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// The rights on a link itself that let it be changed or removed.
constexpr ACCESS_MASK kLinkWriteRights = kFolderWriteRights | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | DELETE;

// Whether `sid` is SYSTEM, Administrators or TrustedInstaller; false for a null or
// invalid one.
bool isSystemAccount(PSID sid);

// Whether only SYSTEM, Administrators or TrustedInstaller own the object open at `h`
// (with READ_CONTROL) and may be granted any of `rights` on it. False as well for an object
// without an access list (everybody may do everything) and for a grant this check cannot
// read. Fails with "GetSecurityInfo <p>: <system description>".
Result<bool> writableOnlyBySystem(HANDLE h, const std::filesystem::path& p, ACCESS_MASK rights);

// What a new file is while it is written: full access for SYSTEM and Administrators only,
// nothing inherited ("D:P(A;;FA;;;SY)(A;;FA;;;BA)"), as a descriptor to create it with.
// Fails with "ConvertStringSecurityDescriptorToSecurityDescriptorW: <system description>".
Result<LocalPtr<void>> ownerOnlyDescriptor();

// The owner, group and access list of the object open at `h` (with READ_CONTROL), as one
// self-relative descriptor. Fails with "GetSecurityInfo <p>: <system description>".
Result<LocalPtr<void>> readDescriptor(HANDLE h, const std::filesystem::path& p);

// Gives the object open at `to` (with WRITE_DAC and WRITE_OWNER) the owner, group and
// access list of `sd`, the access list protected from inheritance or not as it was in `sd`.
// Another owner than the caller is set with the restore privilege, enabled for the call on
// this thread alone (the process token is never changed) where it can be had. `from` names
// where `sd` came from in errors: "GetSecurityDescriptorControl <from>: ...", likewise for
// ...Owner, ...Group and ...Dacl; "SetSecurityInfo <toPath>: the descriptor of <from> holds
// no access list" (and `to` keeps its own); "SetSecurityInfo <toPath>: <system description>".
Status applyDescriptor(PSECURITY_DESCRIPTOR sd, const std::filesystem::path& from, HANDLE to,
                       const std::filesystem::path& toPath);

}  // namespace corvel::win
