// The hash service's answer to a look-up on arbitrary text: never crashes, and an accepted
// answer is written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_util.h"
#include "scan/hash_lookup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvel;
  fuzz::quietLogger();
  (void)fuzz::checkRoundTrip<scan::VorpaneHashesHitsResponse>(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
