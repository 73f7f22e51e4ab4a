#include "scan/file_type.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

namespace corvel::scan {

namespace {

using Head = std::span<const uint8_t>;

constexpr FileKind makeKind(std::string_view name, std::string_view mime) {
  const size_t slash = mime.find('/');
  return FileKind{name, mime.substr(0, slash), mime.substr(slash + 1), mime};
}

constexpr FileKind kUnknown{"unknown", "", "", ""};

// application
constexpr FileKind kWasm = makeKind("wasm", "application/wasm");
constexpr FileKind kDex = makeKind("dex", "application/vnd.android.dex");
constexpr FileKind kDey = makeKind("dey", "application/vnd.android.dey");
// image
constexpr FileKind kJpg = makeKind("jpg", "image/jpeg");
constexpr FileKind kJp2 = makeKind("jp2", "image/jp2");
constexpr FileKind kPng = makeKind("png", "image/png");
constexpr FileKind kGif = makeKind("gif", "image/gif");
constexpr FileKind kWebp = makeKind("webp", "image/webp");
constexpr FileKind kCr2 = makeKind("cr2", "image/x-canon-cr2");
constexpr FileKind kTif = makeKind("tif", "image/tiff");
constexpr FileKind kBmp = makeKind("bmp", "image/bmp");
constexpr FileKind kJxr = makeKind("jxr", "image/vnd.ms-photo");
constexpr FileKind kPsd = makeKind("psd", "image/vnd.adobe.photoshop");
constexpr FileKind kIco = makeKind("ico", "image/vnd.microsoft.icon");
constexpr FileKind kHeif = makeKind("heif", "image/heif");
constexpr FileKind kDwg = makeKind("dwg", "image/vnd.dwg");
// video
constexpr FileKind kMp4 = makeKind("mp4", "video/mp4");
constexpr FileKind kM4v = makeKind("m4v", "video/x-m4v");
constexpr FileKind kMkv = makeKind("mkv", "video/x-matroska");
constexpr FileKind kWebm = makeKind("webm", "video/webm");
constexpr FileKind kMov = makeKind("mov", "video/quicktime");
constexpr FileKind kAvi = makeKind("avi", "video/x-msvideo");
constexpr FileKind kWmv = makeKind("wmv", "video/x-ms-wmv");
constexpr FileKind kMpg = makeKind("mpg", "video/mpeg");
constexpr FileKind kFlv = makeKind("flv", "video/x-flv");
constexpr FileKind k3gp = makeKind("3gp", "video/3gpp");
// audio
constexpr FileKind kMid = makeKind("mid", "audio/midi");
constexpr FileKind kMp3 = makeKind("mp3", "audio/mpeg");
constexpr FileKind kM4a = makeKind("m4a", "audio/m4a");
constexpr FileKind kOgg = makeKind("ogg", "audio/ogg");
constexpr FileKind kFlac = makeKind("flac", "audio/x-flac");
constexpr FileKind kWav = makeKind("wav", "audio/x-wav");
constexpr FileKind kAmr = makeKind("amr", "audio/amr");
constexpr FileKind kAac = makeKind("aac", "audio/aac");
constexpr FileKind kAiff = makeKind("aiff", "audio/x-aiff");
// font
constexpr FileKind kWoff = makeKind("woff", "application/font-woff");
constexpr FileKind kWoff2 = makeKind("woff2", "application/font-woff");
constexpr FileKind kTtf = makeKind("ttf", "application/font-sfnt");
constexpr FileKind kOtf = makeKind("otf", "application/font-sfnt");
// document
constexpr FileKind kDoc = makeKind("doc", "application/msword");
constexpr FileKind kDocx = makeKind("docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
constexpr FileKind kXlsx = makeKind("xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
constexpr FileKind kPptx = makeKind("pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation");
constexpr FileKind kXls = makeKind("xls", "application/vnd.ms-excel");
constexpr FileKind kPpt = makeKind("ppt", "application/vnd.ms-powerpoint");
// archive
constexpr FileKind kEpub = makeKind("epub", "application/epub+zip");
constexpr FileKind kZip = makeKind("zip", "application/zip");
constexpr FileKind kTar = makeKind("tar", "application/x-tar");
constexpr FileKind kRar = makeKind("rar", "application/vnd.rar");
constexpr FileKind kGz = makeKind("gz", "application/gzip");
constexpr FileKind kBz2 = makeKind("bz2", "application/x-bzip2");
constexpr FileKind k7z = makeKind("7z", "application/x-7z-compressed");
constexpr FileKind kXz = makeKind("xz", "application/x-xz");
constexpr FileKind kZst = makeKind("zst", "application/zstd");
constexpr FileKind kPdf = makeKind("pdf", "application/pdf");
constexpr FileKind kExe = makeKind("exe", "application/vnd.microsoft.portable-executable");
constexpr FileKind kSwf = makeKind("swf", "application/x-shockwave-flash");
constexpr FileKind kRtf = makeKind("rtf", "application/rtf");
constexpr FileKind kEot = makeKind("eot", "application/octet-stream");
constexpr FileKind kPs = makeKind("ps", "application/postscript");
constexpr FileKind kSqlite = makeKind("sqlite", "application/vnd.sqlite3");
constexpr FileKind kNes = makeKind("nes", "application/x-nintendo-nes-rom");
constexpr FileKind kCrx = makeKind("crx", "application/x-google-chrome-extension");
constexpr FileKind kCab = makeKind("cab", "application/vnd.ms-cab-compressed");
constexpr FileKind kDeb = makeKind("deb", "application/vnd.debian.binary-package");
constexpr FileKind kAr = makeKind("ar", "application/x-unix-archive");
constexpr FileKind kZ = makeKind("Z", "application/x-compress");
constexpr FileKind kLz = makeKind("lz", "application/x-lzip");
constexpr FileKind kRpm = makeKind("rpm", "application/x-rpm");
constexpr FileKind kElf = makeKind("elf", "application/x-executable");
constexpr FileKind kDcm = makeKind("dcm", "application/dicom");
// An ISO 9660 image is known by "CD001" at byte 32769, far past the head: never reported.
[[maybe_unused]] constexpr FileKind kIso = makeKind("iso", "application/x-iso9660-image");
constexpr FileKind kMacho = makeKind("macho", "application/x-mach-binary");

// ---- byte helpers (every read is bounds-checked: the head may be short) ---------------

// A signature written as a literal: its length is the array's, embedded NULs included.
// The length being a constant, the compare compiles to a few loads, not a library call.
template <size_t N>
bool at(Head h, size_t off, const char (&sig)[N]) {
  constexpr size_t n = N - 1;
  return off <= h.size() && n <= h.size() - off && std::memcmp(h.data() + off, sig, n) == 0;
}

uint8_t byteAt(Head h, size_t off) { return off < h.size() ? h[off] : 0; }

uint16_t le16(Head h, size_t off) { return static_cast<uint16_t>(byteAt(h, off) | byteAt(h, off + 1) << 8); }
uint32_t le32(Head h, size_t off) { return le16(h, off) | static_cast<uint32_t>(le16(h, off + 2)) << 16; }
uint16_t be16(Head h, size_t off) { return static_cast<uint16_t>(byteAt(h, off) << 8 | byteAt(h, off + 1)); }
uint32_t be32(Head h, size_t off) { return static_cast<uint32_t>(be16(h, off)) << 16 | be16(h, off + 2); }

bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lowerAscii(s[i]) != lowerAscii(prefix[i])) return false;
  return true;
}

std::string_view textAt(Head h, size_t off, size_t len) {
  if (off >= h.size()) return {};
  return {reinterpret_cast<const char*>(h.data() + off), std::min(len, h.size() - off)};
}

// ---- ISO base media files (ftyp brands) -------------------------------------------------

enum class Bmff : uint8_t { kNone, kHeif, kMp4, kM4v, kM4a, kMov, k3gp };

// A four-character code as the big-endian number the box holds.
constexpr uint32_t fourcc(const char (&s)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24 | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8 | static_cast<uint8_t>(s[3]);
}

struct Brand {
  uint32_t code;
  Bmff kind;
};

constexpr Brand kBrands[] = {
    // MP4 and its DASH, Sony, Nero, Adobe and common-media variants; the "iso" family is
    // matched by its prefix.
    {fourcc("mp41"), Bmff::kMp4}, {fourcc("mp42"), Bmff::kMp4}, {fourcc("mp71"), Bmff::kMp4},
    {fourcc("avc1"), Bmff::kMp4}, {fourcc("dash"), Bmff::kMp4}, {fourcc("msdh"), Bmff::kMp4},
    {fourcc("msix"), Bmff::kMp4}, {fourcc("mmp4"), Bmff::kMp4}, {fourcc("MSNV"), Bmff::kMp4},
    {fourcc("NDAS"), Bmff::kMp4}, {fourcc("NDSC"), Bmff::kMp4}, {fourcc("NDSH"), Bmff::kMp4},
    {fourcc("NDSM"), Bmff::kMp4}, {fourcc("NDSP"), Bmff::kMp4}, {fourcc("NDSS"), Bmff::kMp4},
    {fourcc("NDXC"), Bmff::kMp4}, {fourcc("NDXH"), Bmff::kMp4}, {fourcc("NDXM"), Bmff::kMp4},
    {fourcc("NDXP"), Bmff::kMp4}, {fourcc("NDXS"), Bmff::kMp4}, {fourcc("F4V "), Bmff::kMp4},
    {fourcc("F4P "), Bmff::kMp4}, {fourcc("XAVC"), Bmff::kMp4}, {fourcc("cmfc"), Bmff::kMp4},
    // iTunes-style video
    {fourcc("M4V "), Bmff::kM4v}, {fourcc("M4VH"), Bmff::kM4v}, {fourcc("M4VP"), Bmff::kM4v},
    // audio only: AAC audio, audio books, protected audio, Adobe audio
    {fourcc("M4A "), Bmff::kM4a}, {fourcc("M4B "), Bmff::kM4a}, {fourcc("M4P "), Bmff::kM4a},
    {fourcc("F4A "), Bmff::kM4a}, {fourcc("F4B "), Bmff::kM4a},
    {fourcc("qt  "), Bmff::kMov},
    // HEIF images and sequences (HEVC, other codecs, AV1)
    {fourcc("mif1"), Bmff::kHeif}, {fourcc("mif2"), Bmff::kHeif}, {fourcc("msf1"), Bmff::kHeif},
    {fourcc("heic"), Bmff::kHeif}, {fourcc("heix"), Bmff::kHeif}, {fourcc("hevc"), Bmff::kHeif},
    {fourcc("hevx"), Bmff::kHeif}, {fourcc("heim"), Bmff::kHeif}, {fourcc("heis"), Bmff::kHeif},
    {fourcc("hevm"), Bmff::kHeif}, {fourcc("hevs"), Bmff::kHeif}, {fourcc("avif"), Bmff::kHeif},
    {fourcc("avis"), Bmff::kHeif},
};

Bmff brandKind(uint32_t brand) {
  if ((brand >> 8) == (fourcc("iso ") >> 8)) return Bmff::kMp4;  // isom, iso2 ... iso9, isoa ...
  if ((brand >> 16) == (fourcc("3g  ") >> 16)) return Bmff::k3gp;  // 3GPP (3gp4..3gp9, 3gg6, 3ge7...), 3GPP2 (3g2a...)
  for (const Brand& b : kBrands)
    if (b.code == brand) return b.kind;
  return Bmff::kNone;
}

// The kind an ISO base media file announces in its leading "ftyp" box: the major brand
// decides; when it is none this detector knows, the first known compatible brand does.
// A QuickTime file from before the ftyp box begins with one of its top-level atoms.
Bmff bmffKind(Head h) {
  if (!at(h, 4, "ftyp")) {
    const bool quickTimeAtom = at(h, 4, "moov") || at(h, 4, "mdat") || at(h, 4, "wide") || at(h, 4, "pnot");
    return quickTimeAtom ? Bmff::kMov : Bmff::kNone;
  }
  if (h.size() < 12) return Bmff::kNone;
  if (const Bmff k = brandKind(be32(h, 8)); k != Bmff::kNone) return k;
  const size_t end = std::min<size_t>(be32(h, 0), h.size());
  for (size_t off = 16; off + 4 <= end; off += 4)
    if (const Bmff k = brandKind(be32(h, off)); k != Bmff::kNone) return k;
  return Bmff::kNone;
}

// ---- ZIP local file headers -------------------------------------------------------------

struct ZipEntry {
  std::string_view name;  // the part of the name inside the head
  size_t nameLen = 0;     // the whole name's length
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t compressedSize = 0;
  size_t dataOff = 0;     // where the entry's data starts (may be past the head)
};

bool zipEntryAt(Head h, size_t off, ZipEntry& e) {
  if (!at(h, off, "PK\x03\x04") || h.size() - off < 30) return false;
  e.flags = le16(h, off + 6);
  e.method = le16(h, off + 8);
  e.compressedSize = le32(h, off + 18);
  e.nameLen = le16(h, off + 26);
  e.name = textAt(h, off + 30, e.nameLen);
  e.dataOff = off + 30 + e.nameLen + le16(h, off + 28);
  return true;
}

// Where the local header after `e` starts: after its data when the header gives the data's
// size, else (sizes in a trailing data descriptor) at the next signature in the head.
size_t nextZipEntry(Head h, const ZipEntry& e) {
  if (!(e.flags & 0x08) || e.compressedSize != 0) return e.dataOff + e.compressedSize;
  for (size_t off = e.dataOff; off + 4 <= h.size(); ++off)
    if (at(h, off, "PK\x03\x04")) return off;
  return h.size();
}

// ---- Office Open XML packages -----------------------------------------------------------

enum class Ooxml : uint8_t { kNone, kDocx, kXlsx, kPptx };

// By the folder of a part's name; part names compare without case.
Ooxml ooxmlByName(std::string_view name) {
  if (startsWithNoCase(name, "word/")) return Ooxml::kDocx;
  if (startsWithNoCase(name, "xl/")) return Ooxml::kXlsx;
  if (startsWithNoCase(name, "ppt/")) return Ooxml::kPptx;
  return Ooxml::kNone;
}

// A first entry that is one of a package's own parts.
bool isPackageStart(Head h) {
  ZipEntry e;
  if (!zipEntryAt(h, 0, e) || e.name.size() != e.nameLen) return false;
  return e.name == "[Content_Types].xml" || e.name == "_rels/.rels" || e.name.starts_with("docProps/") ||
         ooxmlByName(e.name) != Ooxml::kNone;
}

// The first entry seen inside the head that lies in "word/", "xl/" or "ppt/".
Ooxml ooxmlInHead(Head h) {
  ZipEntry e;
  for (size_t off = 0; zipEntryAt(h, off, e); off = nextZipEntry(h, e))
    if (const Ooxml k = ooxmlByName(e.name); k != Ooxml::kNone) return k;
  return Ooxml::kNone;
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t skipXmlSpace(std::string_view s, size_t i) {
  while (i < s.size() && isXmlSpace(s[i])) ++i;
  return i;
}

// The value of the attribute `name` in `tag` (a start tag's text after the element name,
// up to ">"), quoted with " or '; empty when it has none.
std::string_view xmlAttribute(std::string_view tag, std::string_view name) {
  for (size_t off = tag.find(name); off != std::string_view::npos; off = tag.find(name, off + 1)) {
    if (off == 0 || !isXmlSpace(tag[off - 1])) continue;  // the end of a longer name
    size_t i = skipXmlSpace(tag, off + name.size());
    if (i >= tag.size() || tag[i] != '=') continue;
    i = skipXmlSpace(tag, i + 1);
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) continue;
    const size_t close = tag.find(tag[i], i + 1);
    if (close == std::string_view::npos) return {};
    return tag.substr(i + 1, close - i - 1);
  }
  return {};
}

// The first kind that `kindOf` finds in a start tag `open` ("<Override") of `xml`. A tag
// that the end of the text cuts off is not looked at. One pass over the text.
template <class KindOf>
Ooxml firstInTags(std::string_view xml, std::string_view open, KindOf kindOf) {
  size_t off = xml.find(open);
  while (off != std::string_view::npos) {
    const size_t from = off + open.size();
    if (from >= xml.size() || !(isXmlSpace(xml[from]) || xml[from] == '/')) {  // "<Relationships"
      off = xml.find(open, from);
      continue;
    }
    const size_t close = xml.find('>', from);
    if (close == std::string_view::npos) break;
    if (const Ooxml k = kindOf(xml.substr(from, close - from)); k != Ooxml::kNone) return k;
    off = xml.find(open, close);
  }
  return Ooxml::kNone;
}

// [Content_Types].xml: the first part name in a main folder ("/word/document.xml").
Ooxml ooxmlByContentTypes(std::string_view xml) {
  return firstInTags(xml, "<Override", [](std::string_view tag) {
    const std::string_view part = xmlAttribute(tag, "PartName");
    return part.starts_with('/') ? ooxmlByName(part.substr(1)) : Ooxml::kNone;
  });
}

// _rels/.rels: the target of the officeDocument relationship ("word/document.xml"), in the
// transitional or the strict schema.
Ooxml ooxmlByRelationships(std::string_view xml) {
  return firstInTags(xml, "<Relationship", [](std::string_view tag) {
    if (!xmlAttribute(tag, "Type").ends_with("/officeDocument")) return Ooxml::kNone;
    std::string_view target = xmlAttribute(tag, "Target");
    if (target.starts_with('/')) target.remove_prefix(1);
    return ooxmlByName(target);
  });
}

// Inflates raw deflate data (no zlib header) into `out`, as far as `in` and `out` go:
// the bytes produced, also those before a cut or a damaged block.
size_t inflateRaw(std::span<const uint8_t> in, std::span<uint8_t> out) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return 0;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  (void)inflate(&z, Z_FINISH);
  const size_t produced = out.size() - z.avail_out;
  (void)inflateEnd(&z);
  return produced;
}

// A package as Office writes it: "[Content_Types].xml" (or "_rels/.rels") first, its data
// behind a 520-byte extra field, past the head. The entry's data is read in one go, up to
// kMaxDetectBytes from the file's start, inflated when deflated, and its part names tell
// the main folder.
Ooxml ooxmlPastHead(Head h, FileBytes& rest) {
  ZipEntry e;
  if (!zipEntryAt(h, 0, e) || e.name.size() != e.nameLen) return Ooxml::kNone;
  const bool contentTypes = e.name == "[Content_Types].xml";
  if (!contentTypes && e.name != "_rels/.rels") return Ooxml::kNone;
  const bool stored = e.method == 0;
  if ((e.flags & 0x01) || (!stored && e.method != 8) || e.dataOff >= kMaxDetectBytes) return Ooxml::kNone;
  // The size is in a data descriptor after the data (or in a Zip64 field) when the header
  // does not give it: then as much as may be read.
  const bool sized = e.compressedSize != 0xFFFFFFFF && !((e.flags & 0x08) && e.compressedSize == 0);
  const size_t end =
      sized ? static_cast<size_t>(std::min<uint64_t>(uint64_t{e.dataOff} + e.compressedSize, kMaxDetectBytes))
            : kMaxDetectBytes;
  if (end <= e.dataOff) return Ooxml::kNone;
  const size_t textMax = stored ? 0 : kMaxDetectBytes;
  const std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[end + textMax]);
  if (buf == nullptr) return Ooxml::kNone;
  size_t have = std::min(h.size(), end);
  std::memcpy(buf.get(), h.data(), have);
  if (have < end) {
    auto n = rest.readAt(have, std::span<uint8_t>(buf.get() + have, end - have));
    if (!n) return Ooxml::kNone;
    have += std::min(*n, end - have);
  }
  if (have <= e.dataOff) return Ooxml::kNone;
  const std::span<const uint8_t> data(buf.get() + e.dataOff, have - e.dataOff);
  std::string_view text;
  if (stored) {
    text = {reinterpret_cast<const char*>(data.data()), data.size()};
  } else {
    const size_t n = inflateRaw(data, std::span<uint8_t>(buf.get() + end, textMax));
    text = {reinterpret_cast<const char*>(buf.get() + end), n};
  }
  return contentTypes ? ooxmlByContentTypes(text) : ooxmlByRelationships(text);
}

