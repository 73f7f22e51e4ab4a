// A command batch as the endpoint service pushes it: decoded, executed against operations
// that only record what they were asked (so the parameter decoding and the dispatch of
// every code run), then written back. Nothing may crash and the answer must be writable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/codec.h"
#include "command/batch.h"
#include "fuzz_util.h"

namespace {

using namespace corvel;

const command::CommandOperations& recordingOperations() {
  static const command::CommandOperations ops{
      .scanFiles = [](const std::vector<std::string>&, bool) { return ok(); },
      .quarantineFile = [](const std::string&) { return command::DetailsOutcome{}; },
      .restoreFileFromQuarantine = [](const std::string&) { return command::DetailsOutcome{}; },
      .deleteFileFromQuarantine = [](const std::string&) { return ok(); },
      .addFirewallRule = [](const containment::FirewallRuleParams&) { return TextOutcome{}; },
      .deleteFirewallRule = [](const containment::FirewallRuleParams&) { return TextOutcome{}; },
      .isolate = [](const std::vector<std::string>&, const std::string&) { return TextOutcome{}; },
      .releaseFromIsolation = [] { return TextOutcome{}; },
      .shutdown = [] { return TextOutcome{}; },
  };
  return ops;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quietLogger();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The agent's own decoding (params kept as their text in the message) must give what the
  // whole document's tree gives: the same batch written back, or the same error.
  {
    auto streamed = command::decodeBatch(std::string(text));
    command::Batch generic;
    auto tree = json::parseFirst(text);
    Status decoded = tree ? json::decodeValue(*tree, generic) : Status(fail(tree.error()));
    CORVEL_FUZZ_CHECK(streamed.has_value() == decoded.has_value());
    if (streamed)
      CORVEL_FUZZ_CHECK(json::encode(*streamed).value_or("") == json::encode(generic).value_or(""));
    else
      CORVEL_FUZZ_CHECK(streamed.error().message() == decoded.error().message());
  }
  command::Batch batch;
  if (!json::decode(text, batch)) return 0;
  command::Execute(batch, recordingOperations());
  CORVEL_FUZZ_CHECK(json::encode(batch).has_value());
  return 0;
}
