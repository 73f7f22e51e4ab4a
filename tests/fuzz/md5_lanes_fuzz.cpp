// MD5 of several messages at once, fed as the input's first bytes say (which lane, how
// many bytes, alone or side by side), against the one-at-a-time MD5 of each lane's bytes,
// with every vector kernel the processor has. Any difference aborts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "crypto/md5_lanes.h"

namespace {

using namespace corvel::crypto;

std::string oneAtATime(const std::string& bytes) {
  static auto md5 = Digest::create(DigestAlgorithm::kMd5);
  if (!md5) std::abort();
  md5->update(bytes.data(), bytes.size());
  return std::string(md5->finish().view());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const char* kernel : {"avx512vl", "avx2", "sse2"}) {
    auto lanes = Md5Lanes::withKernel(kernel);
    if (!lanes) continue;
    std::string fed[Md5Lanes::kLanes];
    size_t at = 0;
    // Each step: a control byte (bit 0: side by side; bit 1: one lane given twice), a byte
    // of which lanes take part, a length byte (times 3, so that a step may pass a block),
    // then the bytes themselves, one run of the input shared by the lanes that take part,
    // each from its own offset.
    while (at + 3 <= size) {
      const uint8_t control = data[at];
      const uint8_t which = data[at + 1];
      const size_t length = std::min<size_t>(size_t{data[at + 2]} * 3, size - at - 3);
      const uint8_t* bytes = data + at + 3;
      at += 3 + length;
      std::vector<Md5Lanes::Input> inputs;
      for (int lane = 0; lane < Md5Lanes::kLanes; ++lane) {
        if ((which >> lane & 1) == 0) continue;
        const size_t skip = std::min<size_t>(static_cast<size_t>(lane), length);
        inputs.push_back({lane, bytes + skip, length - skip});
        fed[lane].append(reinterpret_cast<const char*>(bytes + skip), length - skip);
      }
      if ((control & 2) != 0 && !inputs.empty()) {
        inputs.push_back({inputs[0].lane, bytes, length});
        fed[inputs[0].lane].append(reinterpret_cast<const char*>(bytes), length);
      }
      if (control & 1) {
        lanes->updateAll(inputs);
      } else {
        for (const auto& in : inputs) lanes->update(in.lane, in.data, in.size);
      }
    }
    for (int lane = 0; lane < Md5Lanes::kLanes; ++lane)
      if (std::string(lanes->finish(lane).view()) != oneAtATime(fed[lane])) std::abort();
  }
  return 0;
}
