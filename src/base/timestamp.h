// A point in time with a UTC offset, written as RFC 3339.
//
// Whole seconds since 1970-01-01 UTC (64-bit, so the zero time, year 1, fits), nanoseconds
// and the offset from UTC in seconds. Two timestamps are equal when they denote the same
// instant with the same offset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvel {

class Timestamp {
 public:
  // The zero time: 0001-01-01T00:00:00Z.
  Timestamp() = default;
  Timestamp(int64_t unixSeconds, int32_t nanos, int32_t offsetSeconds = 0);

  static Timestamp zero() { return Timestamp(); }
  static Timestamp fromUnix(int64_t seconds, int32_t nanos = 0) { return Timestamp(seconds, nanos, 0); }
  // The current time in UTC.
  static Timestamp now();
  // The current time with the local zone's offset.
  static Timestamp nowLocal();

  // RFC 3339 with up to nine fraction digits, or "Z" / "+hh:mm". Errors name the text.
  static Result<Timestamp> parse(std::string_view text);

  // RFC 3339: fraction digits only as far as they are non-zero, "Z" when the offset is 0.
  std::string toString() const;

  int64_t unixSeconds() const { return seconds_; }
  int32_t nanos() const { return nanos_; }
  int32_t offsetSeconds() const { return offset_; }
  bool isZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }

  // The same instant viewed in UTC / in the local zone.
  Timestamp utc() const { return Timestamp(seconds_, nanos_, 0); }
  Timestamp local() const;
  Timestamp withOffset(int32_t offsetSeconds) const { return Timestamp(seconds_, nanos_, offsetSeconds); }

  // Instant arithmetic.
  int64_t unixNanosSaturating() const;
  Timestamp addNanos(int64_t nanos) const;
  bool before(const Timestamp& o) const {
    return seconds_ < o.seconds_ || (seconds_ == o.seconds_ && nanos_ < o.nanos_);
  }

  // Broken-down civil time in the timestamp's own offset.
  struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
    int32_t nanos;
  };
  Civil civil() const;

  bool operator==(const Timestamp&) const = default;

  // Seconds from 1970 to 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroSeconds = -62135596800LL;

 private:
  int64_t seconds_ = kZeroSeconds;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// Offset of the local zone from UTC, in seconds, at the given instant (platform unit).
int32_t localOffsetSeconds(int64_t unixSeconds);

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d);

// Days in month `m` (1 to 12) of year `y` of the proleptic Gregorian calendar.
int daysInMonth(int y, int m);

// The `count` decimal digits at `pos` of `s` as a number; false when any is missing or not
// a digit.
bool parseDigits(std::string_view s, size_t pos, size_t count, int& out);
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace corvel
