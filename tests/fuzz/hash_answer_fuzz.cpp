// The hash service's answer to a look-up on arbitrary text: never crashes, and an accepted
// answer is written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz_util.h"
#include "scan/hash_lookup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvel;
  fuzz::quietLogger();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  scan::VorpaneHashesHitsResponse answer;
  if (!json::decode(text, answer)) return 0;
  auto written = json::encode(answer);
  CORVEL_FUZZ_CHECK(written.has_value());
  scan::VorpaneHashesHitsResponse again;
  CORVEL_FUZZ_CHECK(json::decode(*written, again).has_value());
  CORVEL_FUZZ_CHECK(json::encode(again) == written);
  return 0;
}
