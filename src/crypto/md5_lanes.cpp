#include "crypto/md5_lanes.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace corvel::crypto {

namespace {

using V = uint32_t __attribute__((vector_size(16)));
constexpr int kGroups = Md5Lanes::kLanes / 4;  // of four lanes, one 128-bit vector each
static_assert(Md5Lanes::kLanes % 4 == 0);

// The per-step constants (the integer parts of 2^32 * |sin(i + 1)|), the shifts, and the
// message word each step takes.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr uint32_t kInit[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

template <typename T, int S>
[[gnu::always_inline]] inline T rotl(T x) {
  return (x << S) | (x >> (32 - S));
}

[[gnu::always_inline]] inline V splat(V, uint32_t k) { return V{k, k, k, k}; }
[[gnu::always_inline]] inline uint32_t splat(uint32_t, uint32_t k) { return k; }

// The 16 message words of the next block of each of four lanes, word-major (m[w] holds
// word w of every lane): four loads of 16 bytes per lane, transposed four words at a time.
// MD5 reads its words little-endian, as x86 stores them.
[[gnu::always_inline]] inline void loadBlock(const uint8_t* const* p, V m[16]) {
  for (int q = 0; q < 4; ++q) {
    const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[0] + 16 * q));
    const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[1] + 16 * q));
    const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[2] + 16 * q));
    const __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[3] + 16 * q));
    const __m128i t0 = _mm_unpacklo_epi32(r0, r1);  // r0w0 r1w0 r0w1 r1w1
    const __m128i t1 = _mm_unpacklo_epi32(r2, r3);
    const __m128i t2 = _mm_unpackhi_epi32(r0, r1);  // r0w2 r1w2 r0w3 r1w3
    const __m128i t3 = _mm_unpackhi_epi32(r2, r3);
    m[4 * q + 0] = reinterpret_cast<V>(_mm_unpacklo_epi64(t0, t1));
    m[4 * q + 1] = reinterpret_cast<V>(_mm_unpackhi_epi64(t0, t1));
    m[4 * q + 2] = reinterpret_cast<V>(_mm_unpacklo_epi64(t2, t3));
    m[4 * q + 3] = reinterpret_cast<V>(_mm_unpackhi_epi64(t2, t3));
  }
}

// The same for one lane.
[[gnu::always_inline]] inline void loadBlock(const uint8_t* const* p, uint32_t m[16]) { std::memcpy(m, p[0], 64); }

template <typename T>
constexpr int kLanesOf = sizeof(T) / sizeof(uint32_t);

// One step of each round: a = b + rotl(a + f(b, c, d) + m + k, s), with the sum that does
// not wait for the step before (a, m and k) taken first.
#define CORVEL_MD5_STEP(f, a, b, c, d, w, i, s)                                        \
  for (int g = 0; g < G; ++g) {                                                        \
    T& A = a[g];                                                                       \
    A = b[g] + rotl<T, s>((A + m[g][w] + splat(T{}, kSine[i])) + f(b[g], c[g], d[g])); \
  }
#define CORVEL_MD5_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define CORVEL_MD5_G(b, c, d) ((c) ^ ((d) & ((b) ^ (c))))
#define CORVEL_MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define CORVEL_MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))