// The package's kind by an entry of a main folder named in the head, else by its first
// entry's data past it; null when it is neither (a plain zip, an epub).
const FileKind* ooxmlMember(Head h, FileBytes* rest) {
  Ooxml k = ooxmlInHead(h);
  if (k == Ooxml::kNone && rest != nullptr) k = ooxmlPastHead(h, *rest);
  switch (k) {
    case Ooxml::kDocx: return &kDocx;
    case Ooxml::kXlsx: return &kXlsx;
    case Ooxml::kPptx: return &kPptx;
    case Ooxml::kNone: break;
  }
  return nullptr;
}

// ---- compound (OLE2) files --------------------------------------------------------------

// Word, Excel and PowerPoint files share the 512-byte header, whose first 262 bytes hold
// only sector bookkeeping; the stream names that tell them apart are in the directory,
// entries of 128 bytes from the sector the header names at offset 48.
constexpr size_t kDirEntrySize = 128;
constexpr size_t kMaxSectorSize = 4096;  // version 4; version 3 has 512
constexpr size_t kMaxDirEntries = kMaxSectorSize / kDirEntrySize;
constexpr uint32_t kMaxRegularSector = 0xFFFFFFFA;
constexpr uint32_t kNoStream = 0xFFFFFFFF;
constexpr uint8_t kStorage = 1, kStream = 2, kRootStorage = 5;
constexpr uint8_t kNoOwner = 0xFF;

