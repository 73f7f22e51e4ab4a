// clang-format off
#include "base/win/windows_include.h"
#include <lm.h>
// clang-format on

#include <cwchar>
#include <vector>

#include "base/timestamp.h"
#include "base/win/util.h"
#include "sysinfo/system_info.h"
#include "sysinfo/win_support_windows.h"
#include "sysinfo/windows_rules.h"
#include "sysinfo/windows_zones.h"
#include "sysinfo/wmi_windows.h"

namespace corvel::sysinfo {

namespace {

// What the hardware profile gives: the computer product, the BIOS and the firmware state.
struct HardwareProfile {
  std::string manufacturer;
  std::string model;
  std::string serialNumber;
  std::string biosManufacturer;
  std::string biosVersion;
  Timestamp biosReleaseDate;
  std::string firmwareMode;
  bool secureBoot = false;
};

// A column the row lacks yields a function-local static null value, so the returned reference
// stays valid and wmiText reads it as "".
const WmiValue& property(const WmiRow& row, std::string_view name) {
  static const WmiValue kNull;
  const auto it = row.find(name);
  return it == row.end() ? kNull : it->second;
}

std::string probeFirmwareMode() {
  // Only the failure and its error code matter here. firmwareMode turns a failure with
  // kErrorInvalidFunction into "Legacy" and every other outcome into "UEFI".
  const DWORD n = GetFirmwareEnvironmentVariableW(L"", L"{00000000-0000-0000-0000-000000000000}", nullptr, 0);
  const DWORD err = n == 0 ? GetLastError() : 0;
  return firmwareMode(n == 0, err);
}

bool probeSecureBoot() {
  // Reading firmware variables needs this privilege; without it the read fails and the state
  // reads as off.
  (void)enablePrivilege(L"SeSystemEnvironmentPrivilege");
  // Zeroed so that a failed read leaves 0, which secureBootEnabled reads as off.
  uint8_t value = 0;
  const DWORD n =
      GetFirmwareEnvironmentVariableW(L"SecureBoot", L"{8be4df61-93ca-11d2-aa0d-00e098032b8c}", &value, sizeof value);
  const DWORD err = n == 0 ? GetLastError() : 0;
  return secureBootEnabled(n == 0, err, value);
}

// Runs the Win32_ComputerSystem query, then the Win32_BIOS query, then the two firmware probes.
// Any query error or a bad ReleaseDate ends it with that error, while an empty computer-system
// result only leaves manufacturer and model empty.
Result<HardwareProfile> getHardwareProfile() {
  HardwareProfile p;
  auto system = wmiQuery(L"SELECT Manufacturer, Model FROM Win32_ComputerSystem", {L"Manufacturer", L"Model"});
  if (!system) return fail(system.error());
  if (!system->empty()) {
    p.manufacturer = wmiText(property(system->front(), "Manufacturer"));
    p.model = wmiText(property(system->front(), "Model"));
  }
  auto bios = wmiQuery(L"SELECT SerialNumber, Manufacturer, SMBIOSBIOSVersion, ReleaseDate FROM Win32_BIOS",
                       {L"SerialNumber", L"Manufacturer", L"SMBIOSBIOSVersion", L"ReleaseDate"});
  if (!bios) return fail(bios.error());
  // A BIOS result with no row fails the whole profile, whereas an empty computer-system result was
  // tolerated above.
  if (bios->empty()) return fail("Win32_BIOS: no instance");
  const WmiRow& row = bios->front();
  p.serialNumber = wmiText(property(row, "SerialNumber"));
  p.biosManufacturer = wmiText(property(row, "Manufacturer"));
  p.biosVersion = wmiText(property(row, "SMBIOSBIOSVersion"));
  // A null ReleaseDate gives the zero timestamp, and a non-text or malformed value fails the
  // profile.
  auto released = biosReleaseDate(property(row, "ReleaseDate"));
  if (!released) return fail(released.error());
  p.biosReleaseDate = *released;
  p.firmwareMode = probeFirmwareMode();
  p.secureBoot = probeSecureBoot();
  return p;
}

}  // namespace

Result<std::string> getHostname() {
  DWORD size = 0;
  // With no buffer the call only reports the length needed, terminating NUL included, so a size
  // still 0 afterwards means the query itself failed.
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return fail(win::lastError("GetComputerNameExW"));
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size))
    return fail(win::lastError("GetComputerNameExW"));
  // On success size counts the characters without the NUL, so resizing drops the terminator: a
  // 5-letter name is queried with size 6 and resized to 5.
  name.resize(size);
  return win::toUtf8(name);
}

Result<OSInfo> getOSInfo() {
  auto edition = getEditionInfo();
  if (!edition) return fail(edition.error());
  return OSInfo{"windows", std::move(*edition)};
}

