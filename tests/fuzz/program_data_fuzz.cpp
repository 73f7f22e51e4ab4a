// The program-data decoder (cache.json) on arbitrary text: never crashes, and what it
// accepts is written and read back to the same text (a NaN or infinite number cannot be
// written; the save reports it).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/cache.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvel;
  fuzz::quietLogger();
  (void)fuzz::checkRoundTrip<app::Cache>(std::string_view(reinterpret_cast<const char*>(data), size), true);
  return 0;
}
