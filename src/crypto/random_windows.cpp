#include <algorithm>

#include "base/win/nt_status.h"
#include "crypto/random.h"

namespace corvel::crypto {

Status fillRandom(std::span<uint8_t> out) {
  // BCryptGenRandom takes a ULONG count: very large requests are drawn in pieces.
  size_t done = 0;
  while (done < out.size()) {
    const ULONG n = static_cast<ULONG>(std::min<size_t>(out.size() - done, size_t{1} << 30));
    const NTSTATUS st = BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(st)) return fail(win::ntStatusError("BCryptGenRandom", st));
    done += n;
  }
  return ok();
}

}  // namespace corvel::crypto
