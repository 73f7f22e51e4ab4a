// The Windows watch's sorting of change-journal records by their parent folder, on any
// build (the folder look-ups are made up: counted, not opened). Per record: the cost of a
// record whose folder is kept (under a root or outside every root), and of records spread
// over more folders than the cache keeps (each one a look-up); and the heap a full cache
// of kMaxCachedFolders folders holds.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstring>
#include <vector>

#include "base/fs/usn_records.h"
#include "watch/journal_filter.h"

namespace {

using namespace corvel;

// One read's output of `count` V2 close records of files, spread over `folders` parents;
// folders with an even number lie under root 0, the others outside.
std::vector<uint8_t> output(size_t count, size_t folders) {
  constexpr size_t kRecord = 64;  // the fixed part and a name of two units
  std::vector<uint8_t> b(8 + count * kRecord, 0);
  for (size_t i = 0; i < count; ++i) {
    uint8_t* r = b.data() + 8 + i * kRecord;
    const uint32_t length = kRecord;
    const uint16_t major = 2;
    const uint64_t file = 1'000'000 + i, parent = 100 + (i * 7919) % folders;  // 7919: prime
    const uint32_t reason = usn::kReasonClose | usn::kReasonDataExtend, attributes = 0x20;
    const uint16_t nameLength = 4, nameOffset = 60;
    std::memcpy(r, &length, 4);
    std::memcpy(r + 4, &major, 2);
    std::memcpy(r + 8, &file, 8);
    std::memcpy(r + 16, &parent, 8);
    std::memcpy(r + 40, &reason, 4);
    std::memcpy(r + 52, &attributes, 4);
    std::memcpy(r + 56, &nameLength, 2);
    std::memcpy(r + 58, &nameOffset, 2);
  }
  return b;
}

watch::JournalFilter filter(uint64_t& asked) {
  return watch::JournalFilter(
      [&asked](const usn::FileId& f) -> std::optional<watch::Place> {
        ++asked;
        return (*usn::fileIdTo64(f) % 2 == 0) ? watch::Place(0) : watch::Place();
      },
      [](const usn::FileId&) { return std::vector<usn::FileId>{}; });
}

// Arg: the number of distinct parent folders, over 262,144 records read 1,024 at a time
// (more folders than the cache keeps: most records need a look-up).
void BM_SelectRecords(benchmark::State& state) {
  constexpr size_t kRecords = 262'144, kRead = 1024, kRecord = 64;
  const auto all = output(kRecords, static_cast<size_t>(state.range(0)));
  uint64_t asked = 0;
  watch::JournalFilter f = filter(asked);
  watch::JournalFilter::Selected selected;
  std::vector<uint8_t> read(8 + kRead * kRecord, 0);
  size_t at = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(read.data() + 8, all.data() + 8 + at * kRecord, kRead * kRecord);
    at = (at + kRead) % kRecords;
    state.ResumeTiming();
    selected.clear();
    usn::RecordReader reader(read);
    while (auto r = reader.next()) f.select(*r, selected);
    benchmark::DoNotOptimize(selected.files.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRead));
  state.counters["lookups/record"] =
      static_cast<double>(asked) / static_cast<double>(state.iterations() * kRead);
}
BENCHMARK(BM_SelectRecords)->Arg(16)->Arg(4096)->Arg(200'000);

// Fills a cache to its bound: the time per folder kept, and the heap it then holds.
void BM_FullCacheHeap(benchmark::State& state) {
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    watch::FolderCache cache(watch::kMaxCachedFolders);
    for (uint64_t i = 0; i < watch::kMaxCachedFolders; ++i) cache.put(usn::fileIdFrom64(i * 0x10001), 0);
    const size_t held = mallinfo2().uordblks - before;
    state.counters["bytes/folder"] = static_cast<double>(held) / static_cast<double>(watch::kMaxCachedFolders);
    state.counters["MiB"] = static_cast<double>(held) / (1 << 20);
  }
}
BENCHMARK(BM_FullCacheHeap)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
