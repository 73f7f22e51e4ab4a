// The program-data decoder (cache.json) on arbitrary text: never crashes, and what it
// accepts is written and read back to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/cache.h"
#include "base/json.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvel;
  fuzz::quietLogger();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  app::Cache c;
  if (!json::decode(text, c)) return 0;
  auto written = json::encode(c);
  if (!written) return 0;  // a NaN or infinite number cannot be written; the save reports it
  app::Cache again;
  CORVEL_FUZZ_CHECK(json::decode(*written, again).has_value());
  auto rewritten = json::encode(again);
  CORVEL_FUZZ_CHECK(rewritten.has_value() && *rewritten == *written);
  return 0;
}