// A directory entry's fields: its type, and the left sibling, right sibling and child
// links of the red-black trees that hold each storage's entries.
uint8_t entryType(Head dir, size_t i) { return byteAt(dir, i * kDirEntrySize + 66); }
uint32_t leftSibling(Head dir, size_t i) { return le32(dir, i * kDirEntrySize + 68); }
uint32_t rightSibling(Head dir, size_t i) { return le32(dir, i * kDirEntrySize + 72); }
uint32_t child(Head dir, size_t i) { return le32(dir, i * kDirEntrySize + 76); }

// Whether entry `i` is named `name` (UTF-16LE, its length in bytes with the terminating
// NUL at offset 64); compared without case for ASCII, as the format compares names.
bool entryNamed(Head dir, size_t i, std::string_view name) {
  const size_t off = i * kDirEntrySize;
  if (le16(dir, off + 64) != 2 * (name.size() + 1)) return false;
  for (size_t c = 0; c < name.size(); ++c) {
    const uint16_t u = le16(dir, off + 2 * c);
    if (u > 0x7F || lowerAscii(static_cast<char>(u)) != lowerAscii(name[c])) return false;
  }
  return true;
}

// Sets `owner` of the entries that storage `s` holds directly (its child and that child's
// siblings), as far as the links stay inside the sector's `count` entries. Returns whether
// a link led out of it.
bool markChildren(Head dir, size_t count, size_t s, std::array<uint8_t, kMaxDirEntries>& owner) {
  std::array<uint32_t, kMaxDirEntries> todo;
  size_t pending = 0;
  uint64_t seen = 0;
  bool outside = false;
  const auto visit = [&](uint32_t id) {
    if (id == kNoStream) return;
    if (id >= count) {
      outside = true;
    } else if (!(seen >> id & 1)) {
      seen |= uint64_t{1} << id;
      todo[pending++] = id;  // each entry once: never more than `count`
    }
  };
  visit(child(dir, s));
  while (pending > 0) {
    const uint32_t id = todo[--pending];
    if (owner[id] == kNoOwner) owner[id] = static_cast<uint8_t>(s);
    visit(leftSibling(dir, id));
    visit(rightSibling(dir, id));
  }
  return outside;
}