// `blocks` blocks of G groups of lanes (a vector's lanes, or one lane for scalar T), lane
// i's from p[i] on, advancing it by step[i] bytes per block (0 for a lane whose results
// are thrown away: it reads one block again and again). st[g][w] holds word w (a, b, c,
// d) of group g's lanes. The groups' steps interleave, so that their chains overlap.
template <typename T, int G>
[[gnu::always_inline]] inline void compressBody(T (*st)[4], const uint8_t** p, const size_t* step, size_t blocks) {
  T m[G][16];
  for (size_t n = 0; n < blocks; ++n) {
    T a[G], b[G], c[G], d[G];
    for (int g = 0; g < G; ++g) {
      loadBlock(p + kLanesOf<T> * g, m[g]);
      a[g] = st[g][0];
      b[g] = st[g][1];
      c[g] = st[g][2];
      d[g] = st[g][3];
    }
    CORVEL_MD5_STEP(CORVEL_MD5_F, a, b, c, d, 0, 0, 7);
    CORVEL_MD5_STEP(CORVEL_MD5_F, d, a, b, c, 1, 1, 12);
    CORVEL_MD5_STEP(CORVEL_MD5_F, c, d, a, b, 2, 2, 17);
    CORVEL_MD5_STEP(CORVEL_MD5_F, b, c, d, a, 3, 3, 22);
    CORVEL_MD5_STEP(CORVEL_MD5_F, a, b, c, d, 4, 4, 7);
    CORVEL_MD5_STEP(CORVEL_MD5_F, d, a, b, c, 5, 5, 12);
    CORVEL_MD5_STEP(CORVEL_MD5_F, c, d, a, b, 6, 6, 17);
    CORVEL_MD5_STEP(CORVEL_MD5_F, b, c, d, a, 7, 7, 22);
    CORVEL_MD5_STEP(CORVEL_MD5_F, a, b, c, d, 8, 8, 7);
    CORVEL_MD5_STEP(CORVEL_MD5_F, d, a, b, c, 9, 9, 12);
    CORVEL_MD5_STEP(CORVEL_MD5_F, c, d, a, b, 10, 10, 17);
    CORVEL_MD5_STEP(CORVEL_MD5_F, b, c, d, a, 11, 11, 22);
    CORVEL_MD5_STEP(CORVEL_MD5_F, a, b, c, d, 12, 12, 7);
    CORVEL_MD5_STEP(CORVEL_MD5_F, d, a, b, c, 13, 13, 12);
    CORVEL_MD5_STEP(CORVEL_MD5_F, c, d, a, b, 14, 14, 17);
    CORVEL_MD5_STEP(CORVEL_MD5_F, b, c, d, a, 15, 15, 22);

    CORVEL_MD5_STEP(CORVEL_MD5_G, a, b, c, d, 1, 16, 5);
    CORVEL_MD5_STEP(CORVEL_MD5_G, d, a, b, c, 6, 17, 9);
    CORVEL_MD5_STEP(CORVEL_MD5_G, c, d, a, b, 11, 18, 14);
    CORVEL_MD5_STEP(CORVEL_MD5_G, b, c, d, a, 0, 19, 20);
    CORVEL_MD5_STEP(CORVEL_MD5_G, a, b, c, d, 5, 20, 5);
    CORVEL_MD5_STEP(CORVEL_MD5_G, d, a, b, c, 10, 21, 9);
    CORVEL_MD5_STEP(CORVEL_MD5_G, c, d, a, b, 15, 22, 14);
    CORVEL_MD5_STEP(CORVEL_MD5_G, b, c, d, a, 4, 23, 20);
    CORVEL_MD5_STEP(CORVEL_MD5_G, a, b, c, d, 9, 24, 5);
    CORVEL_MD5_STEP(CORVEL_MD5_G, d, a, b, c, 14, 25, 9);
    CORVEL_MD5_STEP(CORVEL_MD5_G, c, d, a, b, 3, 26, 14);
    CORVEL_MD5_STEP(CORVEL_MD5_G, b, c, d, a, 8, 27, 20);
    CORVEL_MD5_STEP(CORVEL_MD5_G, a, b, c, d, 13, 28, 5);
    CORVEL_MD5_STEP(CORVEL_MD5_G, d, a, b, c, 2, 29, 9);
    CORVEL_MD5_STEP(CORVEL_MD5_G, c, d, a, b, 7, 30, 14);
    CORVEL_MD5_STEP(CORVEL_MD5_G, b, c, d, a, 12, 31, 20);

    CORVEL_MD5_STEP(CORVEL_MD5_H, a, b, c, d, 5, 32, 4);
    CORVEL_MD5_STEP(CORVEL_MD5_H, d, a, b, c, 8, 33, 11);
    CORVEL_MD5_STEP(CORVEL_MD5_H, c, d, a, b, 11, 34, 16);
    CORVEL_MD5_STEP(CORVEL_MD5_H, b, c, d, a, 14, 35, 23);
    CORVEL_MD5_STEP(CORVEL_MD5_H, a, b, c, d, 1, 36, 4);
    CORVEL_MD5_STEP(CORVEL_MD5_H, d, a, b, c, 4, 37, 11);
    CORVEL_MD5_STEP(CORVEL_MD5_H, c, d, a, b, 7, 38, 16);
    CORVEL_MD5_STEP(CORVEL_MD5_H, b, c, d, a, 10, 39, 23);
    CORVEL_MD5_STEP(CORVEL_MD5_H, a, b, c, d, 13, 40, 4);
    CORVEL_MD5_STEP(CORVEL_MD5_H, d, a, b, c, 0, 41, 11);
    CORVEL_MD5_STEP(CORVEL_MD5_H, c, d, a, b, 3, 42, 16);
    CORVEL_MD5_STEP(CORVEL_MD5_H, b, c, d, a, 6, 43, 23);
    CORVEL_MD5_STEP(CORVEL_MD5_H, a, b, c, d, 9, 44, 4);
    CORVEL_MD5_STEP(CORVEL_MD5_H, d, a, b, c, 12, 45, 11);
    CORVEL_MD5_STEP(CORVEL_MD5_H, c, d, a, b, 15, 46, 16);
    CORVEL_MD5_STEP(CORVEL_MD5_H, b, c, d, a, 2, 47, 23);

    CORVEL_MD5_STEP(CORVEL_MD5_I, a, b, c, d, 0, 48, 6);
    CORVEL_MD5_STEP(CORVEL_MD5_I, d, a, b, c, 7, 49, 10);
    CORVEL_MD5_STEP(CORVEL_MD5_I, c, d, a, b, 14, 50, 15);
    CORVEL_MD5_STEP(CORVEL_MD5_I, b, c, d, a, 5, 51, 21);
    CORVEL_MD5_STEP(CORVEL_MD5_I, a, b, c, d, 12, 52, 6);
    CORVEL_MD5_STEP(CORVEL_MD5_I, d, a, b, c, 3, 53, 10);
    CORVEL_MD5_STEP(CORVEL_MD5_I, c, d, a, b, 10, 54, 15);
    CORVEL_MD5_STEP(CORVEL_MD5_I, b, c, d, a, 1, 55, 21);
    CORVEL_MD5_STEP(CORVEL_MD5_I, a, b, c, d, 8, 56, 6);
    CORVEL_MD5_STEP(CORVEL_MD5_I, d, a, b, c, 15, 57, 10);
    CORVEL_MD5_STEP(CORVEL_MD5_I, c, d, a, b, 6, 58, 15);
    CORVEL_MD5_STEP(CORVEL_MD5_I, b, c, d, a, 13, 59, 21);
    CORVEL_MD5_STEP(CORVEL_MD5_I, a, b, c, d, 4, 60, 6);
    CORVEL_MD5_STEP(CORVEL_MD5_I, d, a, b, c, 11, 61, 10);
    CORVEL_MD5_STEP(CORVEL_MD5_I, c, d, a, b, 2, 62, 15);
    CORVEL_MD5_STEP(CORVEL_MD5_I, b, c, d, a, 9, 63, 21);

    for (int g = 0; g < G; ++g) {
      st[g][0] += a[g];
      st[g][1] += b[g];
      st[g][2] += c[g];
      st[g][3] += d[g];
    }
    for (int i = 0; i < kLanesOf<T> * G; ++i) p[i] += step[i];
  }
}

