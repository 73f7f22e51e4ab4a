/*
 * Exercises the Linux collectors against files: readEditionInfo, readHardwareInfo and
 * readHumanUsers take a HostFiles set of paths, so each test points them into a fresh temporary
 * folder, writes only the files its case needs, and checks how absent files are defaulted or
 * reported. The last test runs GetSystemInfo and getTimezoneInfo on the real host and checks only
 * that fields are filled and consistent.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_util.h"
#include "sysinfo/host_files_linux.h"
#include "sysinfo/system_info.h"

namespace corvel::sysinfo {
namespace {

using corvel::testing::TempDir;
using corvel::testing::writeText;

// Every location inside a fixture folder; nothing there until a test writes it.
HostFiles fixtureFiles(const TempDir& dir) {
  HostFiles f;
  f.osRelease = dir / "etc-os-release";
  f.osReleaseFallback = dir / "usr-lib-os-release";
  f.machineId = dir / "machine-id";
  // A missing directory, so no root birth time is found unless a test swaps in a real root.
  f.rootDir = dir / "no-such-root";
  f.dmiDir = dir / "dmi";
  f.efiDir = dir / "efi";
  f.secureBootVar = dir / "efi" / "SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c";
  f.passwd = dir / "passwd";
  f.shadow = dir / "shadow";
  f.group = dir / "group";
  f.shells = dir / "shells";
  f.utmp = dir / "utmp";
  return f;
}

void setMtime(const std::filesystem::path& p, int64_t seconds) {
  // The first entry sets the access time and the second the modification time, both in whole
  // seconds; flag 0 follows symlinks.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(SysinfoLinux, EditionFromOsReleaseMachineIdAndInstallTime) {
  TempDir dir;
  const HostFiles f = fixtureFiles(dir);

  // With neither os-release file present the error is not-found and its message names the fallback
  // path.
  auto none = readEditionInfo(f);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().isNotFound());
  EXPECT_NE(none.error().message().find("usr-lib-os-release"), std::string::npos) << none.error().message();

  // Only the fallback exists; no machine id: empty id and the 1970 time.
  writeText(f.osReleaseFallback, "PRETTY_NAME=\"Fallback OS\"\nVERSION_ID=1\n");
  auto fallback = readEditionInfo(f);
  ASSERT_TRUE(fallback.has_value()) << fallback.error().message();
  EXPECT_EQ(fallback->Name, "Fallback OS");
  EXPECT_EQ(fallback->ProductID, "");
  // No machine id gives an empty product id and the Unix epoch as install time.
  EXPECT_EQ(fallback->InstallationTime.toString(), "1970-01-01T00:00:00Z");

  // The first file wins; with no birth time of the root, the machine id's modification time.
  writeText(f.osRelease, "PRETTY_NAME=\"Main OS\"\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n");
  writeText(f.machineId, "0123456789abcdef0123456789abcdef\n");
  // With no root birth time the install time is this modification time, which fixes the expected
  // value below.
  setMtime(f.machineId, 1622536200);
  auto main = readEditionInfo(f);
  ASSERT_TRUE(main.has_value()) << main.error().message();
  EXPECT_EQ(main->Name, "Main OS");
  EXPECT_EQ(main->Version, "12");
  EXPECT_EQ(main->DisplayVersion, "bookworm");
  EXPECT_EQ(main->ProductID, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(main->InstallationTime.toString(), "2021-06-01T08:30:00Z");

  // A root whose file system records a birth time: that time, in whole seconds.
  HostFiles withRoot = f;
  withRoot.rootDir = dir.path();
  struct statx stx{};
  // Asks whether this file system records a birth time; when it does not, or reports zero, the
  // machine id time is expected instead.
  ASSERT_EQ(::statx(AT_FDCWD, dir.path().c_str(), 0, STATX_BTIME, &stx), 0);
  auto born = readEditionInfo(withRoot);
  ASSERT_TRUE(born.has_value());
  if ((stx.stx_mask & STATX_BTIME) && stx.stx_btime.tv_sec != 0)
    EXPECT_EQ(born->InstallationTime, Timestamp::fromUnix(stx.stx_btime.tv_sec));
  else
    EXPECT_EQ(born->InstallationTime.toString(), "2021-06-01T08:30:00Z");
}

TEST(SysinfoLinux, HardwareWithoutDmiOrEfiIsEmptyNotAFailure) {
  TempDir dir;
  auto hw = readHardwareInfo(fixtureFiles(dir));
  ASSERT_TRUE(hw.has_value()) << hw.error().message();
  // Absent DMI files read as empty strings and a zero date, no EFI directory means Legacy with
  // secure boot off, and an absent chassis type reads as "unknown".
  EXPECT_EQ(*hw->Product, ProductInfo{});
  EXPECT_EQ(hw->BIOS->Vendor, "");
  EXPECT_TRUE(hw->BIOS->ReleaseDate->isZero());
  EXPECT_EQ(*hw->BIOS->Settings, (BIOSSettings{"Legacy", false}));
  EXPECT_EQ(hw->Chassis->Type, "unknown");
}

TEST(SysinfoLinux, HardwareFromDmiAndEfi) {
  TempDir dir;
  const HostFiles f = fixtureFiles(dir);
  std::filesystem::create_directories(f.dmiDir);
  // An existing EFI directory switches the mode to UEFI; the secure boot variable then decides the
  // flag.
  std::filesystem::create_directories(f.efiDir);
  writeText(f.dmiDir / "sys_vendor", "LENOVO\n");
  writeText(f.dmiDir / "product_name", "20XW0026GE\n");
  writeText(f.dmiDir / "product_serial", "PF2ABCDE\n");
  writeText(f.dmiDir / "bios_vendor", "LENOVO\n");
  writeText(f.dmiDir / "bios_version", "N32ET75W (1.51 )\n");
  writeText(f.dmiDir / "bios_date", "05/14/2019\n");
  writeText(f.dmiDir / "chassis_type", "10\n");
  writeText(f.secureBootVar, std::string("\x06\0\0\0\x01", 5));
  auto hw = readHardwareInfo(f);
  ASSERT_TRUE(hw.has_value()) << hw.error().message();
  EXPECT_EQ(*hw->Product, (ProductInfo{"LENOVO", "20XW0026GE", "PF2ABCDE"}));
  EXPECT_EQ(hw->BIOS->Vendor, "LENOVO");
  // Only the trailing newline is stripped; spaces inside the version stay.
  EXPECT_EQ(hw->BIOS->Version, "N32ET75W (1.51 )");
  EXPECT_EQ(hw->BIOS->ReleaseDate->toString(), "2019-05-14T00:00:00Z");
  EXPECT_EQ(*hw->BIOS->Settings, (BIOSSettings{"UEFI", true}));
  // Chassis code 10 maps to "notebook".
  EXPECT_EQ(hw->Chassis->Type, "notebook");

  writeText(f.secureBootVar, std::string("\x06\0\0\0\0", 5));
  EXPECT_FALSE(readHardwareInfo(f)->BIOS->Settings->IsSecurebootEnabled);

  // A malformed BIOS date fails the whole hardware read instead of leaving the date zero.
  writeText(f.dmiDir / "bios_date", "2019-05-14\n");
  auto bad = readHardwareInfo(f);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("parsing BIOS date"), std::string::npos);
}

TEST(SysinfoLinux, HumanUsersFromAccountFiles) {
  TempDir dir;
  const HostFiles f = fixtureFiles(dir);
  // The passwd file is required; without it the read fails with a message naming passwd.
  auto missing = readHumanUsers(f, 19000);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("passwd"), std::string::npos);

  writeText(f.passwd, "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000:Alice,,,:/home/alice:/bin/bash\n");
  writeText(f.shells, "/bin/bash\n");
  // No shadow and no group file: no shadow flags, only uid 0 is an administrator.
  auto plain = readHumanUsers(f, 19000);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  ASSERT_EQ(plain->size(), 2u);
  // Without shadow alice is neither locked nor never-expiring, and her full name stops at the
  // first comma.
  EXPECT_EQ((*plain)[1], (UserInfo{"alice", "Alice", true, false, false, false, false}));
  EXPECT_TRUE((*plain)[0].IsAdmin);

  writeText(f.shadow, "root:!:19000:0:99999:7:::\nalice:$6$x:19000:0:99999:7::18999:\n");
  writeText(f.group, "sudo:x:27:alice\n");
  auto shadowed = readHumanUsers(f, 19000);
  ASSERT_TRUE(shadowed.has_value());
  // alice's expiry day 18999 is before 19000, so she is dropped; root's "!" password makes him
  // locked.
  ASSERT_EQ(shadowed->size(), 1u) << "alice's account has expired";
  EXPECT_EQ((*shadowed)[0], (UserInfo{"root", "root", true, true, true, true, false}));
}

TEST(SysinfoLinux, CollectorsOnThisHost) {
  char host[256] = {};
  // One byte short of the buffer, so the zeroed array keeps a terminating NUL even if the name is
  // cut.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  auto info = GetSystemInfo();
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->Hostname, host);
  EXPECT_EQ(info->OS->Type, "linux");
  EXPECT_FALSE(info->OS->Edition->Name.empty());
  EXPECT_FALSE(info->Hardware->BIOS->Settings->Mode.empty());
  EXPECT_FALSE(info->Hardware->Chassis->Type.empty());
  EXPECT_TRUE(info->HumanUsers.has_value());
  const TimezoneInfo tz = getTimezoneInfo();
  EXPECT_FALSE(tz.Name.empty());
  // The offset in minutes must equal the current local offset in seconds divided by 60.
  EXPECT_EQ(tz.UTCOffsetMinutes, localOffsetSeconds(Timestamp::now().unixSeconds()) / 60);
}

}  // namespace
}  // namespace corvel::sysinfo
