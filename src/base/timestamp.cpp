/*
 * Converts between days since 1970-01-01 and proleptic Gregorian dates, and builds Timestamp on
 * top of that. The constructor normalizes nanoseconds into 0..999999999, and the arithmetic relies
 * on it. civil and toString add the stored offset before splitting into a date. parse checks each
 * field and then subtracts the offset to store UTC seconds.
 */
#include "base/timestamp.h"

#include <chrono>
#include <cstdio>

#include "base/format.h"

namespace corvel {

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls at their end and the month formula needs
  // no leap case; era splits them into 400-year blocks of 146097 days.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Example 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
  // 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Subtracting 146096 first makes the division round down for negative z, so doe stays in
  // 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so mp 10 and 11 are January and February of the next year, which
  // the last line adds back.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

Timestamp::Timestamp(int64_t unixSeconds, int32_t nanos, int32_t offsetSeconds)
    : seconds_(unixSeconds), nanos_(nanos), offset_(offsetSeconds) {
  // Example: nanos -1'500'000'000 moves -1 second into seconds, leaving -500'000'000, which
  // borrows one more second to become 500'000'000.
  if (nanos_ < 0 || nanos_ >= 1'000'000'000) {
    seconds_ += nanos_ / 1'000'000'000;
    nanos_ %= 1'000'000'000;
    if (nanos_ < 0) {
      nanos_ += 1'000'000'000;
      seconds_ -= 1;
    }
  }
}

Timestamp Timestamp::now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  int64_t s = ns / 1'000'000'000;
  auto n = static_cast<int32_t>(ns % 1'000'000'000);
  // Before 1970 the remainder is negative; borrowing a second keeps n in 0..999999999.
  if (n < 0) n += 1'000'000'000, s -= 1;
  return Timestamp(s, n, 0);
}

Timestamp Timestamp::nowLocal() { return now().local(); }

Timestamp Timestamp::local() const { return Timestamp(seconds_, nanos_, localOffsetSeconds(seconds_)); }

int64_t Timestamp::unixNanosSaturating() const {
  // One second below the limit leaves room for nanos, so seconds * 1e9 + nanos stays within int64.
  constexpr int64_t kMax = INT64_MAX / 1'000'000'000 - 1;
  if (seconds_ > kMax) return INT64_MAX;
  if (seconds_ < -kMax) return INT64_MIN;
  return seconds_ * 1'000'000'000 + nanos_;
}

Timestamp Timestamp::addNanos(int64_t n) const {
  // The remainder keeps the sign of n, and the constructor carries it. Example: 10 s + 500'000'000
  // ns plus -700'000'000 gives nanos -200'000'000, normalized to 9 s + 800'000'000.
  return Timestamp(seconds_ + n / 1'000'000'000, nanos_ + static_cast<int32_t>(n % 1'000'000'000), offset_);
}

Timestamp::Civil Timestamp::civil() const {
  const int64_t local = seconds_ + offset_;
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  // Floor rather than truncate: local -1 becomes day -1 with 86399 seconds, which is
  // 1969-12-31T23:59:59.
  if (rem < 0) rem += 86400, days -= 1;
  Civil c{};
  unsigned m, d;
  civilFromDays(days, c.year, m, d);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = nanos_;
  return c;
}

std::string Timestamp::toString() const {
  const Civil c = civil();
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(c.year),
                        c.month, c.day, c.hour, c.minute, c.second);
  std::string s(buf, static_cast<size_t>(n));
  if (c.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09d", c.nanos);
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += '.';
    s += f;
  }
  if (offset_ == 0) {
    s += 'Z';
  } else {
    int32_t o = offset_;
    char sign = '+';
    if (o < 0) sign = '-', o = -o;
    // Example: -19800 seconds gives -05:30; seconds beyond whole minutes are not shown.
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, o / 3600, o / 60 % 60);
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

namespace {


}  // namespace

Result<Timestamp> Timestamp::parse(std::string_view s) {
  auto bad = [&](const char* why) {
    return fail(format("parsing time %q as RFC 3339: %s", s, why));
  };
  int y, mo, d, h, mi, se;
  // parseDigits checks its own bounds, so it can run before the length test; 20 is the shortest
  // valid length, 19 date-time bytes plus Z.
  if (!parseDigits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !parseDigits(s, 5, 2, mo) || s[7] != '-' ||
      !parseDigits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !parseDigits(s, 11, 2, h) || s[13] != ':' ||
      !parseDigits(s, 14, 2, mi) || s[16] != ':' || !parseDigits(s, 17, 2, se))
    return bad("malformed date or time");
  if (mo < 1 || mo > 12) return bad("month out of range");
  // Leap years follow daysInMonth, so 02-29 passes for 2000 and fails for 1900.
  if (d < 1 || d > daysInMonth(y, mo)) return bad("day out of range");
  if (h > 23) return bad("hour out of range");
  if (mi > 59) return bad("minute out of range");
  if (se > 59) return bad("second out of range");
  size_t i = 19;
  int32_t nanos = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    size_t start = i, count = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped; example: .5 reads 5, and the loop below scales
      // it to 500'000'000.
      if (count < 9) nanos = nanos * 10 + (s[i] - '0');
      ++count;
      ++i;
    }
    if (i == start) return bad("missing fraction digits");
    for (size_t k = count; k < 9; ++k) nanos *= 10;
  }
  int32_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!parseDigits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !parseDigits(s, i + 4, 2, om))
      return bad("malformed zone offset");
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    // Example: +05:30 gives 19800; subtracting it below turns local wall time into UTC seconds.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad("missing zone offset");
  }
  if (i != s.size()) return bad("extra text after time");
  const int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  const int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  return Timestamp(secs, nanos, offset);
}

bool parseDigits(std::string_view s, size_t pos, size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

}  // namespace corvel
