// Office files built byte by byte as their producers lay them out, for the file-type
// detector's tests and the profiler's: zip packages (local headers, central directory, end
// record; entries stored or raw-deflated) and compound files (header, FAT sector, directory
// sector of 128-byte entries).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::scan::testing {

inline void putLe16(std::string& s, size_t off, uint16_t v) {
  if (s.size() < off + 2) s.resize(off + 2);
  s[off] = static_cast<char>(v & 0xFF);
  s[off + 1] = static_cast<char>(v >> 8);
}
inline void putLe32(std::string& s, size_t off, uint32_t v) {
  putLe16(s, off, static_cast<uint16_t>(v));
  putLe16(s, off + 2, static_cast<uint16_t>(v >> 16));
}
inline void appendLe16(std::string& s, uint16_t v) { putLe16(s, s.size(), v); }
inline void appendLe32(std::string& s, uint32_t v) { putLe32(s, s.size(), v); }

// Raw deflate (no zlib header), as zip entries hold it.
inline std::string deflateRaw(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  (void)deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  (void)deflateEnd(&z);
  return out;
}

// The extra field Office 2010 and later put on "[Content_Types].xml": 520 bytes under id
// 0xA220 (a growth hint: signature 0xA028, a padding value, then padding).
inline std::string officeGrowthHint() {
  std::string e;
  appendLe16(e, 0xA220);
  appendLe16(e, 516);
  appendLe16(e, 0xA028);
  appendLe16(e, 0);
  e.append(512, '\0');
  return e;
}

struct ZipPart {
  std::string name;
  std::string content;
  bool deflated = true;
  std::string extra = {};  // the local header's extra field
};

// A whole zip archive of `parts`, in order, with their CRCs and sizes in the local headers.
inline std::string zipArchive(const std::vector<ZipPart>& parts) {
  std::string out, central;
  for (const ZipPart& p : parts) {
    const std::string data = p.deflated ? deflateRaw(p.content) : p.content;
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(p.content.data()), static_cast<uInt>(p.content.size())));
    const uint32_t at = static_cast<uint32_t>(out.size());
    const uint16_t method = p.deflated ? 8 : 0;
    std::string local = "PK\x03\x04";
    appendLe16(local, 20);      // version needed
    appendLe16(local, 0x0006);  // flags: deflated at its best
    appendLe16(local, method);
    appendLe16(local, 0);       // time
    appendLe16(local, 0x0021);  // date: 1980-01-01
    appendLe32(local, crc);
    appendLe32(local, static_cast<uint32_t>(data.size()));
    appendLe32(local, static_cast<uint32_t>(p.content.size()));
    appendLe16(local, static_cast<uint16_t>(p.name.size()));
    appendLe16(local, static_cast<uint16_t>(p.extra.size()));
    out += local + p.name + p.extra + data;

    std::string entry = "PK\x01\x02";
    appendLe16(entry, 45);  // made by
    entry += local.substr(4, 26);
    entry.replace(entry.size() - 2, 2, std::string(2, '\0'));  // no extra field here
    appendLe16(entry, 0);   // comment length
    appendLe16(entry, 0);   // disk
    appendLe16(entry, 0);   // internal attributes
    appendLe32(entry, 0);   // external attributes
    appendLe32(entry, at);
    central += entry + p.name;
  }
  const uint32_t centralAt = static_cast<uint32_t>(out.size());
  out += central;
  out += "PK\x05\x06";
  appendLe16(out, 0);
  appendLe16(out, 0);
  appendLe16(out, static_cast<uint16_t>(parts.size()));
  appendLe16(out, static_cast<uint16_t>(parts.size()));
  appendLe32(out, static_cast<uint32_t>(central.size()));
  appendLe32(out, centralAt);
  appendLe16(out, 0);
  return out;
}

// [Content_Types].xml naming `overrides` (part names such as "/word/document.xml") with
// made-up content types, after the usual defaults.
inline std::string contentTypesXml(const std::vector<std::string>& overrides) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
  for (const std::string& part : overrides)
    x += "<Override PartName=\"" + part + "\" ContentType=\"application/vnd.openxmlformats-officedocument.part+xml\"/>";
  return x + "</Types>";
}

// _rels/.rels with the core-properties relationship, then the officeDocument one to `main`.
inline std::string packageRelsXml(std::string_view main) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/"
         "core-properties\" Target=\"docProps/core.xml\"/>"
         "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
         "officeDocument\" Target=\"" +
         std::string(main) + "\"/></Relationships>";
}

