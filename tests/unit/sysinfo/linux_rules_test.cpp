/*
 * Checks the pure parsing and rule functions behind the Linux system information: os-release
 * key/value text and the edition built from it, BIOS dates, chassis codes and the secure boot
 * variable, the human-user rules over passwd, shadow, group and shells text, and the sessions
 * built from login records. Each function takes text or records directly, so the fixtures are
 * inline strings, not host files.
 */
#include "sysinfo/linux_rules.h"

#include <gtest/gtest.h>

#include "base/json/codec.h"

namespace corvel::sysinfo {
namespace {

TEST(SysinfoOsRelease, ParsesQuotingCommentsAndRepeats) {
  // Covers comment and blank lines, both quote styles, a CRLF ending, spaces around key and value,
  // lines with no '=' or an empty key (both dropped) and a repeated key; eight keys survive.
  const auto m = parseOsRelease(
      "# comment line\n"
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "NAME='Debian GNU/Linux'\n"
      "VERSION_ID=\"12\"\r\n"
      "\n"
      "ID=debian\n"
      "  HOME_URL = \"https://www.debian.org/\"  \n"
      "QUOTED=\"a \\\"b\\\" \\$HOME \\\\ \\n\"\n"
      "no equals sign here\n"
      "=no key\n"
      "VERSION_CODENAME=buster\n"
      "VERSION_CODENAME=bookworm\n"
      "EMPTY=\n");
  EXPECT_EQ(m.at("PRETTY_NAME"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(m.at("NAME"), "Debian GNU/Linux");
  EXPECT_EQ(m.at("VERSION_ID"), "12");
  EXPECT_EQ(m.at("ID"), "debian");
  EXPECT_EQ(m.at("HOME_URL"), "https://www.debian.org/");
  EXPECT_EQ(m.at("QUOTED"), "a \"b\" $HOME \\ \\n") << "only \\\\ \\\" \\$ \\` are escapes";
  EXPECT_EQ(m.at("VERSION_CODENAME"), "bookworm") << "a later line wins";
  EXPECT_EQ(m.at("EMPTY"), "");
  EXPECT_EQ(m.size(), 8u);
}

TEST(SysinfoOsRelease, EditionAndItsWireForm) {
  const auto withCodename = editionFromOsRelease(
      parseOsRelease("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n"),
      "0123456789abcdef0123456789abcdef", Timestamp::fromUnix(1622536200));
  // The name comes from PRETTY_NAME, the version from VERSION_ID and the display version from
  // VERSION_CODENAME; the product id passes through unchanged and the owner is empty.
  EXPECT_EQ(*json::encode(withCodename),
            R"j({"name":"Debian GNU/Linux 12 (bookworm)","version":"12","displayVersion":"bookworm",)j"
            R"j("installTime":"2021-06-01T08:30:00Z","productID":"0123456789abcdef0123456789abcdef",)j"
            R"j("registeredOwner":""})j");

  const auto rolling = editionFromOsRelease(parseOsRelease("PRETTY_NAME=\"Arch Linux\"\nID=arch\n"), "",
                                            Timestamp::fromUnix(0));
  EXPECT_EQ(rolling.Name, "Arch Linux");
  EXPECT_EQ(rolling.Version, "");
  EXPECT_EQ(rolling.DisplayVersion, "");
  // Missing fields are still encoded, as empty strings rather than omitted keys.
  EXPECT_NE(json::encode(rolling)->find(R"("displayVersion":"")"), std::string::npos);
}

TEST(SysinfoDmi, BiosDates) {
  // Month/day/year with two-digit month and day; a trailing newline is ignored, year "99" maps to
  // 1999, and empty input gives the zero timestamp instead of an error.
  const std::pair<const char*, const char*> good[] = {
      {"04/01/2014", "2014-04-01T00:00:00Z"},
      {"04/01/2014\n", "2014-04-01T00:00:00Z"},
      {"02/29/2020", "2020-02-29T00:00:00Z"},
      {"12/31/99", "1999-12-31T00:00:00Z"},
      {"", "0001-01-01T00:00:00Z"},
      {"\n", "0001-01-01T00:00:00Z"},
  };
  for (const auto& [text, want] : good) {
    auto t = parseDmiDate(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error().message();
    EXPECT_EQ(t->toString(), want) << text;
  }
  // Rejected: other orders or separators, month 13 or 00, days past the month's end including 29
  // February in a non-leap year, single-digit fields, non-digits and a fourth component.
  for (const char* text : {"2014-04-01", "13/01/2014", "00/10/2014", "02/30/2014", "02/29/2021", "4/1/2014",
                           "ab/cd/efgh", "04/01/2014/1"}) {
    auto t = parseDmiDate(text);
    ASSERT_FALSE(t.has_value()) << text;
    // rfind at position 0 checks that the message starts with the prefix and the quoted input.
    EXPECT_EQ(t.error().message().rfind(std::string("parsing BIOS date \"") + text + "\"", 0), 0u)
        << t.error().message();
  }
}

TEST(SysinfoDmi, ChassisCodesAndSecureBootVariable) {
  // A trailing newline is trimmed, empty text reads as code 0 and non-numeric text fails.
  EXPECT_EQ(*parseChassisCode("9\n"), 9);
  EXPECT_EQ(*parseChassisCode(""), 0);
  EXPECT_EQ(*parseChassisCode("23"), 23);
  EXPECT_FALSE(parseChassisCode("laptop").has_value());

  using namespace std::string_literals;
  // The value needs a byte after the four attribute bytes; only that byte decides, nonzero meaning
  // enabled.
  EXPECT_FALSE(secureBootFromEfivar(""));
  EXPECT_FALSE(secureBootFromEfivar("\x06\0\0\0"s)) << "header without data";
  EXPECT_TRUE(secureBootFromEfivar("\x06\0\0\0\x01"s));
  EXPECT_FALSE(secureBootFromEfivar("\x06\0\0\0\0"s));
  EXPECT_FALSE(secureBootFromEfivar("\x01\x01\x01\x01\0"s)) << "the attribute bytes do not count";
}

// Day number that shadow expiry days are compared with: frank's 19001 is the next day, gina's
// 19000 is this day.
constexpr int64_t kToday = 19000;

// Besides accounts to classify, holds a comment, a "+" entry with empty fields and a three-field
// line for the parser to skip; dave, erin and ivan have /bin/false, /usr/sbin/nologin and an empty
// shell.
const char* const kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "sync:x:4:65534:sync:/bin:/bin/sync\n"
    "# a comment\n"
    "+nisuser::::::\n"
    "short:x:5\n"
    "alice:x:1000:1000:Alice Liddell,Room 1,,:/home/alice:/bin/bash\n"
    "bob:x:1001:10::/home/bob:/bin/zsh\n"
    "carol:x:1002:1002:Carol:/home/carol:/bin/bash\n"
    "dave:x:1003:1003:Dave:/home/dave:/bin/false\n"
    "erin:x:1004:1004:Erin:/home/erin:/usr/sbin/nologin\n"
    "frank:x:1005:1005:Frank:/home/frank:/bin/bash\n"
    "gina:x:1006:1006:Gina:/home/gina:/bin/bash\n"
    "henry:x:1007:1007:Henry:/home/henry:/bin/bash\n"
    "ivan:x:1008:1008:Ivan:/home/ivan:\n"
    "judy:x:1009:27:Judy:/home/judy:/bin/bash\n";

// Fields are name, password, last change, minimum, maximum, warning, inactivity and expiry; a
// leading "!" locks, bob's minimum above his maximum blocks changes, and carol's and gina's expiry
// days are not after kToday.
const char* const kShadow =
    "root:$6$abc:19000:0:99999:7:::\n"
    "daemon:*:19000:0:99999:7:::\n"
    "alice:!$6$def:19000:0:99999:7:::\n"
    "bob:$6$ghi:19000:100:90:7:::\n"
    "carol:$6$jkl:19000:0::7::100:\n"
    "frank:$6$mno:19000:0:-1:7::19001:\n"
    "gina:$6$pqr:19000:0:99998:7::19000:\n"
    "judy:!:19000:::::0:\n";

// The sudo member list has a space after the comma, which must be trimmed for henry to match.
const char* const kGroup =
    "root:x:0:\n"
    "wheel:x:10:\n"
    "sudo:x:27:alice, henry\n"
    "users:x:100:gina\n";

const char* const kShells =
    "# /etc/shells: valid login shells\n"
    "/bin/sh\n"
    "/bin/bash\n"
    "/bin/zsh\n"
    "/bin/false\n"
    "/usr/sbin/nologin\n";

TEST(SysinfoAccounts, HumanUsersFromAccountFiles) {
  // carol and gina drop out because their expiry day is not after kToday; daemon, dave and erin
  // are left out although the shells file lists their shells, and ivan has no shell.
  const auto users = humanUsersFromAccountFiles({kPasswd, kShadow, kGroup, kShells}, kToday);
  // root, alice, bob, frank (expires tomorrow), henry (no shadow entry), judy.
  std::vector<std::string> names;
  for (const auto& u : users) names.push_back(u.Username);
  EXPECT_EQ(names, (std::vector<std::string>{"root", "alice", "bob", "frank", "henry", "judy"}));
  ASSERT_EQ(users.size(), 6u);

  //                   name     fullName         enabled locked admin  neverExp noChange
  EXPECT_EQ(users[0], (UserInfo{"root", "root", true, false, true, true, false}));
  // The leading "!" locks alice, the sudo member list makes her admin, and her full name is the
  // first comma field of the GECOS text.
  EXPECT_EQ(users[1], (UserInfo{"alice", "Alice Liddell", true, true, true, true, false}));
  EXPECT_EQ(users[2], (UserInfo{"bob", "", true, false, true, false, true})) << "primary group wheel";
  EXPECT_EQ(users[3], (UserInfo{"frank", "Frank", true, false, false, true, false})) << "negative maximum";
  EXPECT_EQ(users[4], (UserInfo{"henry", "Henry", true, false, true, false, false})) << "listed in sudo";
  EXPECT_EQ(users[5], (UserInfo{"judy", "Judy", true, true, true, true, false}))
      << "primary group sudo; expiry day 0 is no expiry; empty ages";
}

TEST(SysinfoAccounts, WithoutShadowNothingExpiresAndNoShadowFlags) {
  // With no shadow text nothing expires, so carol and gina return, and every shadow-derived flag
  // stays false.
  const auto users = humanUsersFromAccountFiles({kPasswd, std::nullopt, kGroup, kShells}, kToday);
  std::vector<std::string> names;
  for (const auto& u : users) names.push_back(u.Username);
  EXPECT_EQ(names, (std::vector<std::string>{"root", "alice", "bob", "carol", "frank", "gina", "henry", "judy"}));
  for (const auto& u : users) {
    EXPECT_FALSE(u.IsLocked) << u.Username;
    EXPECT_FALSE(u.PasswordNeverExpires) << u.Username;
    EXPECT_FALSE(u.NoChangePassword) << u.Username;
  }
  EXPECT_TRUE(users[1].IsAdmin);
}

TEST(SysinfoAccounts, NoLoginShellsFileListsNobody) {
  // An empty shells file accepts no shell, so even root is left out.
  EXPECT_TRUE(humanUsersFromAccountFiles({kPasswd, kShadow, kGroup, ""}, kToday).empty());
}

TEST(SysinfoAccounts, AdministratorRule) {
  // wheel, sudo and admin are the administrator groups in play; users and staff must not count.
  const auto groups = parseGroup("wheel:x:10:\nsudo:x:27:alice\nadmin:x:115:\nusers:x:100:mallory\nstaff:x:50:\n");
  const PasswdEntry root{"root", 0, 0, "", "/bin/sh"};
  const PasswdEntry primaryAdmin{"pat", 1000, 115, "", "/bin/sh"};
  const PasswdEntry alice{"alice", 1001, 1001, "", "/bin/sh"};
  const PasswdEntry mallory{"mallory", 1002, 50, "", "/bin/sh"};
  EXPECT_TRUE(isAdminAccount("root", &root, groups));
  // pat is admin only through primary gid 115, the admin group, without appearing in any member
  // list.
  EXPECT_TRUE(isAdminAccount("pat", &primaryAdmin, groups));
  EXPECT_TRUE(isAdminAccount("alice", &alice, groups));
  EXPECT_FALSE(isAdminAccount("mallory", &mallory, groups)) << "users and staff are not admin groups";
  EXPECT_TRUE(isAdminAccount("alice", nullptr, groups)) << "no passwd entry: member lists still count";
  EXPECT_FALSE(isAdminAccount("nobody", nullptr, groups));
}

TEST(SysinfoAccounts, ParsersSkipMalformedLines) {
  // Only the first line survives: a non-numeric uid, too few fields and an empty name each reject
  // a line.
  const auto p = parsePasswd("ok:x:1:2:G:/h:/bin/sh\nbaduid:x:abc:2:G:/h:/bin/sh\nfew:x:1:2\n:x:1:2:G:/h:/bin/sh\n");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].name, "ok");
  EXPECT_EQ(p[0].uid, 1u);
  EXPECT_EQ(p[0].gid, 2u);
  // Fields 3, 4 and 7 become minDays, maxDays and expireDay; a three-field line is dropped.
  const auto s = parseShadow("a:pw:1:2:3:4:5:6:\nshort:pw:1\n");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].minDays, 2);
  EXPECT_EQ(s[0].maxDays, 3);
  EXPECT_EQ(s[0].expireDay, 6);
  // Empty names between commas are dropped, and a non-numeric gid drops the whole group.
  const auto g = parseGroup("g:x:5:a,,b\nbad:x:z:\n");
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].members, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parseShells("# c\n\n/bin/sh\n  /bin/bash  \n"), (std::vector<std::string>{"/bin/sh", "/bin/bash"}));
}

