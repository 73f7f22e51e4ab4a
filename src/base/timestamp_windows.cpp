/*
 * Gives the local offset from UTC at a Unix time by turning it into a FILETIME, converting that to
 * local time in the active time zone and back, and subtracting.
 */
#include "base/timestamp.h"
#include "base/win/windows_include.h"

namespace corvel {

int32_t localOffsetSeconds(int64_t unixSeconds) {
  // 100-nanosecond intervals since 1601-01-01, as FILETIME counts.
  constexpr int64_t kEpochDiff = 11644473600LL;
  // Times before 1601 are clamped to its start, since the tick count cannot go below zero.
  if (unixSeconds < -kEpochDiff) unixSeconds = -kEpochDiff;
  const uint64_t ticks = static_cast<uint64_t>(unixSeconds + kEpochDiff) * 10'000'000ULL;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  if (!FileTimeToSystemTime(&ft, &utc)) return 0;
  // Any failed conversion yields offset 0.
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return 0;
  FILETIME lft{};
  if (!SystemTimeToFileTime(&local, &lft)) return 0;
  const uint64_t lticks = (static_cast<uint64_t>(lft.dwHighDateTime) << 32) | lft.dwLowDateTime;
  const int64_t diff = static_cast<int64_t>(lticks) - static_cast<int64_t>(ticks);
  // East of UTC the local ticks are larger: UTC+2 gives 72,000,000,000 ticks, so 7200 seconds.
  return static_cast<int32_t>(diff / 10'000'000LL);
}

}  // namespace corvel
