// Where the Linux collectors read the host's data, and the collectors over a given set of
// locations (tests point them at fixture files). Linux build only.
//
// Reading rules: a missing /etc/machine-id, DMI folder or file, a missing efivar, a missing /etc/shadow (or one
// that cannot be read), a missing /etc/group or /etc/shells and a missing utmp file are not
// failures (empty text, the zero date, code 0, no accounts flags, no sessions). Other read
// errors fail with "open <path>: <reason>" or "read <path>: <reason>".
#pragma once

#include <paths.h>

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sysinfo/linux_rules.h"
#include "sysinfo/system_info.h"
#include "sysinfo/system_stats.h"

namespace corvel::sysinfo {

struct HostFiles {
  std::filesystem::path osRelease{"/etc/os-release"};
  std::filesystem::path osReleaseFallback{"/usr/lib/os-release"};  // read when osRelease is missing
  std::filesystem::path machineId{"/etc/machine-id"};
  std::filesystem::path rootDir{"/"};  // its birth time is the installation time
  std::filesystem::path dmiDir{"/sys/class/dmi/id"};
  std::filesystem::path efiDir{"/sys/firmware/efi"};  // present on UEFI hosts
  std::filesystem::path secureBootVar{
      "/sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c"};
  std::filesystem::path passwd{"/etc/passwd"};
  std::filesystem::path shadow{"/etc/shadow"};
  std::filesystem::path group{"/etc/group"};
  std::filesystem::path shells{"/etc/shells"};
  std::filesystem::path utmp{_PATH_UTMP};
};

// Edition from os-release (osRelease, else osReleaseFallback; both missing fails). The
// installation time is the birth time of rootDir where its file system records one (a birth
// time of exactly 1970-01-01T00:00:00Z counts as none), else
// the modification time of machineId, else 1970-01-01; whole seconds.
Result<EditionInfo> readEditionInfo(const HostFiles& files);

// Product (sys_vendor, product_name, product_serial), BIOS (bios_vendor, bios_version,
// bios_date by parseDmiDate; mode "UEFI" when efiDir exists, else "Legacy"; secure boot from
// the efivar) and the chassis (chassis_type through lookupChassisType).
Result<HardwareInfo> readHardwareInfo(const HostFiles& files);

// humanUsersFromAccountFiles over the account files; a missing passwd fails.
Result<std::vector<UserInfo>> readHumanUsers(const HostFiles& files, int64_t today);

// The records of a utmp file (a trailing partial record is ignored); a missing file gives none.
Result<std::vector<LoginRecord>> readLoginRecords(const std::filesystem::path& utmp);

// sessionsFromLoginRecords over the utmp file, with a process counted alive when kill(pid, 0)
// finds it and the administrator rule over passwd and group.
Result<std::vector<UserSession>> readUserSessions(const HostFiles& files, std::string_view hostname);

}  // namespace corvel::sysinfo
