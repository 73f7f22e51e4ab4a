// NTSTATUS results of the BCrypt (CNG) calls as error values. Windows build only.
#pragma once

#include <string_view>

#include "base/result.h"
#include "base/win/windows_include.h"

#include <bcrypt.h>

namespace corvel {

// "<api>: <system description> (NTSTATUS 0xC000000D)".
Error ntStatusError(std::string_view api, NTSTATUS status);

}  // namespace corvel