struct MainStream {
  std::string_view name;
  const FileKind* kind;
};
constexpr MainStream kMainStreams[] = {
    {"WordDocument", &kDoc}, {"Workbook", &kXls}, {"Book", &kXls}, {"PowerPoint Document", &kPpt}};

// The kind of a compound file by the main stream among the root storage's children in the
// first directory sector. When the root's links lead out of the sector, a stream that no
// storage inside it holds may be the root's too, and is looked at after those known to be.
// "doc" for every other compound file, or one whose header or sector is not as it should be.
const FileKind* compoundMember(Head h, FileBytes* rest) {
  const uint16_t shift = le16(h, 30);
  const uint32_t first = le32(h, 48);
  if (rest == nullptr || le16(h, 28) != 0xFFFE || shift < 9 || shift > 12 || first > kMaxRegularSector) return &kDoc;
  const size_t sectorSize = size_t{1} << shift;
  std::array<uint8_t, kMaxSectorSize> sector;
  auto n = rest->readAt((uint64_t{first} + 1) << shift, std::span<uint8_t>(sector.data(), sectorSize));
  if (!n) return &kDoc;
  const Head dir(sector.data(), std::min(*n, sectorSize));
  const size_t count = dir.size() / kDirEntrySize;
  if (count == 0 || entryType(dir, 0) != kRootStorage) return &kDoc;

  std::array<uint8_t, kMaxDirEntries> owner;
  owner.fill(kNoOwner);
  const bool rootLeavesSector = markChildren(dir, count, 0, owner);
  for (size_t i = 1; i < count; ++i)
    if (entryType(dir, i) == kStorage) (void)markChildren(dir, count, i, owner);
  for (const uint8_t holder : {uint8_t{0}, kNoOwner}) {
    if (holder == kNoOwner && !rootLeavesSector) break;
    for (size_t i = 1; i < count; ++i) {
      if (entryType(dir, i) != kStream || owner[i] != holder) continue;
      for (const MainStream& m : kMainStreams)
        if (entryNamed(dir, i, m.name)) return m.kind;
    }
  }
  return &kDoc;
}

