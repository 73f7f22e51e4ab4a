#include "base/win/nt_status.h"

#include "base/win/util.h"

namespace corvel::win {

namespace {

std::string hex32(uint32_t v) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) s += kDigits[(v >> shift) & 0xf];
  return s;
}

}  // namespace

// RtlNtStatusToDosError lives in ntdll, which every process has loaded; it is looked up
// rather than linked so that the build needs no import library for it.
DWORD win32ErrorOf(NTSTATUS status) {
  using Fn = ULONG(WINAPI*)(NTSTATUS);
  static const Fn fn = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlNtStatusToDosError")))
                 : nullptr;
  }();
  return fn ? fn(status) : ERROR_MR_MID_NOT_FOUND;
}

Error ntStatusError(std::string_view api, NTSTATUS status) {
  const DWORD code = win32ErrorOf(status);
  std::string text = code == ERROR_MR_MID_NOT_FOUND ? std::string("unknown status") : errorText(code);
  return Error(std::string(api) + ": " + text + " (NTSTATUS " + hex32(static_cast<uint32_t>(status)) + ")");
}

Error ntStatusError(std::string_view api, const std::filesystem::path& p, NTSTATUS status) {
  return pathError(api, p, win32ErrorOf(status));
}

}  // namespace corvel::win
