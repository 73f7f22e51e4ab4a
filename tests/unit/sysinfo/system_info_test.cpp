/*
 * Checks how a full inventory record is assembled and how the boot time behaves. The first test
 * feeds raw collector-style inputs through the rule functions for edition, BIOS date, firmware
 * probes, chassis and accounts, then compares the record's exact JSON. The second checks that
 * getBootTime gives one whole-second UTC value, the same on every thread, and that this value
 * agrees with a fresh computeBootTime.
 */
#include "sysinfo/system_info.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/json/codec.h"
#include "sysinfo/system_stats.h"
#include "sysinfo/windows_rules.h"

namespace corvel::sysinfo {
namespace {

// The wire form of a record as the collectors assemble it on a host with no firmware date,
// secure boot off, no organisation and no enabled account.
TEST(SysinfoRecords, CollectedInventoryWireForm) {
  SystemInfo info;
  info.Hostname = "host1";
  CurrentVersionValues cv;
  cv.productName = "Windows 10 Pro";
  cv.currentBuildNumber = "19045";
  cv.currentMajorVersionNumber = 10;
  cv.ubr = 3570;
  // No minor number is set, so it formats as 0: major 10, minor 0, build "19045" and UBR 3570 give
  // "10.0.19045.3570". The empty organisation is left out of the JSON, while the other empty
  // edition texts stay.
  info.OS = OSInfo{"windows", editionFromCurrentVersion(cv)};
  // A default WmiValue is null, which biosReleaseDate maps to the zero timestamp 0001-01-01. That
  // call succeeds, so the dereference is valid.
  WmiValue nullDate;
  // Empty product texts and a false secure-boot flag do not appear in the JSON. An empty enclosure
  // list gives code 0, which reads as "unknown".
  info.Hardware = HardwareInfo{ProductInfo{"QEMU", "", ""},
                               BIOSInfo{"SeaBIOS", "1.16", *biosReleaseDate(nullDate),
                                        BIOSSettings{firmwareMode(true, kErrorInvalidFunction),
                                                     secureBootEnabled(true, kErrorInvalidFunction, 0)}},
                               ChassisInfo{lookupChassisType(chassisTypeCode({}))}};
  info.Timezone = TimezoneInfo{"CET", 60};
  // The only account is disabled, so it is filtered out; humanUsers still encodes as [] rather
  // than being omitted.
  info.HumanUsers = humanUsersFromNetUsers({{"Administrator", "", kUfAccountDisable, kUserPrivAdmin}});
  EXPECT_EQ(*json::encode(info),
            R"({"hostname":"host1","os":{"type":"windows","edition":{"name":"Windows 10 Pro",)"
            R"("version":"10.0.19045.3570","displayVersion":"","installTime":"1970-01-01T00:00:00Z",)"
            R"("productID":"","registeredOwner":""}},"hardware":{"product":{"vendor":"QEMU"},)"
            R"("bios":{"vendor":"SeaBIOS","version":"1.16","releaseDate":"0001-01-01T00:00:00Z",)"
            R"("settings":{"mode":"Legacy"}},"chassis":{"type":"unknown"}},)"
            R"("timezone":{"name":"CET","utcOffsetMinutes":60},"humanUsers":[]})");
}

TEST(SysinfoBootTime, SameValueForTheLifeOfTheProcessFromAnyThread) {
  auto first = getBootTime();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Boot time is whole seconds in UTC, so it has no sub-second part and no offset.
  EXPECT_EQ(first->nanos(), 0);
  EXPECT_EQ(first->offsetSeconds(), 0);
  EXPECT_TRUE(first->before(Timestamp::now()));

  std::vector<Timestamp> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = getBootTime().value_or(Timestamp::zero()); });
  for (auto& t : threads) t.join();
  for (const auto& t : seen) EXPECT_EQ(t, *first);

  // A fresh computation lands within the truncation of the two whole-second readings.
  auto fresh = computeBootTime();
  ASSERT_TRUE(fresh.has_value());
  // fresh is plain Unix seconds. Two readings truncated at different moments may differ by one
  // second.
  EXPECT_LE(std::abs(*fresh - first->unixSeconds()), 1);
}

}  // namespace
}  // namespace corvel::sysinfo
