// What every fuzz target shares: the logger kept quiet, and a check that aborts with a
// message libFuzzer keeps beside the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>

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

}  // namespace corvel::fuzz
