// The program-data decoder (cache.json) on arbitrary text: never crashes, and what it
// accepts is written and read back to the same text (a NaN or infinite number cannot be
// written; the save reports it). The same bytes as a quarantine journal: the replay never
// crashes and never counts more than it was given.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/cache.h"
#include "app/cache_journal.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvel;
  fuzz::quietLogger();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)fuzz::checkRoundTrip<app::Cache>(text, true);
  app::FileQuarantineCache c;
  const app::JournalReplay r = app::replayJournal(text, c);
  if (r.goodBytes > size || c.OriginalPath.size() > r.records) __builtin_trap();
  return 0;
}
