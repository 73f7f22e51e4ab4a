/*
 * Gives the local offset from UTC, in seconds, at a Unix time.
 */
#include <ctime>

#include "base/timestamp.h"

namespace corvel {

int32_t localOffsetSeconds(int64_t unixSeconds) {
  const auto t = static_cast<time_t>(unixSeconds);
  struct tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

}  // namespace corvel
