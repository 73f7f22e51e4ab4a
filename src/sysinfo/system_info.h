// The host inventory record: name, Windows edition and version, hardware, time zone and
// the enabled local accounts. Keys, order and omission rules are the wire format towards
// the endpoint service. Nested records are held as optional values: a collected record has
// every one of them; the empty record (nothing posted yet) has none.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/codec.h"
#include "base/result.h"
#include "base/timestamp.h"

namespace corvel::sysinfo {

struct EditionInfo {
  std::string Name;
  std::string Version;         // major.minor.build.revision
  std::string DisplayVersion;  // feature-release name; written even when empty
  Timestamp InstallationTime;  // UTC
  std::string ProductID;
  std::string RegisteredOwner;
  std::string RegisteredOrganization;

  bool operator==(const EditionInfo&) const = default;
  static constexpr auto jsonFields() {
    using E = EditionInfo;
    return std::tuple{json::field("name", &E::Name),
                      json::field("version", &E::Version),
                      json::field("displayVersion", &E::DisplayVersion),
                      json::field("installTime", &E::InstallationTime),
                      json::field("productID", &E::ProductID),
                      json::field("registeredOwner", &E::RegisteredOwner),
                      json::field("registeredOrganization", &E::RegisteredOrganization, json::kOmitEmpty)};
  }
};

struct OSInfo {
  std::string Type;  // "windows"
  std::optional<EditionInfo> Edition;

  bool operator==(const OSInfo&) const = default;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("type", &OSInfo::Type), json::field("edition", &OSInfo::Edition)};
  }
};

struct ProductInfo {
  std::string Vendor;
  std::string Model;
  std::string SerialNumber;

  bool operator==(const ProductInfo&) const = default;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("vendor", &ProductInfo::Vendor, json::kOmitEmpty),
                      json::field("model", &ProductInfo::Model, json::kOmitEmpty),
                      json::field("serialNumber", &ProductInfo::SerialNumber, json::kOmitEmpty)};
  }
};

struct BIOSSettings {
  std::string Mode;  // "UEFI" or "Legacy"
  bool IsSecurebootEnabled = false;

  bool operator==(const BIOSSettings&) const = default;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("mode", &BIOSSettings::Mode, json::kOmitEmpty),
                      json::field("isSecurebootEnabled", &BIOSSettings::IsSecurebootEnabled, json::kOmitEmpty)};
  }
};

struct BIOSInfo {
  std::string Vendor;
  std::string Version;
  std::optional<Timestamp> ReleaseDate;  // UTC; the zero time when the firmware gives none
  std::optional<BIOSSettings> Settings;

  bool operator==(const BIOSInfo&) const = default;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("vendor", &BIOSInfo::Vendor, json::kOmitEmpty),
                      json::field("version", &BIOSInfo::Version, json::kOmitEmpty),
                      json::field("releaseDate", &BIOSInfo::ReleaseDate),
                      json::field("settings", &BIOSInfo::Settings)};
  }
};

struct ChassisInfo {
  std::string Type;

  bool operator==(const ChassisInfo&) const = default;
  static constexpr auto jsonFields() { return std::tuple{json::field("type", &ChassisInfo::Type)}; }
};

struct HardwareInfo {
  std::optional<ProductInfo> Product;
  std::optional<BIOSInfo> BIOS;
  std::optional<ChassisInfo> Chassis;

  bool operator==(const HardwareInfo&) const = default;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("product", &HardwareInfo::Product), json::field("bios", &HardwareInfo::BIOS),
                      json::field("chassis", &HardwareInfo::Chassis)};
  }
};

struct TimezoneInfo {
  std::string Name;  // abbreviation of the zone in effect
  int64_t UTCOffsetMinutes = 0;  // positive east of UTC

  bool operator==(const TimezoneInfo&) const = default;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &TimezoneInfo::Name),
                      json::field("utcOffsetMinutes", &TimezoneInfo::UTCOffsetMinutes)};
  }
};

struct UserInfo {
  std::string Username;
  std::string FullName;
  bool IsEnabled = false;
  bool IsLocked = false;
  bool IsAdmin = false;
  bool PasswordNeverExpires = false;
  bool NoChangePassword = false;

  bool operator==(const UserInfo&) const = default;
  static constexpr auto jsonFields() {
    using U = UserInfo;
    return std::tuple{json::field("username", &U::Username),
                      json::field("fullName", &U::FullName),
                      json::field("isEnabled", &U::IsEnabled),
                      json::field("isLocked", &U::IsLocked),
                      json::field("isAdmin", &U::IsAdmin),
                      json::field("passwordNeverExpires", &U::PasswordNeverExpires),
                      json::field("noChangePassword", &U::NoChangePassword)};
  }
};

struct SystemInfo {
  std::string Hostname;
  std::optional<OSInfo> OS;
  std::optional<HardwareInfo> Hardware;
  std::optional<TimezoneInfo> Timezone;
  // Absent in the empty record (written null); a collected record writes [] when empty.
  std::optional<std::vector<UserInfo>> HumanUsers;

  bool operator==(const SystemInfo&) const = default;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("hostname", &SystemInfo::Hostname), json::field("os", &SystemInfo::OS),
                      json::field("hardware", &SystemInfo::Hardware), json::field("timezone", &SystemInfo::Timezone),
                      json::field("humanUsers", &SystemInfo::HumanUsers)};
  }
};

// ---- collection ----------------------------------------------------------------------------
//
// GetSystemInfo collects the inventory afresh, in this order: host name, OS edition, hardware
// (product, BIOS, chassis), time zone, human users. The first step that fails ends it with
// that step's error, which names the platform call and carries the platform's description
// ("NetUserEnum: ..."); no record is returned then. Nothing is cached between calls.
//
// Windows: GetComputerNameExW (physical DNS host name); the CurrentVersion registry key;
// WMI (Win32_ComputerSystem, Win32_BIOS, Win32_SystemEnclosure) with COM initialised on the
// calling thread; the firmware variables; NetUserEnum level 2. Linux: gethostname,
// os-release, /etc/machine-id, /sys/class/dmi/id, /sys/firmware/efi, localtime and the
// account files (see host_files_linux.h).
Result<SystemInfo> GetSystemInfo();

// The steps, each collecting one part as GetSystemInfo does.

// The computer's physical DNS host name (Windows), gethostname (Linux).
Result<std::string> getHostname();
// Type "windows" (or "linux") and the edition.
Result<OSInfo> getOSInfo();
// Windows: the CurrentVersion values (missing ones "" or 0); failing only when the key
// cannot be opened. Linux: os-release, machine id, installation time.
Result<EditionInfo> getEditionInfo();
Result<HardwareInfo> getHardwareInfo();
// Manufacturer, model and serial number; fails when the hardware profile cannot be read
// (Windows: a WMI failure or no Win32_BIOS instance).
Result<ProductInfo> getProductInfo();
// BIOS vendor, version, release date (the zero time when there is none), firmware mode and
// secure boot. Windows: fails like getProductInfo, or on a release date that does not parse.
Result<BIOSInfo> getBIOSInfo();
Result<ChassisInfo> getChassisInfo();
// The SMBIOS chassis type code of the first enclosure (0 when there is none).
Result<int64_t> getChassisTypeCode();
// The abbreviation and offset of the local zone in effect now; cannot fail.
TimezoneInfo getTimezoneInfo();
// The enabled local accounts in the platform's order; an empty list when there are none.
Result<std::vector<UserInfo>> getHumanUsers();

}  // namespace corvel::sysinfo