// ---- Matroska / WebM (EBML) -------------------------------------------------------------

// An EBML variable-length integer at `off`: its length is one more than the leading zero
// bits of the first byte. IDs keep the length marker, sizes drop it.
bool readVint(Head h, size_t& off, size_t maxLen, bool keepMarker, uint64_t& value) {
  const uint8_t first = byteAt(h, off);
  if (first == 0 || off >= h.size()) return false;
  size_t len = 1;
  while (!(first & (0x80 >> (len - 1)))) ++len;
  if (len > maxLen || h.size() - off < len) return false;
  value = keepMarker ? first : first & (0xFF >> len);
  for (size_t i = 1; i < len; ++i) value = value << 8 | h[off + i];
  off += len;
  return true;
}

// The DocType of the EBML header that opens the file ("matroska", "webm"), trailing NULs
// removed; empty when there is none inside the head.
std::string_view ebmlDocType(Head h) {
  if (!at(h, 0, "\x1A\x45\xDF\xA3")) return {};
  size_t off = 4;
  uint64_t id = 0, size = 0;
  if (!readVint(h, off, 8, false, size)) return {};
  const size_t end = size < h.size() - off ? off + size : h.size();
  while (off < end && readVint(h, off, 4, true, id) && readVint(h, off, 8, false, size)) {
    if (id == 0x4282) {
      std::string_view t = textAt(h, off, size);
      while (!t.empty() && t.back() == '\0') t.remove_suffix(1);
      return t;
    }
    if (size >= h.size() - off) break;
    off += size;
  }
  return {};
}

// ---- matchers, by group -------------------------------------------------------------------

bool isWasm(Head h) { return at(h, 0, "\0asm\x01\0\0\0"); }
// "dex\n" or "dey\n", a three-digit version, a NUL.
bool isDalvik(Head h, char last) {
  return at(h, 0, "de") && byteAt(h, 2) == last && byteAt(h, 3) == '\n' && isDigit(byteAt(h, 4)) &&
         isDigit(byteAt(h, 5)) && isDigit(byteAt(h, 6)) && h.size() > 7 && h[7] == 0;
}
bool isDex(Head h) { return isDalvik(h, 'x'); }
bool isDey(Head h) { return isDalvik(h, 'y'); }

