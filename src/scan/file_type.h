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
// end of a short file); nothing past it is read. Fails only when `head` is empty ("no bytes
// to detect a file type from"). A successful call allocates nothing.
//
// What the head cannot tell:
// - Compound (OLE2) files all share one header; the stream names that set Word, Excel and
//   PowerPoint files apart come later. Every compound file is "doc"; "xls" and "ppt" are
//   never reported.
// - An Office Open XML package is "docx", "xlsx" or "pptx" only when an entry under
//   "word/", "xl/" or "ppt/" is named inside the head (after a first entry that is a
//   package part such as "[Content_Types].xml"); otherwise it is a "zip".
// - An ISO 9660 image is known by a mark at byte 32769: "iso" is never reported.
// - An ISO base media file's kind comes from its ftyp major brand, else its first
//   compatible brand this detector knows: an "M4A " file is "m4a" even though it is also
//   compatible with MP4 brands.
Result<const FileKind*> detectFileType(std::span<const uint8_t> head);

// Whether the kind is selected by `mts`, tried in order, the first match deciding:
// "*" selects everything; an entry without "/" selects when it equals the MIME type; an
// entry "type/subtype" selects when both parts equal the kind's parts. Byte for byte,
// case-sensitive; an empty list selects nothing.
bool isMIMETypeRequested(const FileKind& m, const std::vector<std::string>& mts);

}  // namespace corvel::scan
