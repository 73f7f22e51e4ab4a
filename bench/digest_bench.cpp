// The scanner's hashing loop: every chunk into MD5, SHA-1 and SHA-256, and the cost of
// finishing a message and starting the next (one small file).
#include <benchmark/benchmark.h>

#include <vector>

#include "crypto/digest.h"

namespace {

using namespace corvel::crypto;

void BM_ThreeDigestsPerChunk(benchmark::State& state) {
  const std::vector<uint8_t> chunk(static_cast<size_t>(state.range(0)), 0x5A);
  Digest md5 = *Digest::create(DigestAlgorithm::kMd5);
  Digest sha1 = *Digest::create(DigestAlgorithm::kSha1);
  Digest sha256 = *Digest::create(DigestAlgorithm::kSha256);
  for (auto _ : state) {
    md5.update(chunk.data(), chunk.size());
    sha1.update(chunk.data(), chunk.size());
    sha256.update(chunk.data(), chunk.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ThreeDigestsPerChunk)->Arg(64 << 10)->Arg(1 << 20);

void BM_SmallFileThreeDigests(benchmark::State& state) {
  const std::vector<uint8_t> file(static_cast<size_t>(state.range(0)), 0x5A);
  Digest ds[] = {*Digest::create(DigestAlgorithm::kMd5), *Digest::create(DigestAlgorithm::kSha1),
                 *Digest::create(DigestAlgorithm::kSha256)};
  for (auto _ : state) {
    for (Digest& d : ds) d.update(file.data(), file.size());
    for (Digest& d : ds) benchmark::DoNotOptimize(d.finish());
  }
}
BENCHMARK(BM_SmallFileThreeDigests)->Arg(0)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
