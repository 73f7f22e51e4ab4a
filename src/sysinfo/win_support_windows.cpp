/*
 * Windows helpers for the collectors. Deleters release network-management, LSA and SID buffers.
 * Registry reads fall back to empty text or zero instead of failing. Other helpers enable a
 * privilege on the process token, build message texts for network-management statuses and
 * HRESULTs, and map case by the invariant locale. Error texts name the failing API first.
 */
#include "sysinfo/win_support_windows.h"

// clang-format off
#include "base/win/windows_include.h"
#include <lm.h>
#include <ntsecapi.h>
// clang-format on

#include <cstdio>
#include <vector>

#include "base/format.h"
#include "base/win/util.h"

namespace corvel::sysinfo {

using win::errorFrom;
using win::lastError;
using win::toUtf8;
using win::UniqueHandle;

void NetApiBufferFreer::operator()(void* p) const {
  if (p != nullptr) NetApiBufferFree(p);
}
void LsaBufferFreer::operator()(void* p) const {
  if (p != nullptr) LsaFreeReturnBuffer(p);
}
void SidFreer::operator()(PSID p) const {
  if (p != nullptr) FreeSid(p);
}

Result<UniqueRegKey> openRegistryKey(HKEY root, std::wstring_view path) {
  HKEY raw = nullptr;
  const std::wstring p(path);
  const LSTATUS st = RegOpenKeyExW(root, p.c_str(), 0, KEY_QUERY_VALUE, &raw);
  // The key takes the handle only on success, so a failed open never hands an unset handle to its
  // deleter.
  UniqueRegKey key(st == ERROR_SUCCESS ? raw : nullptr);
  if (st != ERROR_SUCCESS) return fail(errorFrom("RegOpenKeyExW " + toUtf8(path), static_cast<DWORD>(st)));
  return key;
}

std::string readRegistryText(HKEY key, const wchar_t* name) {
  // The value may grow between the size query and the read: try again with the new size.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0, size = 0;
    LSTATUS st = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (st != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
    // One wide character more than the reported byte size, so a value stored without a terminating
    // NUL still fits.
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    st = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
    if (st == ERROR_MORE_DATA) continue;
    if (st != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
    size_t len = got / sizeof(wchar_t);
    if (len > buf.size()) len = buf.size();
    while (len > 0 && buf[len - 1] == L'\0') --len;
    // A stored text may hold a NUL of its own: it ends there, as the API's readers see it.
    std::wstring_view text(buf.data(), len);
    // A stored "ab\0cd\0\0" loses its trailing NULs to become "ab\0cd" and is then cut to "ab".
    if (const size_t nul = text.find(L'\0'); nul != std::wstring_view::npos) text = text.substr(0, nul);
    return toUtf8(text);
  }
  return {};
}

uint64_t readRegistryInteger(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  uint64_t value = 0;
  // The zeroed 8-byte buffer holds either type. A longer value makes the query fail, and a size
  // that does not match the type exactly gives 0.
  DWORD size = sizeof value;
  const LSTATUS st = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  if (st != ERROR_SUCCESS) return 0;
  // A DWORD fills the first four bytes of the zeroed buffer, and on Windows' little-endian layout
  // the cast keeps exactly those.
  if (type == REG_DWORD && size == sizeof(uint32_t)) return static_cast<uint32_t>(value);
  if (type == REG_QWORD && size == sizeof(uint64_t)) return value;
  return 0;
}

Status enablePrivilege(const wchar_t* privilege) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw))
    return fail(lastError("OpenProcessToken"));
  const UniqueHandle token(raw);
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueW(nullptr, privilege, &tp.Privileges[0].Luid))
    return fail(lastError("LookupPrivilegeValueW " + toUtf8(privilege)));
  if (!AdjustTokenPrivileges(token.get(), FALSE, &tp, sizeof tp, nullptr, nullptr))
    return fail(lastError("AdjustTokenPrivileges " + toUtf8(privilege)));
  // AdjustTokenPrivileges succeeds even when it assigns nothing, so only the last error tells
  // whether the privilege is held.
  if (GetLastError() == ERROR_NOT_ALL_ASSIGNED)
    return fail("AdjustTokenPrivileges " + toUtf8(privilege) + ": not held");
  return ok();
}

Error netApiError(std::string_view api, DWORD status) {
  constexpr DWORD kNerrBase = 2100, kNerrMax = 2999;
  // Statuses 2100 to 2999 have their texts in netmsg.dll rather than the system table; outside
  // that range the system text is used.
  if (status >= kNerrBase && status <= kNerrMax) {
    const HMODULE module = LoadLibraryExW(L"netmsg.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module != nullptr) {
      wchar_t* buf = nullptr;
      const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     module, status, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
      win::LocalPtr<wchar_t> owned(buf);
      // The library is released right after formatting, while the message buffer is freed
      // separately through owned.
      FreeLibrary(module);
      std::string text = n > 0 && buf != nullptr ? toUtf8(std::wstring_view(buf, n)) : std::string();
      // Trailing line breaks, spaces and periods are trimmed. A text left empty falls through to
      // the numeric message.
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
      if (!text.empty()) return Error(std::string(api) + ": " + text);
    }
    return Error(format("%s: network management error %d", api, static_cast<unsigned long>(status)));
  }
  return errorFrom(api, status);
}

Error hresultError(std::string_view api, HRESULT hr) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(hr));
  // Plain Win32 codes wrapped as HRESULTs have system texts; WMI's own codes mostly have none.
  std::string text = win::errorText(static_cast<DWORD>(hr));
  // When errorText returns only its generic fallback, the hex code alone is reported.
  if (text.starts_with("Windows System Error")) return Error(format("%s: HRESULT %s", api, hex));
  return Error(format("%s: %s (%s)", api, text, hex));
}

namespace {

std::string mapCase(std::wstring_view s, DWORD flag) {
  if (s.empty()) return {};
  std::wstring out(s.size(), L'\0');
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, flag, s.data(), static_cast<int>(s.size()), out.data(),
                              static_cast<int>(out.size()), nullptr, nullptr, 0);
  // The output is sized to the input, so on any failure, including a mapping that needs more room,
  // the input comes back unmapped.
  if (n <= 0) return toUtf8(s);
  out.resize(static_cast<size_t>(n));
  return toUtf8(out);
}

}  // namespace

std::string upperCase(std::wstring_view s) { return mapCase(s, LCMAP_UPPERCASE); }
std::string lowerCase(std::wstring_view s) { return mapCase(s, LCMAP_LOWERCASE); }

}  // namespace corvel::sysinfo
