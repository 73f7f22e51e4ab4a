/*
 * Table-driven checks of the Windows rule functions. These turn raw WMI values, registry values,
 * firmware probe results, NetUserEnum entries and logon-session data into inventory fields. Each
 * test builds its inputs by hand and asserts the exact text, timestamp or JSON produced. That
 * includes the fallbacks for null, wrong-kind, out-of-range and missing values and the rules that
 * decide which accounts and sessions are reported.
 */
#include "sysinfo/windows_rules.h"

#include <gtest/gtest.h>

#include "base/json/codec.h"

namespace corvel::sysinfo {
namespace {

TEST(SysinfoChassis, TableAndCodeSelection) {
  const std::pair<int64_t, const char*> table[] = {
      {-1, "other"},   {0, "unknown"},      {1, "other"},           {2, "unknown"},
      {3, "desktop"},  {9, "laptop"},       {10, "notebook"},       {17, "main system chassis"},
      {23, "rackmount chassis"}, {24, "sealed-case pc"}, {25, "other"}, {30, "other"},
  };
  // Codes outside the table, negative or from 25 up here, read as "other"; 0 and 2 read as
  // "unknown".
  for (const auto& [code, text] : table) EXPECT_EQ(lookupChassisType(code), text) << code;

  using Rows = std::vector<Win32_SystemEnclosure>;
  // The code is the first entry of the first enclosure row. No rows, or an empty list in that row,
  // give 0.
  EXPECT_EQ(chassisTypeCode(Rows{}), 0);
  EXPECT_EQ(chassisTypeCode(Rows{{{}}}), 0);
  EXPECT_EQ(chassisTypeCode(Rows{{{9, 10}}}), 9);
  // An empty first row gives 0 even when a later row has codes.
  EXPECT_EQ(chassisTypeCode(Rows{{{}}, {{3}}}), 0) << "only the first row counts";
  EXPECT_EQ(chassisTypeCode(Rows{{{3}}, {{9}}}), 3);
  EXPECT_EQ(lookupChassisType(chassisTypeCode(Rows{{{9, 10}}})), "laptop");
}

TEST(SysinfoChassis, EnclosureValueKinds) {
  WmiValue list;
  list.kind = WmiValue::Kind::kIntegerList;
  list.integers = {9, 10};
  // An integer list becomes ChassisTypes unchanged. A null value gives no codes, and text is an
  // error naming the class and property.
  ASSERT_TRUE(enclosureFromValue(list).has_value());
  EXPECT_EQ(enclosureFromValue(list)->ChassisTypes, (std::vector<int64_t>{9, 10}));
  EXPECT_TRUE(enclosureFromValue(WmiValue{})->ChassisTypes.empty()) << "null: no codes";
  WmiValue text;
  text.kind = WmiValue::Kind::kText;
  text.text = "9";
  auto r = enclosureFromValue(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Win32_SystemEnclosure.ChassisTypes: not a list of integers");
}

TEST(SysinfoCim, DatetimeTexts) {
  // Fourteen date-time digits, then an optional fraction of one to six digits and an optional
  // signed offset. The offset is dropped and the time taken as UTC, so "+060" still gives 08:30Z.
  const std::pair<const char*, const char*> good[] = {
      {"20190514000000.000000+000", "2019-05-14T00:00:00Z"},
      {"20210601083000.123456+060", "2021-06-01T08:30:00.123456Z"},  // offset ignored
      {"20190514000000.000000-300", "2019-05-14T00:00:00Z"},
      {"20200229235959.5+000", "2020-02-29T23:59:59.5Z"},
      {"20190514000000", "2019-05-14T00:00:00Z"},
      {"20190514000000+000", "2019-05-14T00:00:00Z"},
  };
  for (const auto& [text, want] : good) {
    auto t = parseCimDateTime(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error().message();
    EXPECT_EQ(t->toString(), want) << text;
  }
  // Each field is checked against the calendar and clock, so month 13, 30 February and hour 24 all
  // fail, as do wildcards and malformed separators.
  const char* bad[] = {
      "",
      "+000",
      "2019051400000",                // too short
      "20191314000000.000000+000",    // month 13
      "20190230000000.000000+000",    // 30 February
      "20190514240000.000000+000",    // hour 24
      "20190514000000.1234567+000",   // seven fraction digits
      "20190514000000.+000",          // point without digits
      "20190514******.******+***",    // wildcards
      "20190514000000x000000+000",
  };
  for (const char* text : bad) {
    auto t = parseCimDateTime(text);
    ASSERT_FALSE(t.has_value()) << text;
    // Every error quotes the rejected text.
    EXPECT_NE(t.error().message().find(std::string("parsing CIM datetime \"") + text + "\""), std::string::npos)
        << t.error().message();
  }
}

TEST(SysinfoCim, BiosReleaseDateValueKinds) {
  auto null = biosReleaseDate(WmiValue{});
  ASSERT_TRUE(null.has_value());
  // Null maps to the zero timestamp rather than failing.
  EXPECT_EQ(null->toString(), "0001-01-01T00:00:00Z");

  WmiValue text;
  text.kind = WmiValue::Kind::kText;
  text.text = "20190514000000.000000+000";
  EXPECT_EQ(biosReleaseDate(text)->toString(), "2019-05-14T00:00:00Z");

  text.text = "garbage";
  // Unparsable text is a failure, not the zero date.
  EXPECT_FALSE(biosReleaseDate(text).has_value());

  WmiValue number;
  number.kind = WmiValue::Kind::kInteger;
  number.integer = 20190514;
  auto r = biosReleaseDate(number);
  ASSERT_FALSE(r.has_value());
  // An integer kind is rejected with a message naming the class and property.
  EXPECT_EQ(r.error().message(), "Win32_BIOS.ReleaseDate: not a text");
}

TEST(SysinfoCim, TextOfValueKinds) {
  WmiValue v;
  EXPECT_EQ(wmiText(v), "");
  v.kind = WmiValue::Kind::kInteger;
  v.integer = 5;
  // wmiText returns text only for the text kind; null and every other kind give "".
  EXPECT_EQ(wmiText(v), "") << "a property that is not a string reads as empty";
  v.kind = WmiValue::Kind::kText;
  v.text = "QEMU";
  EXPECT_EQ(wmiText(v), "QEMU");
}

TEST(SysinfoEdition, CurrentVersionValues) {
  CurrentVersionValues full;
  full.productName = "Windows 10 Pro";
  full.displayVersion = "22H2";
  full.productId = "00330-80000-00000-AA111";
  full.registeredOwner = "Owner";
  full.registeredOrganization = "Org";
  full.currentBuildNumber = "19045";
  full.currentMajorVersionNumber = 10;
  full.currentMinorVersionNumber = 0;
  full.ubr = 3570;
  full.installDate = 1622536200;  // 2021-06-01T08:30:00Z
  const EditionInfo e = editionFromCurrentVersion(full);
  EXPECT_EQ(e.Name, "Windows 10 Pro");
  // The version is major.minor.build.UBR.
  EXPECT_EQ(e.Version, "10.0.19045.3570");
  EXPECT_EQ(e.DisplayVersion, "22H2");
  EXPECT_EQ(e.ProductID, "00330-80000-00000-AA111");
  EXPECT_EQ(e.RegisteredOwner, "Owner");
  EXPECT_EQ(e.RegisteredOrganization, "Org");
  // installDate is Unix seconds.
  EXPECT_EQ(e.InstallationTime.toString(), "2021-06-01T08:30:00Z");

  // An older host: no DisplayVersion, no major/minor numbers, no organisation, no install date.
  CurrentVersionValues old;
  old.productName = "Windows 7 Professional";
  old.currentBuildNumber = "7601";
  old.ubr = 24546;
  const EditionInfo o = editionFromCurrentVersion(old);
  // Missing major and minor numbers read as 0.
  EXPECT_EQ(o.Version, "0.0.7601.24546");
  // An empty organisation is left out of the JSON, while empty displayVersion, productID and owner
  // stay. An unset install date encodes as the Unix epoch.
  EXPECT_EQ(*json::encode(o),
            R"({"name":"Windows 7 Professional","version":"0.0.7601.24546","displayVersion":"",)"
            R"("installTime":"1970-01-01T00:00:00Z","productID":"","registeredOwner":""})");
}

TEST(SysinfoEdition, VersionFormatTakesWholeRegistryIntegers) {
  EXPECT_EQ(formatWindowsVersion(10, 0, "19045", 3570), "10.0.19045.3570");
  // Values above 32 bits are printed whole. An empty build text leaves an empty part between two
  // dots.
  EXPECT_EQ(formatWindowsVersion(4294967295ULL, 8589934592ULL, "", 0), "4294967295.8589934592..0");
}

TEST(SysinfoFirmware, Probes) {
  // The first argument marks a failed probe. Only a failure with kErrorInvalidFunction means
  // Legacy; success or any other error means UEFI.
  EXPECT_EQ(firmwareMode(true, kErrorInvalidFunction), "Legacy");
  EXPECT_EQ(firmwareMode(true, 998), "UEFI") << "another error still means UEFI";
  EXPECT_EQ(firmwareMode(true, 1314), "UEFI");
  EXPECT_EQ(firmwareMode(false, 0), "UEFI");

  // Secure boot counts as on only when the probe succeeded and the value is non-zero.
  EXPECT_TRUE(secureBootEnabled(false, 0, 1));
  EXPECT_FALSE(secureBootEnabled(false, 0, 0));
  EXPECT_FALSE(secureBootEnabled(true, kErrorInvalidFunction, 1));
  EXPECT_FALSE(secureBootEnabled(true, 1314, 0));
}

TEST(SysinfoAccounts, FlagsAndHumanUsers) {
  // Entries flagged kUfAccountDisable are dropped. A locked-out account stays in the list.
  const std::vector<NetUserEntry> entries = {
      {"Administrator", "", kUfAccountDisable | kUfDontExpirePasswd, kUserPrivAdmin},
      {"alice", "Alice Liddell", kUfLockout | kUfPasswdCantChange, 1},
      {"Guest", "", kUfAccountDisable | kUfPasswdCantChange, 0},
      {"bob", "", kUfDontExpirePasswd, kUserPrivAdmin},
      {"WDAGUtilityAccount", "", 0x200, 1},  // enabled built-in: counts
  };
  const auto users = humanUsersFromNetUsers(entries);
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0], (UserInfo{"alice", "Alice Liddell", true, true, false, false, true}));
  EXPECT_EQ(users[1], (UserInfo{"bob", "", true, false, true, true, false}));
  EXPECT_EQ(users[2].Username, "WDAGUtilityAccount");

  // userFromNetUser converts a disabled account too; the filtering happens only in
  // humanUsersFromNetUsers.
  const UserInfo disabledAdmin = userFromNetUser(entries[0]);
  EXPECT_FALSE(disabledAdmin.IsEnabled);
  EXPECT_TRUE(disabledAdmin.IsAdmin);
  EXPECT_TRUE(disabledAdmin.PasswordNeverExpires);

  EXPECT_TRUE(humanUsersFromNetUsers({entries[0], entries[2]}).empty());
}

TEST(SysinfoSessions, LogonTypeTexts) {
  // Only 2, 10 and 11 have names; every other type reads as "UNKNOWN".
  EXPECT_EQ(logonTypeText(2), "INTERACTIVE_LOGON");
  EXPECT_EQ(logonTypeText(10), "REMOTE_INTERACTIVE_LOGON");
  EXPECT_EQ(logonTypeText(11), "CACHED_INTERACTIVE_LOGON");
  EXPECT_EQ(logonTypeText(3), "UNKNOWN");
  EXPECT_EQ(logonTypeText(0), "UNKNOWN");
}

TEST(SysinfoSessions, FileTimes) {
  // The FILETIME of the Unix epoch, counted in 100 ns ticks from 1601.
  constexpr int64_t kUnixEpoch = 116444736000000000LL;
  EXPECT_EQ(timestampFromFileTime(kUnixEpoch).toString(), "1970-01-01T00:00:00Z");
  // Full 100 ns precision is kept: 1234567 ticks are 0.1234567 s.
  EXPECT_EQ(timestampFromFileTime(kUnixEpoch + 1234567).toString(), "1970-01-01T00:00:00.1234567Z");
  EXPECT_EQ(timestampFromFileTime(0).toString(), "1601-01-01T00:00:00Z");
  // 2021-06-01T06:13:02.1234567Z
  const int64_t t = kUnixEpoch + 1622527982LL * 10'000'000 + 1234567;
  const Timestamp ts = timestampFromFileTime(t);
  EXPECT_EQ(ts.toString(), "2021-06-01T06:13:02.1234567Z");
  // withOffset keeps the instant and shows the local clock: 06:13 UTC at +02:00 is 08:13.
  EXPECT_EQ(ts.withOffset(7200).toString(), "2021-06-01T08:13:02.1234567+02:00");
}

constexpr int64_t kDay1 = 116444736000000000LL + 1622527982LL * 10'000'000;  // 2021-06-01T06:13:02Z

// Defaults give no DNS domain and a present SID.
LogonSessionData session(uint64_t id, uint32_t type, std::string user, std::string domain, int64_t time,
                         std::string dns = "", bool sid = true) {
  return LogonSessionData{id, type, std::move(user), std::move(domain), std::move(dns), time, sid};
}

TEST(SysinfoSessions, SelectionRules) {
  // A session is kept only when it has a SID, an interactive, remote or cached logon type and an
  // entry in the process map. It must also not be one of the window-manager or font-driver
  // accounts. A user matched across sessions regardless of case is reported once, from the first
  // qualifying session in list order. That drops sessions 1, 3 to 7, 9 and 11 here.
  const std::vector<LogonSessionData> sessions = {
      session(1, 3, "alice", "HOST1", kDay1),                      // network logon
      session(2, 2, "Alice", "host1", kDay1 + 10),                 // console logon
      session(3, 10, "ALICE", "Host1", kDay1 + 20),                // same user again, remote
      session(4, 2, "DWM-1", "Window Manager", kDay1),             // desktop window manager
      session(5, 2, "UMFD-0", "Font Driver Host", kDay1),          // font driver host
      session(6, 5, "SYSTEM", "NT AUTHORITY", kDay1),              // service logon
      session(7, 11, "bob", "CONTOSO", kDay1 + 30, "contoso.com"), // no running process
      session(8, 10, "Bob", "contoso", kDay1 + 40, "Contoso.COM"), // first of bob's with a process
      session(9, 2, "carol", "HOST1", kDay1, "", false),           // no SID
      session(10, 11, "Carol", "HOST1", kDay1 + 1234567),          // cached
      session(11, 4, "batch", "HOST1", kDay1),                     // batch logon
  };
  const SessionProcesses processes = {{1, true}, {2, false}, {3, true}, {4, false}, {5, false}, {6, true},
                                      {8, true}, {9, true},  {10, true}, {11, true}};
  // The user name comes out lower-cased and the domain upper-cased. IsLocal holds when the domain
  // equals the host name upper-cased, "HOST1" here.
  const auto out = selectUserSessions(sessions, processes, "Host1");
  ASSERT_EQ(out.size(), 3u);

  EXPECT_EQ(out[0].Username, "alice");
  EXPECT_EQ(out[0].Domain, "HOST1");
  EXPECT_TRUE(out[0].IsLocal);
  // IsAdmin comes from the process-map flag of the chosen session.
  EXPECT_FALSE(out[0].IsAdmin) << "the flag of session 2's process, not of session 3's";
  EXPECT_EQ(out[0].LogonType, "INTERACTIVE_LOGON");
  EXPECT_EQ(out[0].StartTime->utc(), timestampFromFileTime(kDay1 + 10));
  // The start time carries the local offset in effect at that instant.
  EXPECT_EQ(out[0].StartTime->offsetSeconds(), localOffsetSeconds(out[0].StartTime->unixSeconds()));
  EXPECT_EQ(out[0].DNSDomainName, "");

  EXPECT_EQ(out[1].Username, "bob");
  EXPECT_EQ(out[1].Domain, "CONTOSO");
  EXPECT_FALSE(out[1].IsLocal);
  EXPECT_TRUE(out[1].IsAdmin);
  EXPECT_EQ(out[1].LogonType, "REMOTE_INTERACTIVE_LOGON");
  EXPECT_EQ(out[1].DNSDomainName, "Contoso.COM") << "not case-folded";
  EXPECT_EQ(out[1].StartTime->utc(), timestampFromFileTime(kDay1 + 40));

  EXPECT_EQ(out[2].Username, "carol");
  EXPECT_EQ(out[2].LogonType, "CACHED_INTERACTIVE_LOGON");
  // 1234567 ticks of 100 ns are 123456700 ns.
  EXPECT_EQ(out[2].StartTime->nanos(), 123456700);

  const std::string local = *json::encode(out[0]);
  // An empty DNS domain is left out of the JSON; a non-empty one is written.
  EXPECT_EQ(local.find("dnsDomainName"), std::string::npos) << local;
  EXPECT_NE(json::encode(out[1])->find(R"("dnsDomainName":"Contoso.COM")"), std::string::npos);
}

TEST(SysinfoSessions, NoSessionOrNoProcessGivesEmptyList) {
  EXPECT_TRUE(selectUserSessions({}, {}, "host").empty());
  // A session whose id has no process entry is dropped, leaving nothing.
  EXPECT_TRUE(selectUserSessions({session(1, 2, "alice", "HOST", kDay1)}, {{2, true}}, "host").empty());
  SystemStats stats{Timestamp::fromUnix(1622527960), std::vector<UserSession>{}};
  // An empty session list encodes as [], and the whole-second boot time has no fraction.
  EXPECT_EQ(*json::encode(stats), R"({"bootTime":"2021-06-01T06:12:40Z","userSessions":[]})");
}

}  // namespace
}  // namespace corvel::sysinfo
