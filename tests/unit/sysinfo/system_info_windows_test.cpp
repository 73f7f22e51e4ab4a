// clang-format off
#include "base/win/windows_include.h"
#include <objbase.h>
// clang-format on

#include <gtest/gtest.h>

#include <thread>

#include "base/win/util.h"
#include "sysinfo/system_info.h"
#include "sysinfo/win_support_windows.h"
#include "sysinfo/wmi_windows.h"

namespace corvel::sysinfo {
namespace {

// True when ntdll exports wine_get_version; FullInventory uses this to expect the account step to
// fail.
bool underWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A scratch key under HKEY_CURRENT_USER, removed at the end of the test.
class ScratchKey {
 public:
  // The process id in the name keeps test processes running side by side from sharing one key.
  ScratchKey() : path_(L"Software\\CorvelSysinfoTest-" + std::to_wstring(GetCurrentProcessId())) {
    // The create result is not checked here; a failed create leaves key_ null, and the assertion
    // in set() then reports it.
    RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
  }
  // RegDeleteTreeW runs after the handle is closed and removes the key with every value written to
  // it.
  ~ScratchKey() {
    if (key_ != nullptr) RegCloseKey(key_);
    RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
  }
  void set(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    // ASSERT_EQ inside a void helper only returns from the helper, so the calling test goes on
    // after a failed write.
    ASSERT_EQ(RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  }
  void setText(const wchar_t* name, DWORD type, const std::wstring& text) {
    set(name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
  HKEY key_ = nullptr;
};

TEST(SysinfoWindows, RegistryValuesByType) {
  ScratchKey scratch;
  const uint32_t dword = 3570;
  // Bits set above 32 catch a reader that truncates to a DWORD, which would give 1.
  const uint64_t qword = 0x1'0000'0001ULL;
  const uint8_t binary[4] = {1, 2, 3, 4};
  scratch.set(L"Dword", REG_DWORD, &dword, sizeof dword);
  scratch.set(L"Qword", REG_QWORD, &qword, sizeof qword);
  scratch.set(L"Binary", REG_BINARY, binary, sizeof binary);
  scratch.setText(L"Text", REG_SZ, L"Windows 10 Pro \u00e9");
  scratch.setText(L"Expand", REG_EXPAND_SZ, L"%SystemRoot%\\x");
  scratch.setText(L"Number", REG_SZ, L"19045");
  // Three characters in 6 bytes, with no NUL stored.
  scratch.set(L"Unterminated", REG_SZ, L"abc", 3 * sizeof(wchar_t));

  auto key = openRegistryKey(HKEY_CURRENT_USER, scratch.path());
  ASSERT_TRUE(key.has_value()) << key.error().message();
  const HKEY k = key->get();
  // Only REG_DWORD and REG_QWORD read as numbers. Other types, digit text and missing values all
  // give 0.
  EXPECT_EQ(readRegistryInteger(k, L"Dword"), 3570u);
  EXPECT_EQ(readRegistryInteger(k, L"Qword"), qword);
  EXPECT_EQ(readRegistryInteger(k, L"Binary"), 0u) << "another type reads as 0";
  EXPECT_EQ(readRegistryInteger(k, L"Number"), 0u);
  EXPECT_EQ(readRegistryInteger(k, L"Missing"), 0u);
  // The UTF-16 text comes back as UTF-8, so é becomes two bytes.
  EXPECT_EQ(readRegistryText(k, L"Text"), "Windows 10 Pro \xc3\xa9");
  EXPECT_EQ(readRegistryText(k, L"Expand"), "%SystemRoot%\\x") << "taken as stored";
  // The reader stops at the stored length when no NUL is present.
  EXPECT_EQ(readRegistryText(k, L"Unterminated"), "abc");
  EXPECT_EQ(readRegistryText(k, L"Dword"), "") << "another type reads as empty";
  EXPECT_EQ(readRegistryText(k, L"Missing"), "");

  auto missing = openRegistryKey(HKEY_CURRENT_USER, scratch.path() + L"\\NoSuchKey");
  ASSERT_FALSE(missing.has_value());
  // rfind(prefix, 0) == 0 is a prefix test: the message must start with the API that failed.
  EXPECT_EQ(missing.error().message().rfind("RegOpenKeyExW ", 0), 0u) << missing.error().message();
  EXPECT_TRUE(missing.error().isNotFound());
}

TEST(SysinfoWindows, EditionFromTheRegistry) {
  auto e = getEditionInfo();
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_FALSE(e->Name.empty());
  int dots = 0;
  // A four-part major.minor.build.UBR version has exactly three dots.
  for (const char c : e->Version) dots += c == '.';
  EXPECT_EQ(dots, 3) << e->Version;
  auto os = getOSInfo();
  ASSERT_TRUE(os.has_value());
  EXPECT_EQ(os->Type, "windows");
}

TEST(SysinfoWindows, HardwareProfileAndChassisThroughWmi) {
  auto product = getProductInfo();
  ASSERT_TRUE(product.has_value()) << product.error().message();
  auto bios = getBIOSInfo();
  ASSERT_TRUE(bios.has_value()) << bios.error().message();
  // Both optional BIOS parts must be filled on a real host, unlike the null-date case in the rule
  // tests.
  ASSERT_TRUE(bios->ReleaseDate.has_value());
  ASSERT_TRUE(bios->Settings.has_value());
  EXPECT_TRUE(bios->Settings->Mode == "UEFI" || bios->Settings->Mode == "Legacy") << bios->Settings->Mode;
  auto code = getChassisTypeCode();
  ASSERT_TRUE(code.has_value()) << code.error().message();
  auto chassis = getChassisInfo();
  ASSERT_TRUE(chassis.has_value());
  // The chassis text must be the table lookup of the raw code read separately.
  EXPECT_EQ(chassis->Type, lookupChassisType(*code));
  auto hw = getHardwareInfo();
  ASSERT_TRUE(hw.has_value()) << hw.error().message();
  // The composite collector must report the same BIOS as the standalone call.
  EXPECT_EQ(hw->BIOS, bios);
}

TEST(SysinfoWindows, WmiQueryFailuresNameTheCall) {
  // The misspelled keyword makes WMI reject the query.
  auto r = wmiQuery(L"SELEKT Name FROM Win32_BIOS", {L"Name"});
  ASSERT_FALSE(r.has_value());
  // The query is refused by ExecQuery or, when the call returns at once, by the first Next.
  EXPECT_TRUE(r.error().message().starts_with("IWbemServices::ExecQuery: ") ||
              r.error().message().starts_with("IEnumWbemClassObject::Next: "))
      << r.error().message();
  // The message carries the HRESULT in hex.
  EXPECT_NE(r.error().message().find("0x80041017"), std::string::npos) << "WBEM_E_INVALID_QUERY";

  // The query itself is valid, but the requested property does not exist; the error must name that
  // property.
  auto prop = wmiQuery(L"SELECT * FROM Win32_BIOS", {L"NoSuchProperty"});
  ASSERT_FALSE(prop.has_value());
  EXPECT_NE(prop.error().message().find("NoSuchProperty"), std::string::npos) << prop.error().message();
}

TEST(SysinfoWindows, WmiOnAThreadInitialisedForAnotherApartment) {
  // Starts as a failure, so a thread that never assigns it fails the test.
  Result<std::vector<WmiRow>> rows = fail("not run");
  std::thread t([&rows] {
    // The thread joins a single-threaded apartment first, and wmiQuery must still work there.
    // CoUninitialize runs only when this init succeeded, which keeps the calls balanced.
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    rows = wmiQuery(L"SELECT Manufacturer FROM Win32_BIOS", {L"Manufacturer"});
    if (SUCCEEDED(hr)) CoUninitialize();
  });
  t.join();
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_FALSE(rows->empty());
}

TEST(SysinfoWindows, TimezoneInEffect) {
  const TimezoneInfo tz = getTimezoneInfo();
  EXPECT_FALSE(tz.Name.empty());
  // The offset in minutes must match the local offset in seconds at this moment, divided by 60.
  EXPECT_EQ(tz.UTCOffsetMinutes, localOffsetSeconds(Timestamp::now().unixSeconds()) / 60);
}

TEST(SysinfoWindows, HostName) {
  auto host = getHostname();
  ASSERT_TRUE(host.has_value()) << host.error().message();
  EXPECT_FALSE(host->empty());
}

// Wine implements NetUserEnum only for other levels than 2, so there the collection ends at
// the account step with that call's error; on Windows it completes.
TEST(SysinfoWindows, FullInventory) {
  auto info = GetSystemInfo();
  if (underWine()) {
    ASSERT_FALSE(info.has_value()) << "Wine now answers NetUserEnum level 2: expect success here";
    // The inventory error must be the account step's error, passed through unchanged.
    EXPECT_EQ(info.error().message().rfind("NetUserEnum: ", 0), 0u) << info.error().message();
    auto users = getHumanUsers();
    ASSERT_FALSE(users.has_value());
    // Calling getHumanUsers alone gives the same error, so the inventory adds no wrapping.
    EXPECT_EQ(users.error(), info.error());
    return;
  }
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->OS->Type, "windows");
  EXPECT_TRUE(info->HumanUsers.has_value());
}

}  // namespace
}  // namespace corvel::sysinfo