#undef CORVEL_MD5_STEP
#undef CORVEL_MD5_F
#undef CORVEL_MD5_G
#undef CORVEL_MD5_H
#undef CORVEL_MD5_I

// The vector lanes: kGroups vectors of four.
using CompressFn = void (*)(V (*)[4], const uint8_t**, const size_t*, size_t);

// The same body compiled three times: with AVX-512 VL the rotations are one instruction
// each and the round functions fold into ternary-logic instructions.
[[gnu::target("avx512f,avx512vl")]] void compressAvx512(V (*st)[4], const uint8_t** p, const size_t* step,
                                                         size_t blocks) {
  compressBody<V, kGroups>(st, p, step, blocks);
}
[[gnu::target("avx2")]] void compressAvx2(V (*st)[4], const uint8_t** p, const size_t* step, size_t blocks) {
  compressBody<V, kGroups>(st, p, step, blocks);
}
void compressSse2(V (*st)[4], const uint8_t** p, const size_t* step, size_t blocks) {
  compressBody<V, kGroups>(st, p, step, blocks);
}

// One or two lanes in the general registers, which run one lane faster than a vector does.
void compressScalar1(uint32_t (*st)[4], const uint8_t** p, const size_t* step, size_t blocks) {
  compressBody<uint32_t, 1>(st, p, step, blocks);
}
void compressScalar2(uint32_t (*st)[4], const uint8_t** p, const size_t* step, size_t blocks) {
  compressBody<uint32_t, 2>(st, p, step, blocks);
}

