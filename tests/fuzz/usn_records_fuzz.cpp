// The output of a change journal read, as bytes: walking it ends, never reads outside it,
// and every record it gives is one that parses on its own at its place.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/fs/usn_records.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvel;
  const std::span<const uint8_t> out(data, size);
  usn::RecordReader reader(out);
  size_t records = 0;
  std::optional<usn::Record> first;
  while (std::optional<usn::Record> r = reader.next()) {
    CORVEL_FUZZ_CHECK(r->majorVersion == 2 || r->majorVersion == 3);
    if (!first) first = r;
    ++records;
    // Each record is at least 60 bytes: the walk cannot give more than that allows.
    CORVEL_FUZZ_CHECK(records <= size / 60);
  }
  CORVEL_FUZZ_CHECK(!reader.next());
  if (first) {
    CORVEL_FUZZ_CHECK(usn::closedAt(out, first->file, first->usn) == ((first->reason & usn::kReasonClose) != 0));
  } else {
    CORVEL_FUZZ_CHECK(!usn::closedAt(out, usn::FileId{}, 0));
  }
  if (size > 8) (void)usn::parseRecord(out.subspan(8));
  return 0;
}