// Missing or wrongly typed values do not fail: texts read as "" and integers as 0, so only failing
// to open the key is an error.
Result<EditionInfo> getEditionInfo() {
  auto key = openRegistryKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  if (!key) return fail(key.error());
  const HKEY k = key->get();
  CurrentVersionValues v;
  v.productName = readRegistryText(k, L"ProductName");
  v.displayVersion = readRegistryText(k, L"DisplayVersion");
  v.productId = readRegistryText(k, L"ProductId");
  v.registeredOwner = readRegistryText(k, L"RegisteredOwner");
  v.registeredOrganization = readRegistryText(k, L"RegisteredOrganization");
  v.currentBuildNumber = readRegistryText(k, L"CurrentBuildNumber");
  v.currentMajorVersionNumber = readRegistryInteger(k, L"CurrentMajorVersionNumber");
  v.currentMinorVersionNumber = readRegistryInteger(k, L"CurrentMinorVersionNumber");
  v.ubr = readRegistryInteger(k, L"UBR");
  v.installDate = readRegistryInteger(k, L"InstallDate");
  return editionFromCurrentVersion(v);
}

// Each call collects the full profile, firmware probes and privilege request included, and
// getBIOSInfo repeats the same work.
Result<ProductInfo> getProductInfo() {
  auto p = getHardwareProfile();
  if (!p) return fail(p.error());
  return ProductInfo{p->manufacturer, p->model, p->serialNumber};
}

Result<BIOSInfo> getBIOSInfo() {
  auto p = getHardwareProfile();
  if (!p) return fail(p.error());
  return BIOSInfo{p->biosManufacturer, p->biosVersion, p->biosReleaseDate,
                  BIOSSettings{p->firmwareMode, p->secureBoot}};
}

// Every row must convert, so one ChassisTypes that is neither null nor an integer list fails the
// call, even though only the first row's first code is used.
Result<int64_t> getChassisTypeCode() {
  auto rows = wmiQuery(L"SELECT ChassisTypes FROM Win32_SystemEnclosure", {L"ChassisTypes"});
  if (!rows) return fail(rows.error());
  std::vector<Win32_SystemEnclosure> enclosures;
  for (const auto& row : *rows) {
    auto e = enclosureFromValue(property(row, "ChassisTypes"));
    if (!e) return fail(e.error());
    enclosures.push_back(std::move(*e));
  }
  return chassisTypeCode(enclosures);
}

TimezoneInfo getTimezoneInfo() {
  DYNAMIC_TIME_ZONE_INFORMATION z{};
  const DWORD id = GetDynamicTimeZoneInformation(&z);
  if (id == TIME_ZONE_ID_INVALID) {
    // No zone information: the offset the time conversion uses, without a name.
    TimezoneInfo tz;
    // Uses the offset for the current instant, in whole minutes by truncating division (19800
    // seconds give 330). The other fields keep their defaults.
    tz.UTCOffsetMinutes = localOffsetSeconds(Timestamp::now().unixSeconds()) / 60;
    return tz;
  }
  // The name arrays have a fixed size and need not end in NUL, so wcsnlen bounds the read at the
  // array size.
  auto text = [](const wchar_t* s, size_t max) { return win::toUtf8(std::wstring_view(s, wcsnlen(s, max))); };
  WindowsZoneState state;
  state.keyName = text(z.TimeZoneKeyName, std::size(z.TimeZoneKeyName));
  state.standardName = text(z.StandardName, std::size(z.StandardName));
  state.daylightName = text(z.DaylightName, std::size(z.DaylightName));
  state.daylightInEffect = id == TIME_ZONE_ID_DAYLIGHT;
  state.bias = z.Bias;
  state.standardBias = z.StandardBias;
  state.daylightBias = z.DaylightBias;
  return timezoneFromWindowsZone(state);
}

Result<std::vector<UserInfo>> getHumanUsers() {
  BYTE* raw = nullptr;
  DWORD read = 0, total = 0;
  const NET_API_STATUS st =
      NetUserEnum(nullptr, 2, FILTER_NORMAL_ACCOUNT, &raw, MAX_PREFERRED_LENGTH, &read, &total, nullptr);
  // The buffer is owned before the status check, so it is freed on every return path.
  const NetApiPtr<USER_INFO_2> buffer(reinterpret_cast<USER_INFO_2*>(raw));
  if (st != NERR_Success) return fail(netApiError("NetUserEnum", st));
  // Success with a null buffer is reported as an error rather than read as zero accounts.
  if (!buffer) return fail("NetUserEnum: no result");
  std::vector<NetUserEntry> entries;
  entries.reserve(read);
  for (DWORD i = 0; i < read; ++i) {
    const USER_INFO_2& u = buffer.get()[i];
    NetUserEntry e;
    e.name = u.usri2_name != nullptr ? win::toUtf8(u.usri2_name) : std::string();
    e.fullName = u.usri2_full_name != nullptr ? win::toUtf8(u.usri2_full_name) : std::string();
    e.flags = u.usri2_flags;
    e.privilege = u.usri2_priv;
    entries.push_back(std::move(e));
  }
  return humanUsersFromNetUsers(entries);
}

}  // namespace corvel::sysinfo
