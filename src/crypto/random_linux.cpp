#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "crypto/random.h"
#include "base/posix/util.h"

namespace corvel::crypto {

Status fillRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // Blocks only until the kernel's pool is initialised at boot; reads of up to 256 bytes
    // are never short once it is, larger ones may be.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(format("getrandom: %s", posix::errnoText(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return ok();
}

}  // namespace corvel::crypto
