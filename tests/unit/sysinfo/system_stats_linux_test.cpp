/*
 * Tests the Linux session collector against files written into a temporary directory. Raw utmp
 * records are written byte for byte next to small passwd and group files. readLoginRecords returns
 * every whole record. readUserSessions keeps only live user sessions, one per user, and takes
 * admin rights from group membership and the logon type from the remote host field. A last test
 * calls GetSystemStats twice on the real host and checks that the boot time does not change.
 */
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "support/test_util.h"
#include "sysinfo/host_files_linux.h"
#include "sysinfo/system_stats.h"

namespace corvel::sysinfo {
namespace {

using corvel::testing::TempDir;
using corvel::testing::writeText;

// Zeroes the whole struct first, so unused bytes and padding are zero. A user or host that fills
// its field is copied with no terminating NUL.
struct utmp record(short type, pid_t pid, const char* user, const char* host, int32_t sec, int32_t usec) {
  struct utmp u;
  std::memset(&u, 0, sizeof u);
  u.ut_type = type;
  u.ut_pid = pid;
  std::memcpy(u.ut_user, user, std::min(std::strlen(user), sizeof u.ut_user));
  std::memcpy(u.ut_host, host, std::min(std::strlen(host), sizeof u.ut_host));
  u.ut_tv.tv_sec = sec;
  u.ut_tv.tv_usec = usec;
  return u;
}

// The pid of a child that has exited and been reaped: no process has it (for a while).
pid_t deadPid() {
  // The child exits at once. Reaping it with waitpid frees the pid, where an unreaped zombie would
  // still hold it.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(SysinfoLinux, SessionsFromUtmp) {
  TempDir dir;
  HostFiles f;
  f.utmp = dir / "utmp";
  f.passwd = dir / "passwd";
  f.group = dir / "group";

  // A missing utmp file counts as no sessions, not as an error.
  auto none = readUserSessions(f, "host");
  ASSERT_TRUE(none.has_value()) << "no utmp file: no sessions";
  EXPECT_TRUE(none->empty());

  writeText(f.passwd, "tester:x:1000:1000::/home/tester:/bin/bash\nother:x:1001:1001::/home/o:/bin/bash\n");
  writeText(f.group, "wheel:x:10:tester\n");
  const pid_t me = ::getpid();
  // A user whose name fills ut_user has no terminating NUL in the record.
  std::string longName(sizeof(utmp::ut_user), 'x');
  const struct utmp records[] = {
      record(BOOT_TIME, 0, "reboot", "", 1622527000, 0),
      record(USER_PROCESS, deadPid(), "Tester", "", 1622527900, 0),
      record(USER_PROCESS, me, "tester", "", 1622527982, 123456),
      record(USER_PROCESS, me, "Tester", "10.0.0.5", 1622528000, 0),
      record(DEAD_PROCESS, me, "other", "", 1622528050, 0),
      record(USER_PROCESS, me, "other", "192.0.2.1", 1622528100, 0),
      record(USER_PROCESS, me, longName.c_str(), "", 1622528200, 0),
  };
  // The array's raw bytes form the file. The trailing bytes are shorter than one record.
  std::string data(reinterpret_cast<const char*>(records), sizeof records);
  data += "partial";  // a record being written: ignored
  writeText(f.utmp, data);

  auto logins = readLoginRecords(f.utmp);
  ASSERT_TRUE(logins.has_value());
  // All seven whole records come back, including the boot and dead-process entries.
  ASSERT_EQ(logins->size(), std::size(records));
  // The name is read up to the field's size when no NUL ends it.
  EXPECT_EQ((*logins)[6].user, longName);

  auto sessions = readUserSessions(f, "build-host");
  ASSERT_TRUE(sessions.has_value()) << sessions.error().message();
  // The boot record, the DEAD_PROCESS entry and the record with the reaped pid drop out. The two
  // live tester entries, whose names differ only in case, merge into one.
  ASSERT_EQ(sessions->size(), 3u);
  const UserSession& t = (*sessions)[0];
  EXPECT_EQ(t.Username, "tester");
  // The domain is the host name passed in, upper-cased.
  EXPECT_EQ(t.Domain, "BUILD-HOST");
  EXPECT_TRUE(t.IsLocal);
  EXPECT_TRUE(t.IsAdmin) << "listed in wheel";
  EXPECT_EQ(t.LogonType, "INTERACTIVE_LOGON");
  // 1622527982 s plus 123456 µs, taken from the earliest live tester record.
  EXPECT_EQ(t.StartTime->utc().toString(), "2021-06-01T06:13:02.123456Z") << "the live entry, not the dead one";
  const UserSession& o = (*sessions)[1];
  EXPECT_EQ(o.Username, "other");
  EXPECT_FALSE(o.IsAdmin);
  // A non-empty host field makes the logon remote.
  EXPECT_EQ(o.LogonType, "REMOTE_INTERACTIVE_LOGON");
  EXPECT_EQ((*sessions)[2].Username, longName);
}

TEST(SysinfoLinux, StatisticsOnThisHost) {
  auto stats = GetSystemStats();
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  ASSERT_TRUE(stats->BootTime.has_value());
  EXPECT_TRUE(stats->BootTime->before(Timestamp::now()));
  EXPECT_TRUE(stats->UserSessions.has_value());
  auto again = GetSystemStats();
  ASSERT_TRUE(again.has_value());
  // Both calls must report the same boot time.
  EXPECT_EQ(again->BootTime, stats->BootTime);
}

}  // namespace
}  // namespace corvel::sysinfo
