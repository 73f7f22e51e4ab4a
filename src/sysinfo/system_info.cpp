/*
 * Builds the inventory record from the platform steps, calling each once in a fixed order and
 * stopping at the first failure, whose error is passed on unchanged. getHardwareInfo and
 * getChassisInfo combine lower steps in the same way, so a failure in product, BIOS or chassis
 * ends the whole collection.
 */
#include "sysinfo/system_info.h"

#include "sysinfo/windows_rules.h"

namespace corvel::sysinfo {

Result<SystemInfo> GetSystemInfo() {
  auto host = getHostname();
  if (!host) return fail(host.error());
  auto os = getOSInfo();
  if (!os) return fail(os.error());
  auto hardware = getHardwareInfo();
  if (!hardware) return fail(hardware.error());
  // The time zone step cannot fail, so it has no error check.
  TimezoneInfo zone = getTimezoneInfo();
  auto users = getHumanUsers();
  if (!users) return fail(users.error());

  SystemInfo info;
  info.Hostname = std::move(*host);
  info.OS = std::move(*os);
  info.Hardware = std::move(*hardware);
  info.Timezone = std::move(zone);
  info.HumanUsers = std::move(*users);
  return info;
}

Result<HardwareInfo> getHardwareInfo() {
  auto product = getProductInfo();
  if (!product) return fail(product.error());
  auto bios = getBIOSInfo();
  if (!bios) return fail(bios.error());
  auto chassis = getChassisInfo();
  if (!chassis) return fail(chassis.error());
  HardwareInfo hw;
  hw.Product = std::move(*product);
  hw.BIOS = std::move(*bios);
  hw.Chassis = std::move(*chassis);
  return hw;
}

Result<ChassisInfo> getChassisInfo() {
  auto code = getChassisTypeCode();
  if (!code) return fail(code.error());
  // The numeric code becomes the type text through lookupChassisType.
  return ChassisInfo{lookupChassisType(*code)};
}

}  // namespace corvel::sysinfo