bool isJpg(Head h) { return at(h, 0, "\xFF\xD8\xFF"); }
bool isJp2(Head h) { return at(h, 0, "\0\0\0\x0CjP  \r\n\x87\n"); }
bool isPng(Head h) { return at(h, 0, "\x89PNG\r\n\x1A\n"); }
bool isGif(Head h) { return at(h, 0, "GIF87a") || at(h, 0, "GIF89a"); }
bool isWebp(Head h) { return at(h, 0, "RIFF") && at(h, 8, "WEBP"); }
bool isCr2(Head h) { return at(h, 0, "II*\0") && at(h, 8, "CR\x02\0"); }
bool isTif(Head h) {
  return at(h, 0, "II*\0") || at(h, 0, "MM\0*") ||
         at(h, 0, "II+\0") || at(h, 0, "MM\0+");  // BigTIFF
}
// "BM" alone is too common a text start: the DIB header that follows must have one of the
// published sizes.
bool isBmp(Head h) {
  if (!at(h, 0, "BM")) return false;
  switch (le32(h, 14)) {
    case 12: case 16: case 40: case 52: case 56: case 64: case 108: case 124: return true;
    default: return false;
  }
}
bool isJxr(Head h) { return at(h, 0, "II\xBC"); }
bool isPsd(Head h) { return at(h, 0, "8BPS"); }
// Reserved 0, type 1 (icon), at least one image, and the first entry's reserved byte 0.
bool isIco(Head h) { return at(h, 0, "\0\0\x01\0") && le16(h, 4) != 0 && h.size() > 9 && h[9] == 0; }
bool isHeif(Head h) { return bmffKind(h) == Bmff::kHeif; }
bool isDwg(Head h) { return at(h, 0, "AC10") && isDigit(byteAt(h, 4)) && isDigit(byteAt(h, 5)); }

