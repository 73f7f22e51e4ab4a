// Windows helpers of the collectors: owners for the registry, network-management, LSA, SID
// and COM resources they acquire, registry value reads, privilege enabling, error texts of
// the APIs that return their status, and case mapping. Windows build only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/win/util.h"
#include "base/win/windows_include.h"

namespace corvel::sysinfo {

// ---- owners ------------------------------------------------------------------------------

using win::UniqueRegKey;

struct NetApiBufferFreer {
  void operator()(void* p) const;
};
// A buffer the network-management functions allocated (NetApiBufferFree).
template <class T>
using NetApiPtr = std::unique_ptr<T, NetApiBufferFreer>;

struct LsaBufferFreer {
  void operator()(void* p) const;
};
// A buffer the LSA functions returned (LsaFreeReturnBuffer).
template <class T>
using LsaPtr = std::unique_ptr<T, LsaBufferFreer>;

struct SidFreer {
  void operator()(PSID p) const;
};
// A SID from AllocateAndInitializeSid (FreeSid).
using UniqueSid = std::unique_ptr<void, SidFreer>;

// ---- registry ----------------------------------------------------------------------------

// Opens `root\path` for value queries only (KEY_QUERY_VALUE).
// Fails with "RegOpenKeyExW <path>: <description>".
Result<UniqueRegKey> openRegistryKey(HKEY root, std::wstring_view path);

// A REG_SZ or REG_EXPAND_SZ value as stored (no expansion), in UTF-8; "" when the value is
// missing, of another type or cannot be read.
std::string readRegistryText(HKEY key, const wchar_t* name);

// A REG_DWORD or REG_QWORD value; 0 when the value is missing, of another type or cannot be
// read.
uint64_t readRegistryInteger(HKEY key, const wchar_t* name);

// ---- privileges and errors ---------------------------------------------------------------

// Enables the privilege in the process token. Fails with "<API>: <description>", and with
// "AdjustTokenPrivileges <privilege>: not held" when the token does not hold it.
Status enablePrivilege(const wchar_t* privilege);

// "<api>: <description>" for the status of a network-management function (NERR_* texts come
// from netmsg.dll, the others from the system).
Error netApiError(std::string_view api, DWORD status);
// "<api>: <description> (0x8004...)" for a COM/WMI HRESULT.
Error hresultError(std::string_view api, HRESULT hr);

// ---- text --------------------------------------------------------------------------------

// Upper or lower case by the invariant locale's rules, in UTF-8.
std::string upperCase(std::wstring_view s);
std::string lowerCase(std::wstring_view s);

}  // namespace corvel::sysinfo
