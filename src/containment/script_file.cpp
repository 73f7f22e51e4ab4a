#include "containment/script_file.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>

namespace corvel::containment {

namespace {

uint64_t splitmix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t seed() {
  uint64_t s = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  try {
    std::random_device rd;
    s ^= (static_cast<uint64_t>(rd()) << 32) | rd();
  } catch (...) {
    // No random device: the clock and the counter below still vary the names, and the
    // exclusive creation keeps them unique.
  }
  return s;
}

}  // namespace

std::string randomNameNumber() {
  static const uint64_t base = seed();
  static std::atomic<uint64_t> counter{0};
  const uint64_t now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const uint64_t v = splitmix64(base ^ splitmix64(counter.fetch_add(1) ^ (now << 20)));
  return std::to_string(static_cast<uint32_t>(v));
}

}  // namespace corvel::containment