bool isMp4(Head h) { return bmffKind(h) == Bmff::kMp4; }
bool isM4v(Head h) { return bmffKind(h) == Bmff::kM4v; }
bool isMkv(Head h) { return ebmlDocType(h) == "matroska"; }
bool isWebm(Head h) { return ebmlDocType(h) == "webm"; }
bool isMov(Head h) { return bmffKind(h) == Bmff::kMov; }
bool isAvi(Head h) { return at(h, 0, "RIFF") && at(h, 8, "AVI "); }
// The ASF header object's GUID (75B22630-668E-11CF-A6D9-00AA0062CE6C), audio or video.
bool isWmv(Head h) { return at(h, 0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"); }
// An MPEG program stream pack header or a video sequence header.
bool isMpg(Head h) { return at(h, 0, "\0\0\x01\xBA") || at(h, 0, "\0\0\x01\xB3"); }
bool isFlv(Head h) { return at(h, 0, "FLV\x01"); }
bool is3gp(Head h) { return bmffKind(h) == Bmff::k3gp; }

bool isMid(Head h) { return at(h, 0, "MThd"); }
// An ID3v2 tag, or an MPEG audio frame header: 11 sync bits, a version other than the
// reserved one, layer II or III, a valid bit rate and sampling rate. Layer I is left out:
// its sync bytes FF FE are the UTF-16LE byte-order mark that starts many texts.
bool isMp3(Head h) {
  if (at(h, 0, "ID3")) return true;
  if (h.size() < 3 || h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
  const int layer = (h[1] >> 1) & 3;  // 1: layer III, 2: layer II, 3: layer I
  return ((h[1] >> 3) & 3) != 1 && (layer == 1 || layer == 2) && (h[2] >> 4) != 15 && ((h[2] >> 2) & 3) != 3;
}
bool isM4a(Head h) { return bmffKind(h) == Bmff::kM4a; }
bool isOgg(Head h) { return at(h, 0, "OggS"); }
bool isFlac(Head h) { return at(h, 0, "fLaC"); }
bool isWav(Head h) { return at(h, 0, "RIFF") && at(h, 8, "WAVE"); }
bool isAmr(Head h) { return at(h, 0, "#!AMR"); }  // "#!AMR\n" and "#!AMR-WB\n"
// An ADTS frame header (12 sync bits, layer 0, a valid sampling index) or an ADIF header.
bool isAac(Head h) {
  if (at(h, 0, "ADIF")) return true;
  return h.size() >= 3 && h[0] == 0xFF && (h[1] & 0xF6) == 0xF0 && ((h[2] >> 2) & 0xF) < 13;
}
bool isAiff(Head h) { return at(h, 0, "FORM") && (at(h, 8, "AIFF") || at(h, 8, "AIFC")); }

bool isWoff(Head h) { return at(h, 0, "wOFF"); }
bool isWoff2(Head h) { return at(h, 0, "wOF2"); }
// An sfnt table directory: a sensible table count and a printable first table tag.
bool sfntTables(Head h) {
  const uint16_t n = be16(h, 4);
  if (n == 0 || n > 100 || h.size() < 16) return false;
  for (size_t i = 12; i < 16; ++i)
    if (h[i] < 0x20 || h[i] > 0x7E) return false;
  return true;
}
bool isTtf(Head h) { return (at(h, 0, "\0\x01\0\0") || at(h, 0, "true")) && sfntTables(h); }
bool isOtf(Head h) { return at(h, 0, "OTTO") && sfntTables(h); }

// A compound (OLE2) file; compoundMember tells which.
bool isCompoundFile(Head h) { return at(h, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"); }

// A zip whose first entry is "mimetype" holding "application/epub+zip".
bool isEpub(Head h) {
  ZipEntry e;
  return zipEntryAt(h, 0, e) && e.nameLen == 8 && e.name == "mimetype" && at(h, e.dataOff, "application/epub+zip");
}
// A local file header, an empty archive's end record, or a spanned archive's marker.
bool isZip(Head h) { return at(h, 0, "PK\x03\x04") || at(h, 0, "PK\x05\x06") || at(h, 0, "PK\x07\x08"); }
bool isTar(Head h) { return at(h, 257, "ustar"); }  // POSIX "ustar\0" and GNU "ustar  "
bool isRar(Head h) { return at(h, 0, "Rar!\x1A\x07\x00") || at(h, 0, "Rar!\x1A\x07\x01\x00"); }
bool isGz(Head h) { return at(h, 0, "\x1F\x8B\x08"); }
bool isBz2(Head h) { return at(h, 0, "BZh") && byteAt(h, 3) >= '1' && byteAt(h, 3) <= '9'; }
bool is7z(Head h) { return at(h, 0, "7z\xBC\xAF\x27\x1C"); }
bool isXz(Head h) { return at(h, 0, "\xFD" "7zXZ\0"); }
bool isZst(Head h) { return at(h, 0, "\x28\xB5\x2F\xFD"); }
// A zstd frame after one skippable frame (magic 0x184D2A50 to 0x184D2A5F, then the
// frame's size, both little-endian), when it starts inside the head.
bool isZstAfterSkippable(Head h) {
  if (h.size() < 8 || (le32(h, 0) & 0xFFFFFFF0u) != 0x184D2A50u) return false;
  const uint64_t next = uint64_t{8} + le32(h, 4);
  return next < h.size() && at(h, static_cast<size_t>(next), "\x28\xB5\x2F\xFD");
}
bool isPdf(Head h) { return at(h, 0, "%PDF-"); }
bool isExe(Head h) { return at(h, 0, "MZ"); }
bool isSwf(Head h) { return at(h, 1, "WS") && (h[0] == 'F' || h[0] == 'C' || h[0] == 'Z'); }
bool isRtf(Head h) { return at(h, 0, "{\\rtf"); }
// The EOT header's magic 0x504C at byte 34 and one of its three versions at byte 8.
bool isEot(Head h) {
  if (!at(h, 34, "LP")) return false;
  const uint32_t v = le32(h, 8);
  return v == 0x00010000 || v == 0x00020001 || v == 0x00020002;
}
// PostScript ("%!", as "%!PS-Adobe-3.0") or the binary header of a DOS EPS file.
bool isPs(Head h) { return at(h, 0, "%!") || at(h, 0, "\xC5\xD0\xD3\xC6"); }
bool isSqlite(Head h) { return at(h, 0, "SQLite format 3\0"); }
bool isNes(Head h) { return at(h, 0, "NES\x1A"); }
bool isCrx(Head h) { return at(h, 0, "Cr24"); }
bool isCab(Head h) { return at(h, 0, "MSCF\0\0\0\0"); }
bool isDeb(Head h) { return at(h, 0, "!<arch>\ndebian-binary"); }
bool isAr(Head h) { return at(h, 0, "!<arch>\n"); }
bool isZ(Head h) { return at(h, 0, "\x1F\x9D") || at(h, 0, "\x1F\xA0"); }  // LZW and LZH compress
bool isLz(Head h) { return at(h, 0, "LZIP"); }
bool isRpm(Head h) { return at(h, 0, "\xED\xAB\xEE\xDB"); }
bool isElf(Head h) { return at(h, 0, "\x7F" "ELF"); }
bool isDcm(Head h) { return at(h, 128, "DICM"); }
// Thin Mach-O of either width and byte order, or a universal binary. The universal magic
// is also a Java class file's: a universal binary's architecture count is small, a class
// file's version there is 45 or more.
bool isMacho(Head h) {
  if (at(h, 0, "\xFE\xED\xFA\xCE") || at(h, 0, "\xFE\xED\xFA\xCF") || at(h, 0, "\xCE\xFA\xED\xFE") ||
      at(h, 0, "\xCF\xFA\xED\xFE"))
    return true;
  if (!at(h, 0, "\xCA\xFE\xBA\xBE") && !at(h, 0, "\xCA\xFE\xBA\xBF")) return false;
  const uint32_t n = be32(h, 4);
  return n >= 1 && n < 20;
}

// One signature. `first` is the byte the head must start with for the signature to be
// looked at (kAnyFirst when the signature allows several): most kinds are ruled out by
// that one compare, without a call. A signature that starts a family of kinds (compound
// files, Office packages) has `member`, which tells the kind, reading past the head when
// it must, or gives null when the file is none of the family after all; `kind` is then
// unused.
constexpr int kAnyFirst = -1;
struct Rule {
  const FileKind* kind;
  int first;
  bool (*match)(Head);
  const FileKind* (*member)(Head, FileBytes*) = nullptr;
};

// Group by group, in the detector's order. Inside a group a kind whose signature is a
// special case of another's comes first (cr2 before tif, epub before zip, deb before ar).
constexpr Rule kRules[] = {
    // application
    {&kWasm, 0x00, isWasm},
    {&kDex, 'd', isDex},
    {&kDey, 'd', isDey},
    // image
    {&kJpg, 0xFF, isJpg},
    {&kJp2, 0x00, isJp2},
    {&kPng, 0x89, isPng},
    {&kGif, 'G', isGif},
    {&kWebp, 'R', isWebp},
    {&kCr2, 'I', isCr2},
    {&kTif, kAnyFirst, isTif},
    {&kBmp, 'B', isBmp},
    {&kJxr, 'I', isJxr},
    {&kPsd, '8', isPsd},
    {&kIco, 0x00, isIco},
    {&kHeif, kAnyFirst, isHeif},
    {&kDwg, 'A', isDwg},
    // video
    {&kMp4, kAnyFirst, isMp4},
    {&kM4v, kAnyFirst, isM4v},
    {&kMkv, 0x1A, isMkv},
    {&kWebm, 0x1A, isWebm},
    {&kMov, kAnyFirst, isMov},
    {&kAvi, 'R', isAvi},
    {&kWmv, 0x30, isWmv},
    {&kMpg, 0x00, isMpg},
    {&kFlv, 'F', isFlv},
    {&k3gp, kAnyFirst, is3gp},
    // audio
    {&kMid, 'M', isMid},
    {&kMp3, kAnyFirst, isMp3},
    {&kM4a, kAnyFirst, isM4a},
    {&kOgg, 'O', isOgg},
    {&kFlac, 'f', isFlac},
    {&kWav, 'R', isWav},
    {&kAmr, '#', isAmr},
    {&kAac, kAnyFirst, isAac},
    {&kAiff, 'F', isAiff},
    // font
    {&kWoff, 'w', isWoff},
    {&kWoff2, 'w', isWoff2},
    {&kTtf, kAnyFirst, isTtf},
    {&kOtf, 'O', isOtf},
    // document
    {nullptr, 0xD0, isCompoundFile, compoundMember},  // doc, xls, ppt
    {nullptr, 'P', isPackageStart, ooxmlMember},      // docx, xlsx, pptx
    // archive
    {&kEpub, 'P', isEpub},
    {&kZip, 'P', isZip},
    {&kTar, kAnyFirst, isTar},
    {&kRar, 'R', isRar},
    {&kGz, 0x1F, isGz},
    {&kBz2, 'B', isBz2},
    {&k7z, '7', is7z},
    {&kXz, 0xFD, isXz},
    {&kZst, 0x28, isZst},
    {&kZst, kAnyFirst, isZstAfterSkippable},
    {&kPdf, '%', isPdf},
    {&kExe, 'M', isExe},
    {&kSwf, kAnyFirst, isSwf},
    {&kRtf, '{', isRtf},
    {&kEot, kAnyFirst, isEot},
    {&kPs, kAnyFirst, isPs},
    {&kSqlite, 'S', isSqlite},
    {&kNes, 'N', isNes},
    {&kCrx, 'C', isCrx},
    {&kCab, 'M', isCab},
    {&kDeb, '!', isDeb},
    {&kAr, '!', isAr},
    {&kZ, 0x1F, isZ},
    {&kLz, 'L', isLz},
    {&kRpm, 0xED, isRpm},
    {&kElf, 0x7F, isElf},
    {&kDcm, kAnyFirst, isDcm},
    {&kMacho, kAnyFirst, isMacho},
};

}  // namespace

const FileKind& unknownFileKind() { return kUnknown; }

namespace {

// Every kind the detector reports, unknown first; a kind's code is its place here.
constexpr const FileKind* kAllKinds[] = {&kUnknown, &kWasm, &kDex, &kDey, &kJpg, &kJp2, &kPng, &kGif, &kWebp, &kCr2, &kTif, &kBmp, &kJxr, &kPsd, &kIco, &kHeif, &kDwg, &kMp4, &kM4v, &kMkv, &kWebm, &kMov, &kAvi, &kWmv, &kMpg, &kFlv, &k3gp, &kMid, &kMp3, &kM4a, &kOgg, &kFlac, &kWav, &kAmr, &kAac, &kAiff, &kWoff, &kWoff2, &kTtf, &kOtf, &kDoc, &kDocx, &kXlsx, &kPptx, &kXls, &kPpt, &kEpub, &kZip, &kTar, &kRar, &kGz, &kBz2, &k7z, &kXz, &kZst, &kPdf, &kExe, &kSwf, &kRtf, &kEot, &kPs, &kSqlite, &kNes, &kCrx, &kCab, &kDeb, &kAr, &kZ, &kLz, &kRpm, &kElf, &kDcm, &kMacho};
static_assert(std::size(kAllKinds) < kNoFileKindCode);

}  // namespace

uint8_t fileKindCode(const FileKind* kind) {
  if (kind == nullptr) return kNoFileKindCode;
  for (size_t i = 0; i < std::size(kAllKinds); ++i)
    if (kAllKinds[i] == kind) return static_cast<uint8_t>(i);
  return kNoFileKindCode;
}

const FileKind* fileKindOfCode(uint8_t code) { return code < std::size(kAllKinds) ? kAllKinds[code] : nullptr; }

uint64_t fileKindCodesFingerprint() {
  // FNV-1a over the rules' version, then every kind's name and MIME text, in code order.
  uint64_t h = 0xcbf29ce484222325ULL;
  const auto mix = [&h](std::string_view text) {
    for (const char c : text) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ULL;
    h = (h ^ 0xff) * 0x100000001b3ULL;
  };
  for (int shift = 0; shift < 32; shift += 8) h = (h ^ ((kFileTypeRulesVersion >> shift) & 0xff)) * 0x100000001b3ULL;
  for (const FileKind* k : kAllKinds) {
    mix(k->name);
    mix(k->mimeValue);
  }
  return h;
}

Result<const FileKind*> detectFileType(std::span<const uint8_t> head, FileBytes* rest) {
  if (head.empty()) return fail("no bytes to detect a file type from");
  const int first = head[0];
  for (const Rule& r : kRules) {
    if (r.first != kAnyFirst && r.first != first) continue;
    if (!r.match(head)) continue;
    if (r.member == nullptr) return r.kind;
    if (const FileKind* k = r.member(head, rest)) return k;
  }
  return &kUnknown;
}

bool isMIMETypeRequested(const FileKind& m, const std::vector<std::string>& mts) {
  for (const std::string& entry : mts) {
    if (entry == "*") return true;
    const std::string_view e = entry;
    const size_t slash = e.find('/');
    if (slash == std::string_view::npos) {
      if (e == m.mimeType) return true;
    } else if (e.substr(0, slash) == m.mimeType && e.substr(slash + 1) == m.mimeSubtype) {
      return true;
    }
  }
  return false;
}

}  // namespace corvel::scan
