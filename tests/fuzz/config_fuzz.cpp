// The configuration decoder on arbitrary text: never crashes, and a configuration it
// accepts is written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvel;
  fuzz::quietLogger();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = fuzz::checkRoundTrip<Config>(text)) (void)deriveServices(*c);
  return 0;
}