// A package as Office writes it: "[Content_Types].xml" first with the growth hint, then
// "_rels/.rels", then the main part `main` ("word/document.xml").
inline std::string officePackage(const std::string& main, bool deflated = true) {
  const std::string xml = contentTypesXml({"/docProps/core.xml", "/" + main, "/docProps/app.xml"});
  return zipArchive({{"[Content_Types].xml", xml, deflated, officeGrowthHint()},
                     {"_rels/.rels", packageRelsXml(main)},
                     {main, std::string(400, 'x')},
                     {"docProps/core.xml", "<cp:coreProperties/>"}});
}

// One 128-byte directory entry of a compound file.
constexpr uint32_t kNoDirEntry = 0xFFFFFFFF;
struct DirEntry {
  std::string name;  // ASCII, written as UTF-16LE
  uint8_t type;      // 1 storage, 2 stream, 5 root storage
  uint32_t left = kNoDirEntry, right = kNoDirEntry, child = kNoDirEntry;
};

// Entries for a root storage whose children are `streams`, linked as a chain of right
// siblings (entry 1 the root's child).
inline std::vector<DirEntry> rootWithStreams(const std::vector<std::string>& streams) {
  std::vector<DirEntry> e{{"Root Entry", 5, kNoDirEntry, kNoDirEntry, streams.empty() ? kNoDirEntry : 1}};
  for (size_t i = 0; i < streams.size(); ++i)
    e.push_back({streams[i], 2, kNoDirEntry, i + 1 < streams.size() ? static_cast<uint32_t>(i + 2) : kNoDirEntry});
  return e;
}

// A compound file: the header, sector 0 the FAT, sector 1 the first directory sector with
// `entries` (as many as fit; the rest unused; the streams empty). Version 3 has 512-byte
// sectors, version 4 4096-byte ones.
inline std::string compoundFile(const std::vector<DirEntry>& entries, int version = 3) {
  const size_t sector = version == 4 ? 4096 : 512;
  std::string f(3 * sector, '\0');
  f.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  putLe16(f, 24, 0x003E);
  putLe16(f, 26, static_cast<uint16_t>(version));
  putLe16(f, 28, 0xFFFE);
  putLe16(f, 30, version == 4 ? 12 : 9);
  putLe16(f, 32, 6);                       // mini sector shift
  putLe32(f, 40, version == 4 ? 1 : 0);    // directory sectors (version 4 only)
  putLe32(f, 44, 1);                       // FAT sectors
  putLe32(f, 48, 1);                       // first directory sector
  putLe32(f, 56, 4096);                    // mini stream cutoff
  putLe32(f, 60, 0xFFFFFFFE);              // no mini FAT
  putLe32(f, 68, 0xFFFFFFFE);              // no DIFAT sectors
  putLe32(f, 76, 0);                       // the FAT is sector 0
  for (size_t i = 1; i < 109; ++i) putLe32(f, 76 + 4 * i, 0xFFFFFFFF);
  const size_t fat = sector;  // sector 0
  for (size_t i = 0; i < sector / 4; ++i) putLe32(f, fat + 4 * i, 0xFFFFFFFF);
  putLe32(f, fat, 0xFFFFFFFD);      // sector 0: FAT
  putLe32(f, fat + 4, 0xFFFFFFFE);  // sector 1: the directory, one sector
  const size_t dir = 2 * sector;    // sector 1
  for (size_t i = 0; i < sector / 128; ++i) {
    const size_t off = dir + 128 * i;
    putLe32(f, off + 68, kNoDirEntry);
    putLe32(f, off + 72, kNoDirEntry);
    putLe32(f, off + 76, kNoDirEntry);
    if (i >= entries.size()) continue;
    const DirEntry& e = entries[i];
    for (size_t c = 0; c < e.name.size() && c < 31; ++c) putLe16(f, off + 2 * c, static_cast<uint8_t>(e.name[c]));
    putLe16(f, off + 64, static_cast<uint16_t>(2 * (e.name.size() + 1)));
    f[off + 66] = static_cast<char>(e.type);
    f[off + 67] = 1;  // black
    putLe32(f, off + 68, e.left);
    putLe32(f, off + 72, e.right);
    putLe32(f, off + 76, e.child);
    putLe32(f, off + 116, 0xFFFFFFFE);  // starting sector: none, the stream is empty
  }
  return f;
}

}  // namespace corvel::scan::testing