struct Kernel {
  CompressFn fn;
  const char* name;
  bool (*supported)();
};

// Best first.
const Kernel kKernels[] = {
    {compressAvx512, "avx512vl",
     [] { return __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512f"); }},
    {compressAvx2, "avx2", [] { return static_cast<bool>(__builtin_cpu_supports("avx2")); }},
    {compressSse2, "sse2", [] { return true; }},
};

const Kernel* findKernel(std::string_view name) {
  __builtin_cpu_init();
  for (const Kernel& k : kKernels)
    if ((name.empty() || name == k.name) && k.supported()) return &k;
  return nullptr;
}

const Kernel* bestKernel() {
  static const Kernel* k = findKernel({});
  return k;
}

// A block of no use, read by the lanes that have none of their own in a call.
alignas(64) constexpr uint8_t kIdleBlock[64] = {};

}  // namespace

Md5Lanes::Md5Lanes() : kernel_(bestKernel()) {
  for (int i = 0; i < kLanes; ++i) reset(i);
}

std::optional<Md5Lanes> Md5Lanes::withKernel(std::string_view name) {
  Md5Lanes lanes;
  lanes.kernel_ = findKernel(name);
  if (lanes.kernel_ == nullptr) return std::nullopt;
  return lanes;
}

const char* Md5Lanes::kernelName() const { return static_cast<const Kernel*>(kernel_)->name; }

void Md5Lanes::reset(int lane) {
  Lane& l = lanes_[lane];
  std::memcpy(l.state, kInit, sizeof kInit);
  l.length = 0;
  l.tailSize = 0;
}

void Md5Lanes::update(int lane, const void* data, size_t size) {
  const Input in{lane, static_cast<const uint8_t*>(data), size};
  updateAll({&in, 1});
}

void Md5Lanes::compress(const uint8_t* const* from, const size_t* blocks, size_t n) {
  int active[kLanes];
  int count = 0;
  for (int i = 0; i < kLanes; ++i)
    if (blocks[i] > 0) active[count++] = i;
  if (count <= 2) {
    // One or two lanes: in the general registers, side by side.
    uint32_t st[2][4];
    const uint8_t* p[2];
    size_t step[2] = {64, 64};
    for (int k = 0; k < count; ++k) {
      std::memcpy(st[k], lanes_[active[k]].state, sizeof st[k]);
      p[k] = from[active[k]];
    }
    if (count == 1) compressScalar1(st, p, step, n);
    if (count == 2) compressScalar2(st, p, step, n);
    for (int k = 0; k < count; ++k) std::memcpy(lanes_[active[k]].state, st[k], sizeof st[k]);
    return;
  }
  V st[kGroups][4];
  const uint8_t* p[kLanes];
  size_t step[kLanes];
  for (int i = 0; i < kLanes; ++i) {
    const bool on = blocks[i] > 0;
    p[i] = on ? from[i] : kIdleBlock;
    step[i] = on ? 64 : 0;
    for (int w = 0; w < 4; ++w) st[i / 4][w][i % 4] = lanes_[i].state[w];
  }
  static_cast<const Kernel*>(kernel_)->fn(st, p, step, n);
  for (int k = 0; k < count; ++k) {  // an idle lane's results are thrown away
    const int i = active[k];
    for (int w = 0; w < 4; ++w) lanes_[i].state[w] = st[i / 4][w][i % 4];
  }
}

void Md5Lanes::updateAll(std::span<const Input> inputs) {
  // A lane given twice is fed its inputs in turn, one call each.
  unsigned seen = 0;
  for (const Input& in : inputs) {
    if ((seen >> in.lane & 1) != 0) {
      for (const Input& one : inputs) updateAll({&one, 1});
      return;
    }
    seen |= 1u << in.lane;
  }
  // Per lane: the whole blocks to compress, from where, and the bytes left for its tail.
  const uint8_t* from[kLanes] = {};
  size_t blocks[kLanes] = {};
  for (const Input& in : inputs) {
    Lane& l = lanes_[in.lane];
    l.length += in.size;
    const uint8_t* data = in.data;
    size_t size = in.size;
    if (l.tailSize > 0) {
      const size_t take = std::min(size, 64 - l.tailSize);
      std::memcpy(l.tail + l.tailSize, data, take);
      l.tailSize += take;
      data += take;
      size -= take;
      if (l.tailSize < 64) continue;
      // The tail is full: it goes first, alone, then the rest side by side with the others.
      const uint8_t* one[kLanes] = {};
      size_t oneBlock[kLanes] = {};
      one[in.lane] = l.tail;
      oneBlock[in.lane] = 1;
      compress(one, oneBlock, 1);
      l.tailSize = 0;
    }
    from[in.lane] = data;
    blocks[in.lane] = size / 64;
    l.tailSize = size % 64;
    std::memcpy(l.tail, data + size / 64 * 64, l.tailSize);
  }

  // The lanes' blocks side by side, as many at a time as every lane with blocks left has.
  for (;;) {
    size_t n = 0;
    for (int i = 0; i < kLanes; ++i)
      if (blocks[i] > 0 && (n == 0 || blocks[i] < n)) n = blocks[i];
    if (n == 0) return;
    compress(from, blocks, n);
    for (int i = 0; i < kLanes; ++i)
      if (blocks[i] > 0) {
        from[i] += n * 64;
        blocks[i] -= n;
      }
  }
}

DigestValue Md5Lanes::finish(int lane) {
  Lane& l = lanes_[lane];
  // The padding: 0x80, zeros to 56 bytes mod 64, then the length in bits, little-endian.
  const uint64_t bits = l.length * 8;
  uint8_t pad[128] = {0x80};
  const size_t padSize = (l.tailSize < 56 ? 56 : 120) - l.tailSize;
  for (int i = 0; i < 8; ++i) pad[padSize + i] = static_cast<uint8_t>(bits >> (8 * i));
  update(lane, pad, padSize + 8);
  DigestValue v;
  v.size = 16;
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < 4; ++i) v.bytes[4 * w + i] = static_cast<uint8_t>(l.state[w] >> (8 * i));
  reset(lane);
  return v;
}

}  // namespace corvel::crypto
