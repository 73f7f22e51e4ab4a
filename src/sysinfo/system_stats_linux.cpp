/*
 * Linux side of boot time and session collection. computeBootTime subtracts CLOCK_BOOTTIME seconds
 * from wall-clock seconds. getUserSessions reads the raw utmp records, then passwd and group, and
 * hands them to sessionsFromLoginRecords with a liveness check and an administrator predicate. A
 * missing utmp yields no sessions without passwd being read, and a missing group file counts as no
 * groups, but a missing passwd file fails.
 */
#include <signal.h>
#include <utmp.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/fs/file.h"
#include "base/format.h"
#include "sysinfo/host_files_linux.h"
#include "sysinfo/linux_rules.h"
#include "sysinfo/system_info.h"
#include "sysinfo/system_stats.h"

namespace corvel::sysinfo {

namespace {

template <size_t N>
std::string fixedText(const char (&field)[N]) {
  // strnlen bounds the read, so a field filled to its last byte without a NUL is taken whole.
  return std::string(field, ::strnlen(field, N));
}

bool processAlive(int32_t pid) {
  if (pid <= 0) return false;
  // Signal 0 only tests for existence, and EPERM means the process exists under another user. A
  // pid of 0 or below is refused because kill would then address a process group.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

Result<int64_t> computeBootTime() {
  struct timespec now{}, up{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0)
    return fail(format("clock_gettime CLOCK_REALTIME: %s", std::strerror(errno)));
  if (::clock_gettime(CLOCK_BOOTTIME, &up) != 0)
    return fail(format("clock_gettime CLOCK_BOOTTIME: %s", std::strerror(errno)));
  // Each clock is truncated to whole seconds before subtracting: now 1000.9 s and uptime 200.5 s
  // give 800.
  return static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(up.tv_sec);
}

Result<std::vector<LoginRecord>> readLoginRecords(const std::filesystem::path& utmp) {
  auto data = readFile(utmp);
  if (!data) {
    if (data.error().isNotFound()) return std::vector<LoginRecord>{};
    return fail(data.error());
  }
  std::vector<LoginRecord> records;
  // The division ignores a trailing partial record, and memcpy copies each record out so the
  // alignment of the byte buffer does not matter.
  const size_t count = data->size() / sizeof(struct utmp);
  records.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    struct utmp u;
    std::memcpy(&u, data->data() + i * sizeof u, sizeof u);
    LoginRecord r;
    r.userProcess = u.ut_type == USER_PROCESS;
    r.pid = u.ut_pid;
    r.user = fixedText(u.ut_user);
    r.host = fixedText(u.ut_host);
    r.seconds = u.ut_tv.tv_sec;
    r.micros = u.ut_tv.tv_usec;
    records.push_back(std::move(r));
  }
  return records;
}

Result<std::vector<UserSession>> readUserSessions(const HostFiles& files, std::string_view hostname) {
  auto records = readLoginRecords(files.utmp);
  if (!records) return fail(records.error());
  if (records->empty()) return std::vector<UserSession>{};
  auto passwdText = readFile(files.passwd);
  if (!passwdText) return fail(passwdText.error());
  std::string groupText;
  if (auto g = readFile(files.group)) {
    groupText = std::move(*g);
  } else if (!g.error().isNotFound()) {
    return fail(g.error());
  }
  const auto passwd = parsePasswd(*passwdText);
  const auto groups = parseGroup(groupText);
  auto isAdmin = [&](std::string_view user) {
    const PasswdEntry* entry = nullptr;
    for (const auto& p : passwd)
      if (p.name == user) {
        entry = &p;
        break;
      }
    return isAdminAccount(user, entry, groups);
  };
  return sessionsFromLoginRecords(*records, processAlive, isAdmin, hostname);
}

Result<std::vector<UserSession>> getUserSessions() {
  auto host = getHostname();
  if (!host) return fail(host.error());
  static const HostFiles files;
  return readUserSessions(files, *host);
}

}  // namespace corvel::sysinfo
