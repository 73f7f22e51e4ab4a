/*
 * Implements the collection steps for Linux. Each step reads files at the paths held in a
 * HostFiles object and passes their text to the pure rules in linux_rules. The read functions take
 * the paths as a parameter, and the get functions pass the single static HostFiles from
 * systemFiles. A missing optional file reads as empty text, while any other read error ends the
 * step with that error.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <ctime>

#include "base/fs/file.h"
#include "base/posix/util.h"
#include "sysinfo/host_files_linux.h"
#include "sysinfo/linux_rules.h"
#include "sysinfo/system_info.h"
#include "sysinfo/windows_rules.h"

namespace corvel::sysinfo {

namespace {

// The file's text, or "" when it does not exist.
Result<std::string> readOptional(const std::filesystem::path& path) {
  // Only a not-found error becomes empty text; errors such as a denied read are passed on.
  auto text = readFile(path);
  if (!text && text.error().isNotFound()) return std::string();
  return text;
}

// Uses the birth time of the root directory when statx reports one, then the modification time of
// the machine-id file, then the Unix epoch.
Timestamp installationTime(const HostFiles& files) {
  struct statx stx{};
  if (::statx(AT_FDCWD, files.rootDir.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME, &stx) == 0 &&
      (stx.stx_mask & STATX_BTIME) != 0 && (stx.stx_btime.tv_sec != 0 || stx.stx_btime.tv_nsec != 0))
    // Some file systems claim a birth time and give the epoch: that is none.
    return Timestamp::fromUnix(stx.stx_btime.tv_sec);
  struct stat st{};
  if (::stat(files.machineId.c_str(), &st) == 0) return Timestamp::fromUnix(st.st_mtim.tv_sec);
  return Timestamp::fromUnix(0);
}

const HostFiles& systemFiles() {
  // A function-local static is built once, on the first call, and is shared by every step.
  static const HostFiles files;
  return files;
}

}  // namespace

Result<EditionInfo> readEditionInfo(const HostFiles& files) {
  auto osRelease = readFile(files.osRelease);
  // The fallback path is tried only when the first file is missing; any other error from the first
  // path is reported.
  if (!osRelease && osRelease.error().isNotFound()) osRelease = readFile(files.osReleaseFallback);
  if (!osRelease) return fail(osRelease.error());
  // A missing machine id leaves ProductID empty.
  auto machineId = readOptional(files.machineId);
  if (!machineId) return fail(machineId.error());
  return editionFromOsRelease(parseOsRelease(*osRelease), trimText(*machineId), installationTime(files));
}

Result<HardwareInfo> readHardwareInfo(const HostFiles& files) {
  // The order of these names fixes the indices used below, for example v[5] for bios_date and v[6]
  // for chassis_type.
  const char* const kNames[] = {"sys_vendor",   "product_name", "product_serial", "bios_vendor",
                                "bios_version", "bios_date",    "chassis_type"};
  std::string v[std::size(kNames)];
  for (size_t i = 0; i < std::size(kNames); ++i) {
    auto text = readOptional(files.dmiDir / kNames[i]);
    if (!text) return fail(text.error());
    v[i] = trimText(*text);
  }
  // A missing date or chassis file gives empty text and so the zero time or code 0. Text that does
  // not parse fails the whole hardware step.
  auto releaseDate = parseDmiDate(v[5]);
  if (!releaseDate) return fail(releaseDate.error());
  auto code = parseChassisCode(v[6]);
  if (!code) return fail(code.error());

  HardwareInfo hw;
  hw.Product = ProductInfo{v[0], v[1], v[2]};
  BIOSSettings settings;
  settings.Mode = pathExists(files.efiDir) ? "UEFI" : "Legacy";
  auto efivar = readFile(files.secureBootVar);
  // Any failure to read the variable, including its absence, counts as secure boot off rather than
  // as an error.
  settings.IsSecurebootEnabled = efivar && secureBootFromEfivar(*efivar);
  hw.BIOS = BIOSInfo{v[3], v[4], *releaseDate, settings};
  hw.Chassis = ChassisInfo{lookupChassisType(*code)};
  return hw;
}

Result<std::vector<UserInfo>> readHumanUsers(const HostFiles& files, int64_t today) {
  AccountFiles account;
  auto passwd = readFile(files.passwd);
  if (!passwd) return fail(passwd.error());
  account.passwd = std::move(*passwd);
  // passwd is required, but an unreadable shadow file for any reason only leaves shadow absent,
  // and group and shells may be missing.
  if (auto shadow = readFile(files.shadow)) account.shadow = std::move(*shadow);
  auto group = readOptional(files.group);
  if (!group) return fail(group.error());
  account.group = std::move(*group);
  auto shells = readOptional(files.shells);
  if (!shells) return fail(shells.error());
  account.shells = std::move(*shells);
  return humanUsersFromAccountFiles(account, today);
}

Result<std::string> getHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the buffer keeps the zero-filled last byte as a terminator, even if
  // gethostname truncates the name without ending it.
  if (::gethostname(buf, sizeof buf - 1) != 0) return fail(format("gethostname: %s", std::strerror(errno)));
  return std::string(buf);
}

Result<OSInfo> getOSInfo() {
  auto edition = getEditionInfo();
  if (!edition) return fail(edition.error());
  return OSInfo{"linux", std::move(*edition)};
}

Result<EditionInfo> getEditionInfo() { return readEditionInfo(systemFiles()); }

Result<ProductInfo> getProductInfo() {
  // getProductInfo and getBIOSInfo each run the whole DMI read, so an error in any DMI file or in
  // the date fails both.
  auto hw = readHardwareInfo(systemFiles());
  if (!hw) return fail(hw.error());
  return *hw->Product;
}

Result<BIOSInfo> getBIOSInfo() {
  auto hw = readHardwareInfo(systemFiles());
  if (!hw) return fail(hw.error());
  return *hw->BIOS;
}

Result<int64_t> getChassisTypeCode() {
  // Reads only chassis_type, not the full set of DMI files.
  auto text = readOptional(systemFiles().dmiDir / "chassis_type");
  if (!text) return fail(text.error());
  return parseChassisCode(*text);
}

TimezoneInfo getTimezoneInfo() {
  ::tzset();
  const time_t now = ::time(nullptr);
  struct tm tm{};
  TimezoneInfo tz;
  if (::localtime_r(&now, &tm) == nullptr) return tz;
  tz.Name = tm.tm_zone != nullptr ? tm.tm_zone : "";
  // tm_gmtoff is in seconds east of UTC; for example, 19800 gives 330 minutes.
  tz.UTCOffsetMinutes = tm.tm_gmtoff / 60;
  return tz;
}

Result<std::vector<UserInfo>> getHumanUsers() {
  int64_t seconds = Timestamp::now().unixSeconds();
  int64_t today = seconds / 86400;
  // C++ division truncates toward zero, so this step floors instead: -1 seconds gives day -1
  // rather than day 0.
  if (seconds % 86400 < 0) --today;
  return readHumanUsers(systemFiles(), today);
}

}  // namespace corvel::sysinfo
