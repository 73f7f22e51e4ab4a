// MD5 of several messages at once. One MD5 is a single chain of dependent steps, so a
// processor runs it at the chain's latency, with most of its arithmetic units idle; the
// steps of independent messages do not depend on each other, and kLanes of them run side
// by side in the lanes of one vector register for about the time of one. The digests are
// the standard MD5's, whatever the lengths of the messages and however their bytes are fed.
//
// Each lane holds one message: start it with reset(), feed it with update() (or with
// updateAll() for several lanes at once: only then do the lanes' blocks go side by side),
// and read its digest with finish(), which also resets it. The vector code is chosen once
// for the processor (AVX-512 VL, AVX2 or the SSE2 every x86-64 has).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "crypto/digest.h"

namespace corvel::crypto {

class Md5Lanes {
 public:
  static constexpr int kLanes = 8;

  // The bytes of one lane for updateAll.
  struct Input {
    int lane;
    const uint8_t* data;
    size_t size;
  };

  Md5Lanes();

  void reset(int lane);
  void update(int lane, const void* data, size_t size);
  // Feeds every input to its lane, their blocks side by side (a lane given more than once
  // takes its inputs in their order, not side by side).
  void updateAll(std::span<const Input> inputs);
  // The digest of what the lane was fed since its reset, and a reset.
  DigestValue finish(int lane);

  // With the named vector code ("avx512vl", "avx2", "sse2") rather than the best the
  // processor has; nothing when it lacks that one (tests, benchmarks).
  static std::optional<Md5Lanes> withKernel(std::string_view name);
  // The vector code in use.
  const char* kernelName() const;

 private:
  struct Lane {
    uint32_t state[4];
    uint64_t length = 0;  // bytes fed
    uint8_t tail[64];     // the bytes of a block not yet full
    size_t tailSize = 0;
  };
  // `n` blocks of every lane whose `blocks` is not 0, from `from` on (the lanes' states).
  void compress(const uint8_t* const* from, const size_t* blocks, size_t n);
  const void* kernel_;
  Lane lanes_[kLanes];
};

}  // namespace corvel::crypto
