/*
 * Builds the stats record from the boot time and the user sessions, and fails with the first error
 * of either. The first computed boot time is kept in a function-local static guarded by a mutex.
 */
#include "sysinfo/system_stats.h"

#include <mutex>
#include <optional>

namespace corvel::sysinfo {

Result<SystemStats> GetSystemStats() {
  auto boot = getBootTime();
  if (!boot) return fail(boot.error());
  auto sessions = getUserSessions();
  if (!sessions) return fail(sessions.error());
  SystemStats stats;
  stats.BootTime = *boot;
  stats.UserSessions = std::move(*sessions);
  return stats;
}

Result<Timestamp> getBootTime() {
  static std::mutex mu;
  static std::optional<int64_t> boot;
  std::lock_guard lock(mu);
  if (!boot) {
    auto computed = computeBootTime();
    // A failed computation is not stored, so the next call tries again.
    if (!computed) return fail(computed.error());
    boot = *computed;
  }
  return Timestamp::fromUnix(*boot);
}

}  // namespace corvel::sysinfo
