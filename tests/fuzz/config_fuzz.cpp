// The configuration decoder on arbitrary text: never crashes, and a configuration it
// accepts is written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "core/config.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvel;
  fuzz::quietLogger();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Config c;
  if (!json::decode(text, c)) return 0;
  (void)deriveServices(c);
  auto written = json::encode(c);
  CORVEL_FUZZ_CHECK(written.has_value());
  Config again;
  CORVEL_FUZZ_CHECK(json::decode(*written, again).has_value());
  CORVEL_FUZZ_CHECK(again == c);
  return 0;
}
