// The file-type detector: recognises a file's kind from its 262 leading bytes (for
// compound files and Office packages, from a bounded read further on), and the selection
// of kinds by the requested MIME types of a scan.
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

// Kinds as one byte each, for keeping a kind across scans: every kind the detector reports
// has a code below kNoFileKindCode; null (no kind detected) and anything else have
// kNoFileKindCode, and a code of no kind gives null. The codes change when kinds are added
// or reordered, and a kind kept may be wrong once the rules change: fileKindCodesFingerprint()
// tells one assignment, and one version of the rules, from another.
inline constexpr uint8_t kNoFileKindCode = 0xff;
// The version of the detector's rules. Bump it with every change of what detectFileType
// reports for some bytes (a new signature, a changed test, a kind told apart otherwise).
inline constexpr uint32_t kFileTypeRulesVersion = 1;
uint8_t fileKindCode(const FileKind* kind);
const FileKind* fileKindOfCode(uint8_t code);
uint64_t fileKindCodesFingerprint();

// The rest of the file whose head the detector is given, for the two families of kinds that
// one signature starts and only later bytes tell apart. The detector asks for bytes at an
// offset from the file's start; it knows nothing of where they come from.
class FileBytes {
 public:
  // Up to `dst.size()` bytes at `offset` into `dst`: how many were read, fewer only at the
  // end of the file, or why none could be.
  virtual Result<size_t> readAt(uint64_t offset, std::span<uint8_t> dst) = 0;

 protected:
  ~FileBytes() = default;
};

// Bytes from the file's start that the detector reads at most, head included.
inline constexpr size_t kMaxDetectBytes = 64 * 1024;

// The first kind whose signature matches `head`, trying the groups application, image,
// video, audio, font, document, archive in that order; unknownFileKind() when none does.
// `head` is the file's first bytes (normally exactly kMagicBufSize, zero-filled past the
// end of a short file). Fails only when `head` is empty ("no bytes to detect a file type
// from").
//
// Only two heads make the detector read further, once each, through `rest` (when given):
// - a compound (OLE2) file: its first directory sector (one sector, at most 4096 bytes,
//   where the header at offset 48 puts it), whose entries name the root storage's streams
//   ("WordDocument" is "doc", "Workbook" or "Book" is "xls", "PowerPoint Document" is
//   "ppt"; a stream inside another storage, such as an embedded workbook's, does not
//   count). Any other compound file, one whose header does not hold together, or one whose
//   directory sector cannot be read is "doc".
// - a zip whose first entry is "[Content_Types].xml" or "_rels/.rels" and whose head names
//   no entry of a main folder: that entry's data, stored or deflated, up to kMaxDetectBytes
//   from the file's start (Office writes a 520-byte extra field before it, so none of it
//   is in the head). The first part name under "/word/", "/xl/" or "/ppt/" (or the target
//   of the officeDocument relationship, "word/..." and so on) makes it "docx", "xlsx" or
//   "pptx"; otherwise, and when the entry cannot be read or inflated, it stays a "zip".
//   Only this read allocates: the entry's bytes and their inflated text, at most
//   2 x kMaxDetectBytes, and the inflater's state.
// Every other head is decided from its bytes alone. A failed read or allocation is no
// failure of the detector: the kind is then what the head alone tells. Nothing throws.
//
// What the head cannot tell:
// - Without `rest`, every compound file is "doc", and an Office Open XML package is
//   "docx", "xlsx" or "pptx" only when an entry under "word/", "xl/" or "ppt/" is named
//   inside the head (after a first entry that is a package part such as
//   "[Content_Types].xml"); otherwise it is a "zip".
// - The directory sector read is the first: a compound file whose main stream is named
//   only in later directory sectors is "doc". [Content_Types].xml written in UTF-16 is not
//   read: such a package is a "zip".
// - An ISO 9660 image is known by a mark at byte 32769: "iso" is never reported.
// - An ISO base media file's kind comes from its ftyp major brand, else its first
//   compatible brand this detector knows: an "M4A " file is "m4a" even though it is also
//   compatible with MP4 brands.
// - An MPEG audio frame header is taken for "mp3" only for layers II and III: layer I's
//   sync bytes FF FE are the UTF-16LE byte-order mark that starts many texts, which stay
//   unrecognised. A layer I file without an ID3 tag is "unknown".
// - A zstd frame is "zst" also after one skippable frame, when the frame after it starts
//   inside the head.
Result<const FileKind*> detectFileType(std::span<const uint8_t> head, FileBytes* rest = nullptr);

// Whether the kind is selected by `mts`, tried in order, the first match deciding:
// "*" selects everything; an entry without "/" selects when it equals the MIME type; an
// entry "type/subtype" selects when both parts equal the kind's parts. Byte for byte,
// case-sensitive; an empty list selects nothing.
bool isMIMETypeRequested(const FileKind& m, const std::vector<std::string>& mts);

}  // namespace corvel::scan
