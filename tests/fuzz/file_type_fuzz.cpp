// The file-type detector on arbitrary files: it reads only the head it is given and, past
// it, at most once, inside its bound, what the file gives (ASan would see any read past
// either copy); it always answers for a non-empty head, and its answer is a kind whose
// MIME text is "type/subtype" or empty for an unknown file. The same head is also
// detected alone, as without the file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "scan/file_type.h"

namespace {

// The fuzzer's input as the whole file, in a copy of exactly its size.
class FuzzFile final : public corvel::scan::FileBytes {
 public:
  FuzzFile(const uint8_t* data, size_t size) : bytes_(data, data + size) {}
  corvel::Result<size_t> readAt(uint64_t offset, std::span<uint8_t> dst) override {
    ++reads;
    CORVEL_FUZZ_CHECK(offset + dst.size() <= corvel::scan::kMaxDetectBytes || dst.size() <= 4096);
    if (offset >= bytes_.size()) return 0;
    const size_t n = std::min<size_t>(dst.size(), bytes_.size() - static_cast<size_t>(offset));
    std::memcpy(dst.data(), bytes_.data() + offset, n);
    return n;
  }
  int reads = 0;

 private:
  std::vector<uint8_t> bytes_;
};

void checkKind(const corvel::scan::FileKind& k) {
  using namespace corvel;
  if (&k == &scan::unknownFileKind()) {
    CORVEL_FUZZ_CHECK(k.mimeValue.empty());
  } else {
    CORVEL_FUZZ_CHECK(std::string(k.mimeType) + "/" + std::string(k.mimeSubtype) == k.mimeValue);
    CORVEL_FUZZ_CHECK(scan::isMIMETypeRequested(k, {std::string(k.mimeValue)}));
    CORVEL_FUZZ_CHECK(scan::isMIMETypeRequested(k, {std::string(k.mimeType)}));
  }
  CORVEL_FUZZ_CHECK(scan::isMIMETypeRequested(k, {"*"}));
  CORVEL_FUZZ_CHECK(!scan::isMIMETypeRequested(k, {}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvel;
  const size_t n = size < scan::kMagicBufSize ? size : scan::kMagicBufSize;
  // A copy of exactly n bytes, so that a read past the head is a heap overflow.
  std::vector<uint8_t> head(data, data + n);
  const std::span<const uint8_t> h(head.data(), head.size());
  FuzzFile file(data, size);
  auto kind = scan::detectFileType(h, &file);
  auto alone = scan::detectFileType(h);
  if (n == 0) {
    CORVEL_FUZZ_CHECK(!kind.has_value() && !alone.has_value());
    return 0;
  }
  CORVEL_FUZZ_CHECK(kind.has_value() && alone.has_value());
  CORVEL_FUZZ_CHECK(file.reads <= 1);
  checkKind(**kind);
  checkKind(**alone);
  // Reading further only tells a compound file's or a zip's member apart.
  if (*kind != *alone) CORVEL_FUZZ_CHECK(file.reads == 1);
  return 0;
}
