// Who owns a file or folder, for the checks that trust only what the system made: an
// object owned by anyone else may have its access list changed by that owner at will.
// Windows only.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "base/win/windows_include.h"

namespace corvel::win {

// "DOMAIN\name", or the SID's string form when it has no name here; "an unknown account"
// when neither can be had.
std::string accountText(PSID sid);

// Empty when `p` is owned by SYSTEM, Administrators or the account this process runs as;
// otherwise the owner's accountText ("nobody" when it has no owner). The object itself is
// examined: a link or junction at `p` is never followed. Errors: "CreateFileW <path>: ...",
// "GetSecurityInfo <path>: ...", "OpenProcessToken: ...", "GetTokenInformation: ...".
Result<std::string> untrustedOwner(const std::filesystem::path& p);

// The same for an object already open with READ_CONTROL; `p` names it in errors.
Result<std::string> untrustedOwner(HANDLE h, const std::filesystem::path& p);

}  // namespace corvel::win
