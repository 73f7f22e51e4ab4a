// The file-type detector against minimal heads built from each format's published layout,
// the order of the groups where signatures overlap, Office files told apart by their one
// read past the head, and the selection by requested MIME types.
#include "scan/file_type.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "scan/document_files.h"

namespace corvel::scan {
namespace {

// A zero-filled head of kMagicBufSize bytes, as the scan hands it over for a short file.
class Head {
 public:
  // Bytes that would lie past the head are cut off, as the file's read would cut them.
  Head& put(size_t off, std::string_view s) {
    // Copies at most `b_.size() - off` bytes, and nothing when `off` is at or past the end. A
    // four-byte string put two bytes before the end keeps only its first two bytes, so a case may
    // place a field beyond the head without writing outside the array.
    if (off < b_.size()) std::memcpy(b_.data() + off, s.data(), std::min(s.size(), b_.size() - off));
    return *this;
  }
  // Literals go through this overload so that embedded zero bytes survive. "\0asm\x01\0\0\0" has N
  // = 9, and N - 1 = 8 bytes are written. Converting it as a plain `const char*` would stop at the
  // first zero and write nothing.
  template <size_t N>
  Head& put(size_t off, const char (&s)[N]) {
    return put(off, std::string_view(s, N - 1));
  }
  // Writes the low byte first: 0x1234 gives 0x34 at `off` and 0x12 at `off + 1`. Unlike `put`
  // there is no clipping, so `off + 1` must lie inside the head.
  Head& le16(size_t off, uint16_t v) {
    b_[off] = v & 0xFF;
    b_[off + 1] = v >> 8;
    return *this;
  }
  // Two little-endian halves, low half first: 0x00020001 becomes the bytes 01 00 02 00.
  Head& le32(size_t off, uint32_t v) { return le16(off, v & 0xFFFF).le16(off + 2, v >> 16); }
  // Most significant byte first, by shifting 24, 16, 8 and 0: 20 becomes 00 00 00 14.
  Head& be32(size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b_[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    return *this;
  }

  // A ZIP local file header at `off` naming `name`, whose data is `compressedSize` bytes
  // (of which `data`, possibly fewer, is written). Returns where the next header goes.
  size_t zipEntry(size_t off, std::string_view name, uint32_t compressedSize, std::string_view data = {},
                  uint16_t flags = 0) {
    // Writes the version at 4 and flags at 6. The method at 8 is deflate (8) when no data is
    // given, since only the sizes then matter. It is stored (0) when data is written, so the
    // detector can read that data as it stands. The time, date and CRC fields stay zero.
    put(off, "PK\x03\x04").le16(off + 4, 20).le16(off + 6, flags).le16(off + 8, data.empty() ? 8 : 0);
    le32(off + 18, compressedSize).le32(off + 22, compressedSize);
    // An extra field of length 0 puts the name at 30 and the entry's data right after it.
    le16(off + 26, static_cast<uint16_t>(name.size())).le16(off + 28, 0);
    put(off + 30, name);
    if (!data.empty()) put(off + 30 + name.size(), data);
    // The next header's offset counts the declared size, not the bytes written.
    // "[Content_Types].xml" (19 characters) with size 40 at 0 gives 30 + 19 + 40 = 89. A size that
    // runs past the head leaves the next header off the head.
    return off + 30 + name.size() + compressedSize;
  }

  // Always the whole kMagicBufSize bytes, zero fill included, which is what the detector gets for
  // a short file.
  std::span<const uint8_t> span() const { return b_; }

 private:
  // Value-initialised, so every byte no call writes reads as zero.
  std::array<uint8_t, kMagicBufSize> b_{};
};

// An ISO base media file's leading ftyp box with a major brand and compatible brands.
Head ftyp(std::string_view major, std::initializer_list<std::string_view> compatible) {
  Head h;
  // The box size counts 4 bytes of size, "ftyp", the major brand and a minor version left at zero,
  // then 4 per compatible brand: two brands give 24.
  h.be32(0, static_cast<uint32_t>(16 + 4 * compatible.size())).put(4, "ftyp").put(8, major);
  // Compatible brands start at 16, just past the zero minor version.
  size_t off = 16;
  for (auto b : compatible) {
    h.put(off, b);
    off += 4;
  }
  // the box that follows
  h.be32(off, 8).put(off + 4, "free");
  return h;
}

// A Matroska-family EBML header: EBMLVersion, EBMLReadVersion, EBMLMaxIDLength,
// EBMLMaxSizeLength, DocType, DocTypeVersion, DocTypeReadVersion.
Head ebml(std::string_view docType) {
  Head h;
  h.put(0, "\x1A\x45\xDF\xA3");
  // Six one-byte unsigned elements of 4 bytes each, plus the DocType's 3 bytes of id and size,
  // plus its text. "matroska" gives 24 + 3 + 8 = 35.
  const size_t bodySize = 6 * 4 + 3 + docType.size();
  // The size is one byte with its top bit set, which can only hold a body of fewer than 127 bytes;
  // a much longer DocType would not fit this form.
  h.put(4, std::string(1, static_cast<char>(0x80 | bodySize)));
  size_t off = 5;
  // Each element takes a two-byte id, a size byte saying one byte of data follows, then the value:
  // 4 bytes, after which `off` moves on.
  auto uintElement = [&](const char* id, uint8_t v) {
    h.put(off, std::string_view(id, 2)).put(off + 2, "\x81").put(off + 3, std::string(1, static_cast<char>(v)));
    off += 4;
  };
  uintElement("\x42\x86", 1);
  uintElement("\x42\xF7", 1);
  uintElement("\x42\xF2", 4);
  uintElement("\x42\xF3", 8);
  // The DocType is the one element with a variable length: id, a one-byte size of the text's
  // length, then the text. `off` advances by 3 plus that length.
  h.put(off, "\x42\x82").put(off + 2, std::string(1, static_cast<char>(0x80 | docType.size()))).put(off + 3, docType);
  off += 3 + docType.size();
  uintElement("\x42\x87", 4);
  uintElement("\x42\x85", 2);
  return h;
}

// A RIFF head with a fixed little-endian size, the form type at 8 and the first chunk's id at 12.
// Only the form and chunk differ between the WebP, AVI and WAVE cases.
Head riff(std::string_view form, std::string_view firstChunk) {
  Head h;
  h.put(0, "RIFF").le32(4, 4000).put(8, form).put(12, firstChunk);
  return h;
}

// The version is a `std::string_view` so that a version starting with a zero byte keeps all four
// bytes.
Head sfnt(std::string_view version, std::string_view firstTag) {
  Head h;
  // numTables 10, searchRange 128, entrySelector 3, rangeShift 32, then the first record
  h.put(0, version).put(4, "\x00\x0A\x00\x80\x00\x03\x00\x20").put(12, firstTag);
  return h;
}

// One expected detection: a label for failure messages, the head, and the expected kind name and
// full MIME value.
struct Case {
  const char* what;
  Head head;
  std::string_view name;
  std::string_view mime;
};

// Built fresh on each call. Both tests that loop over it get their own copies of the heads.
std::vector<Case> kindCases() {
  std::vector<Case> c;
  // Takes the Head by value, so a chained temporary such as `Head().put(...)` can be passed
  // straight in.
  auto add = [&](const char* what, Head h, std::string_view name, std::string_view mime) {
    c.push_back({what, h, name, mime});
  };

  // application
  add("wasm module", Head().put(0, "\0asm\x01\0\0\0"), "wasm", "application/wasm");
  add("dex", Head().put(0, "dex\n035\0"), "dex", "application/vnd.android.dex");
  // The head at 0 says "dey", while a dex header sits at 40; the expected kind is still "dey".
  add("odex with its dex at 40", Head().put(0, "dey\n036\0").put(40, "dex\n035\0"), "dey", "application/vnd.android.dey");

  // image
  add("JFIF", Head().put(0, "\xFF\xD8\xFF\xE0\x00\x10JFIF\0"), "jpg", "image/jpeg");
  add("JPEG 2000 signature box", Head().put(0, "\0\0\0\x0CjP  \r\n\x87\n").be32(12, 20).put(16, "ftypjp2 "), "jp2", "image/jp2");
  add("PNG", Head().put(0, "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"), "png", "image/png");
  add("GIF87a", Head().put(0, "GIF87a"), "gif", "image/gif");
  add("GIF89a", Head().put(0, "GIF89a\x01\0\x01\0"), "gif", "image/gif");
  add("WebP", riff("WEBP", "VP8 "), "webp", "image/webp");
  // Same first eight bytes as a TIFF whose first directory is at 16. The "CR" bytes at 8 make it
  // cr2, while the plain TIFF below with its directory at 8 stays tiff.
  add("Canon CR2", Head().put(0, "II*\0").le32(4, 16).put(8, "CR\x02\0"), "cr2", "image/x-canon-cr2");
  add("TIFF little-endian", Head().put(0, "II*\0").le32(4, 8), "tif", "image/tiff");
  add("TIFF big-endian", Head().put(0, "MM\0*\0\0\0\x08"), "tif", "image/tiff");
  add("BigTIFF", Head().put(0, "II+\0\x08\0\0\0"), "tif", "image/tiff");
  // The pixel-data offset at 10 is the 14-byte file header plus the info-header size at 14: 14 +
  // 40 = 54 here and 14 + 124 = 138 in the next case.
  add("BMP with BITMAPINFOHEADER", Head().put(0, "BM").le32(2, 1078).le32(10, 54).le32(14, 40), "bmp", "image/bmp");
  add("BMP with BITMAPV5HEADER", Head().put(0, "BM").le32(2, 1078).le32(10, 138).le32(14, 124), "bmp", "image/bmp");
  add("JPEG XR", Head().put(0, "II\xBC\x01").le32(4, 32), "jxr", "image/vnd.ms-photo");
  add("Photoshop", Head().put(0, "8BPS\0\x01"), "psd", "image/vnd.adobe.photoshop");
  add("icon, one 16x16 image", Head().put(0, "\0\0\x01\0\x01\0\x10\x10\0\0\x01\0\x20\0"), "ico", "image/vnd.microsoft.icon");
  add("HEIC", ftyp("heic", {"mif1", "heic"}), "heif", "image/heif");
  // An unknown major brand with "mif1" among the compatible brands still gives heif, so the
  // compatible list is looked at, not only the major brand.
  add("HEIF by its compatible brand", ftyp("xyz1", {"mif1"}), "heif", "image/heif");
  add("AutoCAD 2018", Head().put(0, "AC1032\0\0\0\0\0"), "dwg", "image/vnd.dwg");

  // video
  add("MP4 isom", ftyp("isom", {"isom", "iso2", "avc1", "mp41"}), "mp4", "video/mp4");
  add("MP4 mp42", ftyp("mp42", {"mp42", "mp41"}), "mp4", "video/mp4");
  // "M4A " only among the compatible brands leaves it mp4. With "M4A " as the major brand (the m4a
  // case below), it is audio.
  add("MP4 whose compatible brands name M4A", ftyp("isom", {"M4A ", "mp42"}), "mp4", "video/mp4");
  add("M4V", ftyp("M4V ", {"M4V ", "M4A ", "mp42", "isom"}), "m4v", "video/x-m4v");
  add("Matroska", ebml("matroska"), "mkv", "video/x-matroska");
  add("WebM", ebml("webm"), "webm", "video/webm");
  add("QuickTime ftyp", ftyp("qt  ", {"qt  "}), "mov", "video/quicktime");
  // No ftyp box: a "moov" box of 0x1000 bytes at 0 that opens with an "mvhd" box of 108 bytes at
  // 8.
  add("QuickTime without ftyp", Head().be32(0, 0x1000).put(4, "moov").be32(8, 108).put(12, "mvhd"), "mov", "video/quicktime");
  add("AVI", riff("AVI ", "LIST"), "avi", "video/x-msvideo");
  add("ASF", Head().put(0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"), "wmv", "video/x-ms-wmv");
  add("MPEG program stream", Head().put(0, "\0\0\x01\xBA\x44\0\x04\0\x04\x01"), "mpg", "video/mpeg");
  add("MPEG video sequence", Head().put(0, "\0\0\x01\xB3\x16\0\xF0\x13"), "mpg", "video/mpeg");
  add("FLV", Head().put(0, "FLV\x01\x05\0\0\0\x09"), "flv", "video/x-flv");
  add("3GPP", ftyp("3gp5", {"3gp5", "isom"}), "3gp", "video/3gpp");

  // audio
  add("MIDI", Head().put(0, "MThd\0\0\0\x06\0\x01"), "mid", "audio/midi");
  add("MP3 with ID3v2", Head().put(0, "ID3\x04\0\0\0\0\x01\0"), "mp3", "audio/mpeg");
  add("MP3 frame, MPEG-1 layer III", Head().put(0, "\xFF\xFB\x90\x44"), "mp3", "audio/mpeg");
  // 128 kbit/s, 44.1 kHz, joint stereo, then the side information and the Xing tag of an
  // encoder's first frame
  add("MP3 frame as encoders write it", Head().put(0, "\xFF\xFB\x90\x64\0\0\0\0").put(36, "Xing\0\0\0\x0F"), "mp3",
      "audio/mpeg");
  add("MP3 frame, MPEG-2 layer III", Head().put(0, "\xFF\xF3\x48\xC4"), "mp3", "audio/mpeg");
  add("MP3 frame, MPEG-2.5 layer III", Head().put(0, "\xFF\xE3\x18\xC4"), "mp3", "audio/mpeg");
  add("MPEG-1 layer II frame", Head().put(0, "\xFF\xFD\x94\x04"), "mp3", "audio/mpeg");
  add("M4A, also compatible with mp42 and isom", ftyp("M4A ", {"M4A ", "mp42", "isom"}), "m4a", "audio/m4a");
  add("Ogg", Head().put(0, "OggS\0\x02"), "ogg", "audio/ogg");
  add("FLAC", Head().put(0, "fLaC\0\0\0\x22"), "flac", "audio/x-flac");
  add("WAVE", riff("WAVE", "fmt "), "wav", "audio/x-wav");
  add("AMR", Head().put(0, "#!AMR\n"), "amr", "audio/amr");
  add("AMR-WB", Head().put(0, "#!AMR-WB\n"), "amr", "audio/amr");
  add("AAC ADTS", Head().put(0, "\xFF\xF1\x50\x80\x02\x1F\xFC"), "aac", "audio/aac");
  add("AAC ADIF", Head().put(0, "ADIF"), "aac", "audio/aac");
  add("AIFF", Head().put(0, "FORM").be32(4, 4000).put(8, "AIFFCOMM"), "aiff", "audio/x-aiff");
  add("AIFF-C", Head().put(0, "FORM").be32(4, 4000).put(8, "AIFCFVER"), "aiff", "audio/x-aiff");

  // font
  add("WOFF", Head().put(0, "wOFF\0\x01\0\0"), "woff", "application/font-woff");
  add("WOFF2", Head().put(0, "wOF2\0\x01\0\0"), "woff2", "application/font-woff");
  // The length 4 is spelt out because the version begins with a zero byte, which a plain pointer
  // would end at.
  add("TrueType", sfnt(std::string_view("\0\x01\0\0", 4), "OS/2"), "ttf", "application/font-sfnt");
  add("OpenType CFF", sfnt("OTTO", "CFF "), "otf", "application/font-sfnt");

  // document
  add("compound file", Head().put(0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1").put(24, "\x3E\0\x03\0\xFE\xFF\x09\0\x06\0"), "doc",
      "application/msword");
  {
    Head h;
    // The inner call returns 89 (see zipEntry), so "word/document.xml" gets its header there. Its
    // 300 bytes of data then run past the head.
    h.zipEntry(h.zipEntry(0, "[Content_Types].xml", 40), "word/document.xml", 300);
    add("docx", h, "docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  }
  {
    Head h;
    h.zipEntry(h.zipEntry(0, "[Content_Types].xml", 40), "xl/workbook.xml", 300);
    add("xlsx", h, "xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  }
  {
    Head h;
    // "_rels/.rels" (11 characters) with 20 bytes ends at 61; "docProps/app.xml" (16) with 30
    // bytes ends at 137, where the presentation's header goes.
    size_t next = h.zipEntry(0, "_rels/.rels", 20);
    next = h.zipEntry(next, "docProps/app.xml", 30);
    h.zipEntry(next, "ppt/presentation.xml", 300);
    add("pptx, third entry", h, "pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation");
  }
  {
    // Sizes in a data descriptor: the next header is found by its signature.
    Head h;
    // Flag 0x08 with size 0 returns just past the name: 30 + 19 = 49.
    const size_t end = h.zipEntry(0, "[Content_Types].xml", 0, {}, 0x08);
    h.put(end, "\x4B\x0E\x99\x1C\x33\x77");  // some compressed bytes
    h.put(end + 6, "PK\x07\x08");          // the descriptor
    // 49 + 22 = 71: the 6 compressed bytes plus a 16-byte descriptor (signature, CRC and two
    // sizes). Only the signature scan can find this header.
    h.zipEntry(end + 22, "word/document.xml", 0, {}, 0x08);
    add("docx streamed with data descriptors", h, "docx",
        "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  }

  // archive
  {
    Head h;
    // The "mimetype" entry is stored with its 20 bytes of text in view. The next header follows at
    // 30 + 8 + 20 = 58.
    h.zipEntry(h.zipEntry(0, "mimetype", 20, "application/epub+zip"), "META-INF/container.xml", 200);
    add("EPUB", h, "epub", "application/epub+zip");
  }
  {
    Head h;
    // A single entry whose name is no package part, so nothing marks it as more than a zip.
    h.zipEntry(0, "notes.txt", 100);
    add("zip", h, "zip", "application/zip");
  }
  add("empty zip", Head().put(0, "PK\x05\x06"), "zip", "application/zip");
  // The literal is split so that "\0" ends the magic and "00" stays two digits; written together,
  // "\000" would read as one zero byte.
  add("POSIX tar", Head().put(0, "hello.txt").put(100, "0000644").put(257, "ustar\0" "00"), "tar", "application/x-tar");
  add("GNU tar", Head().put(0, "hello.txt").put(257, "ustar  \0"), "tar", "application/x-tar");
  add("RAR 4", Head().put(0, "Rar!\x1A\x07\x00\xCF\x90\x73"), "rar", "application/vnd.rar");
  add("RAR 5", Head().put(0, "Rar!\x1A\x07\x01\x00"), "rar", "application/vnd.rar");
  add("gzip", Head().put(0, "\x1F\x8B\x08\0\0\0\0\0\0\x03"), "gz", "application/gzip");
  add("bzip2", Head().put(0, "BZh91AY&SY"), "bz2", "application/x-bzip2");
  add("7z", Head().put(0, "7z\xBC\xAF\x27\x1C\0\x04"), "7z", "application/x-7z-compressed");
  // Split because a hex escape takes every hex digit after it, and "7" is one; the same holds for
  // "E" and "F" in the ELF case below.
  add("xz", Head().put(0, "\xFD" "7zXZ\0\0\x04"), "xz", "application/x-xz");
  add("zstd", Head().put(0, "\x28\xB5\x2F\xFD\x04\x58"), "zst", "application/zstd");
  // as the parallel compressor writes it: a skippable frame holding the next frame's size
  add("zstd after a skippable frame", Head().le32(0, 0x184D2A50).le32(4, 4).le32(8, 70000).put(12, "\x28\xB5\x2F\xFD\x04"),
      "zst", "application/zstd");
  // A length of 200 puts the next frame at 8 + 200 = 208, still inside the head.
  add("zstd after the last skippable magic", Head().le32(0, 0x184D2A5F).le32(4, 200).put(208, "\x28\xB5\x2F\xFD"), "zst",
      "application/zstd");
  add("PDF", Head().put(0, "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n"), "pdf", "application/pdf");
  add("MZ and 18 zero bytes", Head().put(0, "MZ"), "exe", "application/vnd.microsoft.portable-executable");
  // The word at 60 points to 128, where the "PE" signature is written, so the detector has to
  // follow that pointer.
  add("PE", Head().put(0, "MZ\x90\0\x03\0\0\0\x04\0").le32(60, 128).put(128, "PE\0\0"), "exe",
      "application/vnd.microsoft.portable-executable");
  add("SWF", Head().put(0, "FWS\x0A"), "swf", "application/x-shockwave-flash");
  add("compressed SWF", Head().put(0, "CWS\x0A"), "swf", "application/x-shockwave-flash");
  add("RTF", Head().put(0, "{\\rtf1\\ansi\\deff0"), "rtf", "application/rtf");
  // This head and the one at 1141 differ in the word at 8, and both detect as eot, whose MIME
  // value is application/octet-stream.
  add("EOT", Head().le32(0, 5000).le32(4, 4800).le32(8, 0x00020001).put(34, "LP"), "eot", "application/octet-stream");
  add("PostScript", Head().put(0, "%!PS-Adobe-3.0\n"), "ps", "application/postscript");
  add("SQLite", Head().put(0, "SQLite format 3\0\x10\0"), "sqlite", "application/vnd.sqlite3");
  add("iNES", Head().put(0, "NES\x1A\x02\x01"), "nes", "application/x-nintendo-nes-rom");
  add("CRX", Head().put(0, "Cr24\x03\0\0\0"), "crx", "application/x-google-chrome-extension");
  add("CAB", Head().put(0, "MSCF\0\0\0\0").le32(8, 5000), "cab", "application/vnd.ms-cab-compressed");
  // A deb is an ar archive whose first member is "debian-binary". The overlap test shows that this
  // member name alone decides between deb and ar.
  add("deb", Head().put(0, "!<arch>\ndebian-binary   1342943816  0     0     100644  4         `\n2.0\n"), "deb",
      "application/vnd.debian.binary-package");
  add("ar", Head().put(0, "!<arch>\nfoo.o/          "), "ar", "application/x-unix-archive");
  add("compress", Head().put(0, "\x1F\x9D\x90"), "Z", "application/x-compress");
  add("lzip", Head().put(0, "LZIP\x01\x0C"), "lz", "application/x-lzip");
  add("RPM", Head().put(0, "\xED\xAB\xEE\xDB\x03\0"), "rpm", "application/x-rpm");
  add("ELF", Head().put(0, "\x7F" "ELF\x02\x01\x01"), "elf", "application/x-executable");
  // Nothing before 128: the marker follows a zero-filled preamble.
  add("DICOM", Head().put(128, "DICM\x02\0"), "dcm", "application/dicom");
  add("Mach-O 64-bit", Head().put(0, "\xCF\xFA\xED\xFE\x07\0\0\x01"), "macho", "application/x-mach-binary");
  // Starts with the same four bytes as the Java class file among the overlap cases; only the bytes
  // after them tell the two apart.
  add("Mach-O universal", Head().put(0, "\xCA\xFE\xBA\xBE\0\0\0\x02\x01\0\0\x07"), "macho", "application/x-mach-binary");
  return c;
}

TEST(DetectFileType, KnowsEveryKindByItsPublishedSignature) {
  for (const Case& c : kindCases()) {
    // No file is passed, so the detector has only the head; the Office cases that need more come
    // in officeCases.
    auto k = detectFileType(c.head.span());
    ASSERT_TRUE(k) << c.what;
    EXPECT_EQ((*k)->name, c.name) << c.what;
    EXPECT_EQ((*k)->mimeValue, c.mime) << c.what;
    // The type and subtype joined by "/" must give the same text as mimeValue.
    const std::string joined = std::string((*k)->mimeType) + "/" + std::string((*k)->mimeSubtype);
    EXPECT_EQ(joined, c.mime) << c.what;
  }
}

// Every prefix of every case, as a caller with a short head would pass it: nothing is read
// past the end (the sanitizer build catches a stray read).
TEST(DetectFileType, ReadsNothingPastAShortHead) {
  for (const Case& c : kindCases()) {
    const auto full = c.head.span();
    // Every length from 1 to the whole head must give an answer, even if only "unknown". An empty
    // span is the one input that fails.
    for (size_t n = 1; n <= full.size(); ++n) ASSERT_TRUE(detectFileType(full.first(n))) << c.what << " " << n;
  }
}

TEST(DetectFileType, EarlierGroupsAndSpecialCasesWin) {
  // Only the winning kind's name is checked, so no MIME value is kept here.
  struct Overlap {
    const char* what;
    Head head;
    std::string_view name;
  };
  Head docx;
  docx.zipEntry(docx.zipEntry(0, "[Content_Types].xml", 40), "word/document.xml", 300);
  Head epub;
  epub.zipEntry(0, "mimetype", 20, "application/epub+zip");
  Head odt;  // an OpenDocument text has a "mimetype" entry too, but is no epub
  odt.zipEntry(0, "mimetype", 39, "application/vnd.oasis.opendocument.text");
  // The declared 380 bytes of data run past the head. No main folder is in view, and with no file
  // to read, the result stays zip.
  Head officeWritten;  // [Content_Types].xml's data runs past the head: no main folder in view
  officeWritten.zipEntry(0, "[Content_Types].xml", 380);
  // The "word/" entry is second and the first entry is no package part, so a folder of that name
  // further on does not make a document.
  Head wordFolderLater;  // a plain archive that merely holds a "word/" folder further on
  wordFolderLater.zipEntry(wordFolderLater.zipEntry(0, "photos/a.jpg", 40), "word/list.txt", 10);
  const Overlap cases[] = {
      {"docx is a document, not a zip", docx, "docx"},
      {"epub is not a zip", epub, "epub"},
      {"OpenDocument stays a zip", odt, "zip"},
      {"OOXML whose main folder lies past the head, without the file", officeWritten, "zip"},
      {"zip whose first entry is no package part", wordFolderLater, "zip"},
      {"M4A brand is audio, not mp4", ftyp("M4A ", {"isom", "mp42"}), "m4a"},
      {"HEIC also compatible with MP4 brands", ftyp("heic", {"mif1", "heic", "iso8"}), "heif"},
      {"CR2 is not a plain TIFF", Head().put(0, "II*\0").le32(4, 16).put(8, "CR\x02\0"), "cr2"},
      {"deb is not a plain ar", Head().put(0, "!<arch>\ndebian-binary   "), "deb"},
      {"Java class file is not Mach-O", Head().put(0, "\xCA\xFE\xBA\xBE\0\0\0\x34"), "unknown"},
      {"text starting with BM", Head().put(0, "BMW owners club minutes\n"), "unknown"},
      {"text starting with AC10 but no version digits", Head().put(0, "AC10x"), "unknown"},
      {"ftyp with brands of no known kind", ftyp("crx ", {"crx "}), "unknown"},
      {"EBML of another document type", ebml("matroskb"), "unknown"},
      {"compound file without the file is doc", Head().put(0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"), "doc"},
      {"MPEG layer I frame (FF FE) is no mp3", Head().put(0, "\xFF\xFE\x90\x04"), "unknown"},
      {"skippable frame before an LZ4 frame", Head().le32(0, 0x184D2A50).le32(4, 4).put(12, "\x04\x22\x4D\x18"), "unknown"},
      {"skippable frame whose next frame is past the head", Head().le32(0, 0x184D2A50).le32(4, 300), "unknown"},
      {"zstd magic cut off by the head's end", Head().le32(0, 0x184D2A50).le32(4, 251).put(259, "\x28\xB5\x2F\xFD"), "unknown"},
  };
  for (const Overlap& c : cases) {
    auto k = detectFileType(c.head.span());
    ASSERT_TRUE(k) << c.what;
    EXPECT_EQ((*k)->name, c.name) << c.what;
  }
}

// UTF-16LE text as Windows writes it, after its byte-order mark.
std::string utf16Text(std::string_view ascii) {
  // The byte-order mark, then each ASCII character followed by a zero byte: "[V" becomes '[', 0,
  // 'V', 0.
  std::string s = "\xFF\xFE";
  for (char c : ascii) s += std::string{c, '\0'};
  return s;
}

TEST(DetectFileType, UnrecognisedHeadsAreUnknown) {
  const std::string text = "Dear colleagues,\nplease find the minutes of Tuesday's meeting below.\n";
  Head plain, registryExport, inf, log;
  plain.put(0, text);
  registryExport.put(0, utf16Text("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\r\n"));
  inf.put(0, utf16Text("[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Net\r\n"));
  log.put(0, utf16Text("2024-03-01 10:22:17, Info CBS Starting TrustedInstaller initialization.\r\n"));
  const Head zeros;
  for (std::span<const uint8_t> head : {plain.span(), registryExport.span(), inf.span(), log.span(), zeros.span()}) {
    auto k = detectFileType(head);
    ASSERT_TRUE(k);
    // The detector hands back the one unknown kind itself, so pointer equality holds, and all its
    // MIME fields are empty.
    EXPECT_EQ(*k, &unknownFileKind());
    EXPECT_EQ((*k)->name, "unknown");
    EXPECT_EQ((*k)->mimeType, "");
    EXPECT_EQ((*k)->mimeSubtype, "");
    EXPECT_EQ((*k)->mimeValue, "");
  }
}

TEST(DetectFileType, FailsOnlyWithoutBytes) {
  // An empty span is the only failure. A single byte, as the next lines show, already gives a
  // kind.
  auto k = detectFileType({});
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "no bytes to detect a file type from");
  const uint8_t one[] = {'M'};
  EXPECT_TRUE(detectFileType(one));
}

// The whole file behind a head, as the profiler hands it to the detector; every read is
// kept, and a failing file fails each.
class FileOf final : public FileBytes {
 public:
  explicit FileOf(std::string bytes, bool failing = false) : bytes_(std::move(bytes)), failing_(failing) {}
  // Each call is recorded before anything else, so a failing file still counts its attempts. An
  // offset at or past the end yields 0 bytes, and otherwise `min(dst, remaining)` bytes are
  // copied: a 600-byte file read at 512 into 4096 bytes gives 88.
  Result<size_t> readAt(uint64_t offset, std::span<uint8_t> dst) override {
    reads.emplace_back(offset, dst.size());
    if (failing_) return fail("read: Input/output error");
    if (offset >= bytes_.size()) return 0;
    const size_t n = std::min<size_t>(dst.size(), bytes_.size() - offset);
    std::memcpy(dst.data(), bytes_.data() + offset, n);
    return n;
  }
  // The head the profiler reads: the first kMagicBufSize bytes, zero-filled past the end.
  Head head() const { return Head().put(0, bytes_); }
  // Every read in call order, so tests can count them and check each one's offset and size.
  std::vector<std::pair<uint64_t, size_t>> reads;  // offset, size

 private:
  std::string bytes_;
  bool failing_;
};

struct FileCase {
  const char* what;
  std::string bytes;
  std::string_view name;
  // The exact number of readAt calls expected, none of them inside the head.
  size_t reads;  // past the head
  bool failing = false;
};

std::vector<FileCase> officeCases() {
  using namespace testing;
  std::vector<FileCase> c;
  // Office Open XML: [Content_Types].xml first, its data past the head
  c.push_back({"Word package", officePackage("word/document.xml"), "docx", 1});
  c.push_back({"Excel package", officePackage("xl/workbook.xml"), "xlsx", 1});
  c.push_back({"PowerPoint package", officePackage("ppt/presentation.xml"), "pptx", 1});
  c.push_back({"[Content_Types].xml stored", officePackage("xl/workbook.xml", false), "xlsx", 1});
  c.push_back({"_rels/.rels first", zipArchive({{"_rels/.rels", packageRelsXml("ppt/presentation.xml"), true, officeGrowthHint()},
                                                {"ppt/presentation.xml", "<p:presentation/>"}}),
               "pptx", 1});
  c.push_back({"_rels/.rels with an absolute target",
               zipArchive({{"_rels/.rels", packageRelsXml("/word/document.xml"), false, officeGrowthHint()}}), "docx", 1});
  // A package whose content types name a part of no Office kind stays a zip after its one read.
  c.push_back({"another kind of package stays a zip",
               zipArchive({{"[Content_Types].xml", contentTypesXml({"/Documents/1/FixedDocument.fdoc"}), true, officeGrowthHint()},
                           {"Documents/1/FixedDocument.fdoc", "<FixedDocument/>"}}),
               "zip", 1});
  {
    // the main part named only after the first 64 KiB of the file: not looked for
    std::vector<std::string> parts;
    // 1000 part names come ahead of "/word/document.xml", pushing it past the read's bound.
    for (int i = 0; i < 1000; ++i) parts.push_back("/customXml/item" + std::to_string(i) + ".xml");
    parts.push_back("/word/document.xml");
    c.push_back({"main part past the read's bound",
                 zipArchive({{"[Content_Types].xml", contentTypesXml(parts), false, officeGrowthHint()}}), "zip", 1});
  }
  // The file fails every read; after the one failed attempt the package falls back to zip, not an
  // error.
  c.push_back({"package whose entry cannot be read", officePackage("word/document.xml"), "zip", 1, true});
  // A first entry that is no package part, like an epub, is settled from the head with no read at
  // all.
  c.push_back({"zip of other files: no read", zipArchive({{"notes.txt", std::string(300, 'n'), true, officeGrowthHint()}}), "zip",
               0});
  c.push_back({"epub: no read",
               zipArchive({{"mimetype", "application/epub+zip", false}, {"META-INF/container.xml", "<container/>"}}), "epub", 0});

  // compound files by the root storage's streams in the first directory sector
  c.push_back({"Excel workbook", compoundFile(rootWithStreams({"Workbook", "\x05SummaryInformation"})), "xls", 1});
  c.push_back({"Excel 5 workbook", compoundFile(rootWithStreams({"\x05SummaryInformation", "Book"})), "xls", 1});
  c.push_back({"PowerPoint presentation",
               compoundFile(rootWithStreams({"Current User", "PowerPoint Document", "\x05SummaryInformation"})), "ppt", 1});
  c.push_back({"Word document", compoundFile(rootWithStreams({"1Table", "WordDocument", "\x01CompObj"})), "doc", 1});
  c.push_back({"another compound file stays doc", compoundFile(rootWithStreams({"\x05SummaryInformation", "Contents"})), "doc",
               1});
  c.push_back({"version 4, 4096-byte sectors", compoundFile(rootWithStreams({"\x01CompObj", "Workbook"}), 4), "xls", 1});
  // An embedded workbook's stream comes first in the sector, but a storage holds it.
  c.push_back({"Word document with an embedded workbook",
               compoundFile({{"Root Entry", 5, kNoDirEntry, kNoDirEntry, 3},
                             {"ObjectPool", 1, kNoDirEntry, kNoDirEntry, 2},
                             {"Workbook", 2},
                             {"WordDocument", 2, 1}}),
               "doc", 1});
  // The root's tree goes on in a later sector; the streams here that no storage holds are
  // the root's.
  c.push_back({"root whose children are linked from a later sector",
               compoundFile({{"Root Entry", 5, kNoDirEntry, kNoDirEntry, 9},
                             {"\x05SummaryInformation", 2},
                             {"Workbook", 2},
                             {"\x05DocumentSummaryInformation", 2}}),
               "xls", 1});
  {
    // Points the first directory sector at 1000. The one read finds nothing, and the file stays
    // doc.
    std::string f = compoundFile(rootWithStreams({"Workbook"}));
    putLe32(f, 48, 1000);
    c.push_back({"directory sector past the end of the file", f, "doc", 1});
    // The same file with the directory pointer set to the value meaning no sector: nothing is
    // read.
    putLe32(f, 48, 0xFFFFFFFE);
    c.push_back({"no directory sector", f, "doc", 0});
  }
  {
    std::string f = compoundFile(rootWithStreams({"Workbook"}));
    // A sector shift of 16 means 1 << 16 = 65536-byte sectors, above the 4096 bound, so no read is
    // made and it stays doc.
    putLe16(f, 30, 16);
    c.push_back({"sector size of 64 KiB", f, "doc", 0});
    f = compoundFile(rootWithStreams({"Workbook"}));
    // The byte-order field at 28 swapped also ends the check before any read.
    putLe16(f, 28, 0xFEFF);
    c.push_back({"byte order mark swapped", f, "doc", 0});
  }
  c.push_back({"compound file whose directory cannot be read", compoundFile(rootWithStreams({"Workbook"})), "doc", 1, true});
  // Only the 512-byte header is left: one read finds no directory, and the result is doc.
  c.push_back({"compound file cut after its header", compoundFile(rootWithStreams({"PowerPoint Document"})).substr(0, 512),
               "doc", 1});
  return c;
}

// Each read past the head is one, inside the bound, and no more than a compound file's
// sector of at most 4096 bytes.
TEST(DetectFileType, TellsOfficeFilesApartByOneReadPastTheHead) {
  for (const FileCase& c : officeCases()) {
    FileOf file(c.bytes, c.failing);
    // Detection gets the zero-filled head plus the file, the same pair the profiler would pass.
    auto k = detectFileType(file.head().span(), &file);
    ASSERT_TRUE(k) << c.what;
    EXPECT_EQ((*k)->name, c.name) << c.what;
    ASSERT_EQ(file.reads.size(), c.reads) << c.what;
    // Zip packages are told from compound files by their first byte: zip reads must end within
    // kMaxDetectBytes, and compound-file reads may be at most one 4096-byte sector.
    const bool zip = c.bytes[0] == 'P';
    for (const auto& [offset, size] : file.reads) {
      EXPECT_GE(offset, kMagicBufSize) << c.what;
      if (zip) {
        EXPECT_LE(offset + size, kMaxDetectBytes) << c.what;
      } else {
        EXPECT_LE(size, 4096u) << c.what;
      }
    }
  }
}

// The same files behind every shorter head: an answer, and nothing read past the head or
// the buffers (the sanitizer build catches a stray read).
TEST(DetectFileType, OfficeFilesBehindAShortHead) {
  for (const FileCase& c : officeCases()) {
    // `failing` is not passed here, so every file reads its bytes normally, even the cases built
    // to fail.
    FileOf file(c.bytes);
    const Head head = file.head();
    const auto full = head.span();
    // Each prefix gives an answer with the full file behind it. A head shorter than the file's
    // real start leaves the file reads to the detector's own bounds.
    for (size_t n = 1; n <= full.size(); ++n) ASSERT_TRUE(detectFileType(full.first(n), &file)) << c.what << " " << n;
  }
}

TEST(IsMIMETypeRequested, SelectsByTypeOrTypeAndSubtype) {
  // Dereferences without a check; every head given here is non-empty, which is the only case that
  // fails.
  auto kindOf = [](Head h) { return *detectFileType(h.span()); };
  const FileKind* png = kindOf(Head().put(0, "\x89PNG\r\n\x1A\n"));
  const FileKind* jpg = kindOf(Head().put(0, "\xFF\xD8\xFF\xE0"));
  const FileKind* pdf = kindOf(Head().put(0, "%PDF-1.4"));
  // The sizes at 0 and 4 are left at zero; only the word at 8 and "LP" at 34 are written.
  const FileKind* eot = kindOf(Head().le32(8, 0x00010000).put(34, "LP"));
  const FileKind* unknown = &unknownFileKind();
  ASSERT_EQ(png->name, "png");
  ASSERT_EQ(eot->name, "eot");

  struct Row {
    std::vector<std::string> mts;
    bool png, jpg, pdf, eot, unknown;
  };
  const Row rows[] = {
      {{"*"}, true, true, true, true, true},
      {{"image"}, true, true, false, false, false},
      {{"image/png"}, true, false, false, false, false},
      {{"image/*"}, false, false, false, false, false},
      {{""}, false, false, false, false, true},
      {{"application/octet-stream"}, false, false, false, true, false},
      {{"IMAGE/PNG"}, false, false, false, false, false},
      {{"Image"}, false, false, false, false, false},
      {{"image/png "}, false, false, false, false, false},
      {{"image/jpeg"}, false, true, false, false, false},
      {{"image/jpg"}, false, false, false, false, false},  // the kind name is not the subtype
      {{"jpg"}, false, false, false, false, false},
      {{"application"}, false, false, true, true, false},
      {{"image/png/x"}, false, false, false, false, false},
      {{"application/pdf", "image"}, true, true, true, false, false},
      {{"video", "*"}, true, true, true, true, true},
      {{}, false, false, false, false, false},
  };
  for (const Row& r : rows) {
    // The requested list goes into the failure message, each entry in brackets, so an empty entry
    // or a trailing space shows up.
    std::string label;
    for (const auto& e : r.mts) label += "[" + e + "]";
    EXPECT_EQ(isMIMETypeRequested(*png, r.mts), r.png) << label;
    EXPECT_EQ(isMIMETypeRequested(*jpg, r.mts), r.jpg) << label;
    EXPECT_EQ(isMIMETypeRequested(*pdf, r.mts), r.pdf) << label;
    EXPECT_EQ(isMIMETypeRequested(*eot, r.mts), r.eot) << label;
    EXPECT_EQ(isMIMETypeRequested(*unknown, r.mts), r.unknown) << label;
  }
}

}  // namespace
}  // namespace corvel::scan