TEST(SysinfoLogins, SessionsFromLoginRecords) {
  // Each record is the user-process flag, pid, user, host, seconds and microseconds.
  const std::vector<LoginRecord> records = {
      {false, 1, "LOGIN", "", 1622527000, 0},           // not a user process
      {true, 10, "Alice", "", 1622527982, 123456},      // console
      {true, 11, "alice", "10.0.0.5", 1622528000, 0},   // same user again
      {true, 12, "bob", "", 1622528100, 0},             // process gone
      {true, 13, "bob", "10.0.0.7", 1622528200, 0},     // remote, alive
      {true, 14, "Carol", ":0", 1622528300, 0},         // X display
      {true, 0, "nobody", "", 1622528400, 0},           // no process id
      {true, 15, "", "", 1622528500, 0},                // no user
  };
  // pid 12 counts as exited, so bob's first record is dropped.
  auto alive = [](int32_t pid) { return pid != 12; };
  auto admin = [](std::string_view user) { return user == "bob"; };
  // User names are lower-cased and merged, so both alice records give one session; non-user
  // processes, pid 0 and empty users are dropped; Domain is the host name upper-cased.
  const auto out = sessionsFromLoginRecords(records, alive, admin, "myhost");
  ASSERT_EQ(out.size(), 3u);

  EXPECT_EQ(out[0].Username, "alice");
  EXPECT_EQ(out[0].Domain, "MYHOST");
  EXPECT_TRUE(out[0].IsLocal);
  EXPECT_FALSE(out[0].IsAdmin);
  // The first alice record, with no host, supplies the logon type and the start time including its
  // microseconds.
  EXPECT_EQ(out[0].LogonType, "INTERACTIVE_LOGON");
  EXPECT_EQ(out[0].StartTime->utc().toString(), "2021-06-01T06:13:02.123456Z");
  // The start time carries the local offset in force at that instant.
  EXPECT_EQ(out[0].StartTime->offsetSeconds(), localOffsetSeconds(1622527982));

  EXPECT_EQ(out[1].Username, "bob");
  EXPECT_TRUE(out[1].IsAdmin);
  // A host address makes a remote logon, while carol's ":0" still counts as interactive.
  EXPECT_EQ(out[1].LogonType, "REMOTE_INTERACTIVE_LOGON");
  EXPECT_EQ(out[1].StartTime->unixSeconds(), 1622528200);

  EXPECT_EQ(out[2].Username, "carol");
  EXPECT_EQ(out[2].LogonType, "INTERACTIVE_LOGON");

  EXPECT_TRUE(sessionsFromLoginRecords({}, alive, admin, "myhost").empty());
}

}  // namespace
}  // namespace corvel::sysinfo
