// The file-type detector: recognises a file's kind from its 262 leading bytes, and the
// selection of kinds by the requested MIME types of a scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvel::scan {

// Bytes of a file's head that the detector looks at.
inline constexpr size_t kMagicBufSize = 262;

// A detected kind. For an unrecognised file the three MIME texts are empty and the name
// is "unknown". Every kind is a static constant: comparing pointers is comparing kinds.
struct FileKind {
  std::string_view name;         // "png"
  std::string_view mimeType;     // "image"
  std::string_view mimeSubtype;  // "png"
  std::string_view mimeValue;    // "image/png"
};

const FileKind& unknownFileKind();

// The first kind whose signature matches `head`, trying the groups application, image,
// video, audio, font, document, archive in that order; unknownFileKind() when none does.
// `head` is the file's first bytes (normally exactly kMagicBufSize, zero-filled past the
// end of a short file). Fails only when `head` is empty.
Result<const FileKind*> detectFileType(std::span<const uint8_t> head);

// Whether the kind is selected by `mts`, tried in order, the first match deciding:
// "*" selects everything; an entry without "/" selects when it equals the MIME type; an
// entry "type/subtype" selects when both parts equal the kind's parts. Byte for byte,
// case-sensitive; an empty list selects nothing.
bool isMIMETypeRequested(const FileKind& m, const std::vector<std::string>& mts);

}  // namespace corvel::scan
