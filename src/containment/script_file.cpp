/*
 * Names new script files with a secure random number and creates them exclusively, trying another
 * name after each clash.
 */
#include "containment/script_file.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>

#include "base/format.h"
#include "crypto/random.h"

namespace corvel::containment {

Result<std::string> randomNameNumber() {
  std::array<uint8_t, 4> bytes{};
  // The four random bytes become one unsigned 32-bit value in host byte order, so the names run
  // from 0 to 4294967295.
  if (auto s = crypto::fillRandom(bytes); !s) return fail(s.error());
  uint32_t v = 0;
  std::memcpy(&v, bytes.data(), sizeof v);
  return std::to_string(v);
}

Result<ExclusiveFile> createScriptFile(const std::filesystem::path& dir, std::string_view prefix,
                                       std::string_view suffix) {
  try {
    std::error_code ec;
    const std::filesystem::path absDir = dir.is_absolute() ? dir : std::filesystem::absolute(dir, ec);
    for (int attempt = 0;; ++attempt) {
      auto number = randomNameNumber();
      if (!number) return fail(number.error());
      const std::filesystem::path p = absDir / pathFromUtf8(std::string(prefix) + *number + std::string(suffix));
      auto file = ExclusiveFile::create(p, 0600, /*shareRead=*/true);
      // Only an already-existing name loops. Success or any other error is returned at once, and
      // the clash at attempt 9999 (the 10000th) is returned as its error.
      if (file || file.error().kind() != ErrorKind::kAlreadyExists || attempt == 9999) return file;
    }
  } catch (const std::exception& e) {
    return fail(Error(format("open %s: %s", pathToUtf8(dir), e.what())));
  }
}

}  // namespace corvel::containment
