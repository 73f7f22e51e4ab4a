// NTSTATUS: the values the agent tests for by name, their Win32 error codes, and the error
// values made from them. One place for every call that returns an NTSTATUS (the BCrypt
// functions, the Nt* file calls of ntdll, the LSA functions). Windows build only.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "base/win/windows_include.h"

#include <bcrypt.h>

namespace corvel::win {

// Not every SDK's user-mode headers define these.
constexpr NTSTATUS kStatusBufferOverflow = static_cast<NTSTATUS>(0x80000005L);
constexpr NTSTATUS kStatusNotImplemented = static_cast<NTSTATUS>(0xC0000002L);
constexpr NTSTATUS kStatusInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003L);
constexpr NTSTATUS kStatusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);
constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000DL);
constexpr NTSTATUS kStatusInvalidDeviceRequest = static_cast<NTSTATUS>(0xC0000010L);
constexpr NTSTATUS kStatusBufferTooSmall = static_cast<NTSTATUS>(0xC0000023L);
constexpr NTSTATUS kStatusFileIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);
constexpr NTSTATUS kStatusNotSupported = static_cast<NTSTATUS>(0xC00000BBL);
constexpr NTSTATUS kStatusNameTooLong = static_cast<NTSTATUS>(0xC0000106L);
// BCryptDecrypt: the data or its tag was changed.
constexpr NTSTATUS kStatusAuthTagMismatch = static_cast<NTSTATUS>(0xC000A002L);

// The Win32 error code Windows maps `status` to; ERROR_MR_MID_NOT_FOUND for a status it
// maps to none.
DWORD win32ErrorOf(NTSTATUS status);

// "<api>: <system description> (NTSTATUS 0xC000000D)", "unknown status" for the
// description of a status with no Win32 code. Of no particular kind.
Error ntStatusError(std::string_view api, NTSTATUS status);

// As pathError for the Win32 code of `status`: "<api> <path>: <system description>"
// ("NtCreateFile C:\a\b.doc: The system cannot find the file specified"), of kind kNotFound
// or kAlreadyExists where the code says so.
Error ntStatusError(std::string_view api, const std::filesystem::path& p, NTSTATUS status);

}  // namespace corvel::win
