// The file-type detector once per scanned file: a head matched early, one matched late,
// and an unrecognised one that goes through every signature.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <string_view>

#include "scan/file_type.h"

namespace {

using corvel::scan::detectFileType;
using corvel::scan::kMagicBufSize;

std::array<uint8_t, kMagicBufSize> head(std::string_view start) {
  std::array<uint8_t, kMagicBufSize> h{};
  std::memcpy(h.data(), start.data(), start.size());
  return h;
}

void detect(benchmark::State& state, std::array<uint8_t, kMagicBufSize> h) {
  for (auto _ : state) {
    auto k = detectFileType(h);
    benchmark::DoNotOptimize(k);
  }
}

BENCHMARK_CAPTURE(detect, png, head("\x89PNG\r\n\x1A\n"));
BENCHMARK_CAPTURE(detect, exe, head("MZ\x90"));
BENCHMARK_CAPTURE(detect, text, head("Dear colleagues, please find the minutes below.\n"));
BENCHMARK_CAPTURE(detect, zeros, head(""));

}  // namespace

BENCHMARK_MAIN();
