// What every fuzz target shares: the logger kept quiet, a check that aborts with a message
// libFuzzer keeps beside the input that broke it, and the decoders' round trip.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/json/codec.h"
#include "core/log.h"

namespace corvel::fuzz {

// Only errors reach the log's standard-error handler while fuzzing.
inline void quietLogger() {
  static const bool once = [] {
    (void)log::setLoggerLevel("error");
    return true;
  }();
  (void)once;
}

#define CORVEL_FUZZ_CHECK(cond)                                                   \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                \
    }                                                                              \
  } while (0)

// Decodes `text` into a T; when the decoder accepts it, T must be written and read back to
// an equal value, written the same way again. Returns the accepted value, if any. A value
// holding a NaN or infinite number cannot be written: allowed when `mayBeUnwritable`.
template <class T>
std::optional<T> checkRoundTrip(std::string_view text, bool mayBeUnwritable = false) {
  T value;
  if (!json::decode(text, value)) return std::nullopt;
  auto written = json::encode(value);
  if (!written && mayBeUnwritable) return value;
  CORVEL_FUZZ_CHECK(written.has_value());
  T again;
  CORVEL_FUZZ_CHECK(json::decode(*written, again).has_value());
  CORVEL_FUZZ_CHECK(json::encode(again) == written);
  return value;
}

}  // namespace corvel::fuzz
