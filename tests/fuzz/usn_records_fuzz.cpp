// The output of a change journal read, as bytes: walking it ends, never reads outside it,
// and every record it gives is one that parses on its own at its place; sorting its records
// for the file watch names only roots that exist and keeps the folder cache in its bound.
// The same bytes as a list of a file's names: each inside the bytes, at most kMaxLinks.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/fs/usn_records.h"
#include "fuzz_util.h"
#include "watch/journal_filter.h"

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

  // A made-up volume of three roots: a folder's place, or that it cannot be opened, follows
  // from its id's first byte; a file's names lie in folders named by its own bytes.
  constexpr size_t kRoots = 3, kCapacity = 8;
  watch::JournalFilter filter(
      [](const usn::FileId& f) -> std::optional<watch::Place> {
        if (f[0] % 5 == 4) return std::nullopt;
        return f[0] % 5 == 3 ? watch::Place() : watch::Place(f[0] % 5);
      },
      [](const usn::FileId& f) { return std::vector<usn::FileId>{f, usn::fileIdFrom64(f[1])}; }, kCapacity);
  watch::JournalFilter::Selected selected;
  usn::RecordReader again(out);
  while (std::optional<usn::Record> r = again.next()) filter.select(*r, selected);
  for (const auto& [file, root] : selected.files) CORVEL_FUZZ_CHECK(root < kRoots);
  for (size_t root : selected.walks) CORVEL_FUZZ_CHECK(root < kRoots);
  CORVEL_FUZZ_CHECK(filter.foldersKept() <= kCapacity);

  const std::vector<usn::Link> links = usn::parseLinks(out);
  CORVEL_FUZZ_CHECK(links.size() <= usn::kMaxLinks);
  // Each name lies inside the bytes, after the header and its entry's fixed part.
  for (const usn::Link& l : links) CORVEL_FUZZ_CHECK(8 + 20 + 2 * l.name.size() <= size);
  return 0;
}
