// The file-type detector on arbitrary heads: it reads only the bytes it is given (ASan
// would see any read past them), always answers for a non-empty head, and its answer is a
// kind whose MIME text is "type/subtype" or empty for an unknown file.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "scan/file_type.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvel;
  const size_t n = size < scan::kMagicBufSize ? size : scan::kMagicBufSize;
  // A copy of exactly n bytes, so that a read past the head is a heap overflow.
  std::vector<uint8_t> head(data, data + n);
  auto kind = scan::detectFileType(std::span<const uint8_t>(head.data(), head.size()));
  if (n == 0) {
    CORVEL_FUZZ_CHECK(!kind.has_value());
    return 0;
  }
  CORVEL_FUZZ_CHECK(kind.has_value());
  const scan::FileKind& k = **kind;
  if (&k == &scan::unknownFileKind()) {
    CORVEL_FUZZ_CHECK(k.mimeValue.empty());
  } else {
    CORVEL_FUZZ_CHECK(std::string(k.mimeType) + "/" + std::string(k.mimeSubtype) == k.mimeValue);
    CORVEL_FUZZ_CHECK(scan::isMIMETypeRequested(k, {std::string(k.mimeValue)}));
    CORVEL_FUZZ_CHECK(scan::isMIMETypeRequested(k, {std::string(k.mimeType)}));
  }
  CORVEL_FUZZ_CHECK(scan::isMIMETypeRequested(k, {"*"}));
  CORVEL_FUZZ_CHECK(!scan::isMIMETypeRequested(k, {}));
  return 0;
}
