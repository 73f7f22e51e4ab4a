// The change journal's records from crafted bytes: both versions, and every way a record
// can be unsound.
#include "base/fs/usn_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace corvel::usn {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies v's bytes to offset at in native byte order. b must already be large enough.
template <typename T>
void put(Bytes& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// An id whose bytes count up from seed: 7, 8, 9 and so on. It serves wherever a full 128-bit id is
// needed.
FileId id128(uint8_t seed) {
  FileId id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(seed + i);
  return id;
}

// A record as the file system lays it out, with a name of `nameChars` UTF-16 units and
// padded to 8 bytes.
Bytes v2(uint64_t file, int64_t usnValue, uint32_t reason, uint32_t attributes = 0x20, size_t nameChars = 3) {
  // The 60 fixed bytes plus the name, rounded up to 8: three units give (60 + 6 + 7) / 8 * 8 = 72.
  // Length is at 0, version at 4, file at 8, parent at 16, USN at 24, reason at 40, attributes at
  // 52, name bytes at 56 and name offset 60 at 58.
  Bytes b((60 + 2 * nameChars + 7) / 8 * 8, 0);
  put<uint32_t>(b, 0, static_cast<uint32_t>(b.size()));
  put<uint16_t>(b, 4, 2);
  put<uint64_t>(b, 8, file);
  put<uint64_t>(b, 16, 0x0005000000000005ULL);  // the parent, the root folder
  put<int64_t>(b, 24, usnValue);
  put<uint32_t>(b, 40, reason);
  put<uint32_t>(b, 52, attributes);
  put<uint16_t>(b, 56, static_cast<uint16_t>(2 * nameChars));
  put<uint16_t>(b, 58, 60);
  for (size_t i = 0; i < nameChars; ++i) put<uint16_t>(b, 60 + 2 * i, static_cast<uint16_t>('a' + i));
  return b;
}

// A fixed 88-byte record: file id at 8, parent id128(0xA0) at 24, USN at 40, reason at 56 and
// attributes at 68. An 8-byte name of zero bytes sits at offset 76 and ends at 84, inside the
// record.
Bytes v3(const FileId& file, int64_t usnValue, uint32_t reason, uint32_t attributes = 0x20) {
  Bytes b(88, 0);
  put<uint32_t>(b, 0, static_cast<uint32_t>(b.size()));
  put<uint16_t>(b, 4, 3);
  std::memcpy(b.data() + 8, file.data(), file.size());
  std::memcpy(b.data() + 24, id128(0xA0).data(), 16);
  put<int64_t>(b, 40, usnValue);
  put<uint32_t>(b, 56, reason);
  put<uint32_t>(b, 68, attributes);
  put<uint16_t>(b, 72, 8);
  put<uint16_t>(b, 74, 76);
  return b;
}

// A read's output: the next USN in the first 8 bytes, then the records back to back with no gaps.
Bytes output(int64_t next, const std::vector<Bytes>& records) {
  Bytes b(8);
  put<int64_t>(b, 0, next);
  for (const Bytes& r : records) b.insert(b.end(), r.begin(), r.end());
  return b;
}

// "usn:reason" of each record the reader gives, then "|next".
std::string walk(const Bytes& out) {
  // Each record the reader yields adds its USN and major version. An output the reader refuses
  // gives "invalid", and the next USN always follows the bar.
  RecordReader reader(out);
  if (!reader.valid()) return "invalid";
  std::string s;
  while (auto r = reader.next()) s += std::to_string(r->usn) + ":" + std::to_string(r->majorVersion) + " ";
  return s + "|" + std::to_string(reader.nextUsn());
}

// A close together with a data extension, used as the finished write in the tests below.
constexpr uint32_t kCloseWrite = kReasonClose | kReasonDataExtend;

TEST(UsnRecords, BothVersionsAreReadFieldByField) {
  const Bytes a = v2(0x0001000000004321ULL, 4096, kCloseWrite, 0x20);
  auto r = parseRecord(a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->majorVersion, 2);
  EXPECT_EQ(r->file, fileIdFrom64(0x0001000000004321ULL));
  EXPECT_EQ(fileIdTo64(r->file), 0x0001000000004321ULL);
  EXPECT_EQ(r->parent, fileIdFrom64(0x0005000000000005ULL));
  EXPECT_EQ(r->usn, 4096);
  EXPECT_EQ(r->reason, kCloseWrite);
  EXPECT_EQ(r->attributes, 0x20u);

  const Bytes b = v3(id128(7), 8192, kReasonClose | kReasonRenameNewName, 0x10);
  r = parseRecord(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->majorVersion, 3);
  EXPECT_EQ(r->file, id128(7));
  EXPECT_EQ(fileIdTo64(r->file), std::nullopt);  // a true 128-bit id
  EXPECT_EQ(r->parent, id128(0xA0));
  EXPECT_EQ(r->usn, 8192);
  EXPECT_EQ(r->attributes, 0x10u);
}

TEST(UsnRecords, AReadsOutputIsWalkedAndUnsoundRecordsEndItSafely) {
  const Bytes a = v2(1, 100, kCloseWrite);
  const Bytes b = v3(id128(1), 200, kCloseWrite);
  Bytes unknown = v2(2, 300, kCloseWrite);
  put<uint16_t>(unknown, 4, 4);  // a version this reader does not know
  Bytes zero = v2(3, 400, kCloseWrite);
  // A length of 0 would never move the walk forward, so the reader has to stop on it.
  put<uint32_t>(zero, 0, 0);
  Bytes pastEnd = v2(4, 500, kCloseWrite);
  // A length 8 bytes longer than the record runs past the end of the output.
  put<uint32_t>(pastEnd, 0, static_cast<uint32_t>(pastEnd.size() + 8));
  Bytes shortV3 = v3(id128(2), 600, kCloseWrite);
  put<uint32_t>(shortV3, 0, 64);  // long enough for a V2 record, not for a V3 one
  shortV3.resize(64);
  Bytes tiny = v2(5, 700, kCloseWrite);
  put<uint32_t>(tiny, 0, 4);  // shorter than the length and version themselves

  // The second record loses its last 10 bytes, so its length runs past the output.
  Bytes truncated = output(999, {a, b});
  truncated.resize(truncated.size() - 10);  // the second record cut short

  // An unknown version is skipped by its length and the walk goes on. A length of zero, one too
  // short for the fixed part, or one past the end stops the walk, and nothing after it is read,
  // but the next USN is still given. Only an empty output, lacking even that, is invalid.
  const struct {
    const char* what;
    Bytes out;
    std::string walked;
  } cases[] = {
      {"empty output", {}, "invalid"},
      {"next USN only", output(900, {}), "|900"},
      {"V2 then V3", output(900, {a, b}), "100:2 200:3 |900"},
      {"unknown version passed over", output(900, {a, unknown, b}), "100:2 200:3 |900"},
      {"zero length ends the walk", output(900, {a, zero, b}), "100:2 |900"},
      {"length past the output", output(900, {a, pastEnd}), "100:2 |900"},
      {"V3 shorter than its fixed part", output(900, {shortV3, a}), "|900"},
      {"length below the header", output(900, {tiny, a}), "|900"},
      {"output cut inside a record", truncated, "100:2 |999"},
      {"a few stray bytes after the last record", [&] {
         // Three bytes after the last record, too few for a header, are ignored.
         Bytes o = output(900, {a});
         o.insert(o.end(), {1, 2, 3});
         return o;
       }(), "100:2 |900"},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(c.out), c.walked) << c.what;

  EXPECT_FALSE(parseRecord(zero));
  EXPECT_FALSE(parseRecord(unknown));
  EXPECT_FALSE(parseRecord(shortV3));
  // The first 40 bytes of a 72-byte record whose length field still says 72.
  EXPECT_FALSE(parseRecord(Bytes(a.begin(), a.begin() + 40)));
}

TEST(UsnRecords, OnlyAClosedDataChangeOfAFileCounts) {
  const struct {
    uint32_t reason;
    uint32_t attributes;
    bool counts;
  } cases[] = {
      {kReasonClose | kReasonDataOverwrite, 0x20, true},
      {kReasonClose | kReasonDataExtend, 0x20, true},
      {kReasonClose | kReasonDataTruncation, 0x20, true},
      {kReasonClose | kReasonRenameNewName, 0x20, true},
      {kReasonClose | kReasonDataExtend | 0x100 /* created */, 0x20, true},
      {kReasonDataExtend, 0x20, false},                                       // still open
      {kReasonClose, 0x20, false},                                            // closed, nothing written
      {kReasonClose | 0x8000 /* basic info */, 0x20, false},                  // times only
      {kReasonClose | kReasonDataExtend | kReasonFileDelete, 0x20, false},    // gone
      {kReasonClose | kReasonRenameNewName, kAttributeDirectory | 0x20, false},  // a folder
  };
  // Only reason and attributes are set. Per the cases above, a record counts only with the close
  // bit, a data or rename-new-name bit, no delete bit and no directory attribute.
  for (const auto& c : cases) {
    Record r;
    r.reason = c.reason;
    r.attributes = c.attributes;
    EXPECT_EQ(closesDataChange(r), c.counts) << std::hex << c.reason << " " << c.attributes;
  }
}

// The digest cache trusts a file only when the record at its USN is that file's close.
TEST(UsnRecords, AFileIsClosedAtItsUsnOnlyByItsOwnCloseRecord) {
  // The top 16 bits of the reference hold the sequence, so flipping bit 48 keeps the file number
  // but names a different file.
  const uint64_t ref = 0x0002000000001234ULL;
  const FileId file = fileIdFrom64(ref);
  Bytes unknownFirst = v2(ref, 4096, kCloseWrite);
  // Version 9 sits at the very USN asked about, and must not be taken as the close.
  put<uint16_t>(unknownFirst, 4, 9);
  const struct {
    const char* what;
    Bytes out;
    bool closed;
  } cases[] = {
      {"its close record", output(4200, {v2(ref, 4096, kCloseWrite)}), true},
      {"its close record, V3", output(4200, {v3(file, 4096, kReasonClose)}), true},
      {"a change still open", output(4200, {v2(ref, 4096, kReasonDataExtend)}), false},
      {"another file's record", output(4200, {v2(ref + 1, 4096, kCloseWrite)}), false},
      {"the same number at another sequence", output(4200, {v2(ref ^ (1ULL << 48), 4096, kCloseWrite)}), false},
      {"a later record (the file's was purged)", output(4300, {v2(ref, 4200, kCloseWrite)}), false},
      {"no record", output(4096, {}), false},
      {"nothing at all", {}, false},
      {"an unknown version at the USN", output(4200, {unknownFirst}), false},
      {"cut short", [&] {
         Bytes o = output(4200, {v2(ref, 4096, kCloseWrite)});
         o.resize(40);
         return o;
       }(), false},
  };
  // Only the record at USN 4096 is looked at. It must have the same id, a known version and the
  // close bit; a V3 close with no data bit still counts, while a record that is cut short or
  // absent does not.
  for (const auto& c : cases) EXPECT_EQ(closedAt(c.out, file, 4096), c.closed) << c.what;
}

// A journal that wrapped, or was deleted and made anew, is walked over and followed again;
// one gone for good, or failing otherwise, hands its root to notifications.
TEST(UsnRecords, AFailedReadIsFollowedByTheRightStep) {
  using A = AfterFailedRead;
  // kNewId differs from kId by one, which is enough to count as a journal made anew. 5 is the
  // Windows access-denied code, an error with no special handling here.
  constexpr uint64_t kId = 0x01D9000000000001ULL;
  constexpr uint64_t kNewId = kId + 1;
  constexpr uint32_t kAccessDenied = 5;
  const struct {
    const char* what;
    uint32_t error;
    std::optional<uint64_t> now;
    bool firstFormTried;
    A step;
  } cases[] = {
      {"wrapped past the USN", kErrorJournalEntryDeleted, kId, false, A::kWalkAndFollowAgain},
      {"made anew", kErrorInvalidParameter, kNewId, false, A::kWalkAndFollowAgain},
      {"made anew, another error", kAccessDenied, kNewId, true, A::kWalkAndFollowAgain},
      {"deleted, then made anew", kErrorJournalNotActive, kNewId, false, A::kWalkAndFollowAgain},
      {"being deleted", kErrorJournalDeleteInProgress, kId, false, A::kWalkAndGiveUp},
      {"being deleted, gone", kErrorJournalDeleteInProgress, std::nullopt, false, A::kWalkAndGiveUp},
      {"not active any more", kErrorJournalNotActive, std::nullopt, false, A::kWalkAndGiveUp},
      {"gone, another error", kAccessDenied, std::nullopt, false, A::kWalkAndGiveUp},
      {"the longer request refused", kErrorInvalidParameter, kId, false, A::kRetryFirstForm},
      {"the first form refused too", kErrorInvalidParameter, kId, true, A::kFailAndGiveUp},
      {"another failure of the same journal", kAccessDenied, kId, false, A::kFailAndGiveUp},
  };
  // The arguments are the error, the id the reads began with, the id now (nullopt when there is no
  // journal) and whether the first form was already tried. A changed id is always followed again,
  // and a missing journal always gives up after the walk. With the same id, an invalid parameter
  // retries the first form once and then fails.
  for (const auto& c : cases) EXPECT_EQ(afterFailedRead(c.error, kId, c.now, c.firstFormTried), c.step) << c.what;
}

TEST(UsnRecords, AFilesNamesAreReadAsBoundedInput) {
  // FILE_LINKS_INFORMATION with entries of (next offset, parent, name).
  const auto links = [](uint32_t count, const std::vector<std::tuple<uint32_t, uint64_t, std::u16string>>& entries) {
    // 4096 sits at offset 0 and the entry count at 4; the entries start at 8.
    Bytes b(8, 0);
    put<uint32_t>(b, 0, 4096);
    put<uint32_t>(b, 4, count);
    for (const auto& [next, parent, name] : entries) {
      const size_t at = b.size();
      // Each entry is 20 fixed bytes plus the UTF-16 name, padded to 8: "first.exe" gives (20 + 18
      // + 7) / 8 * 8 = 40. A next offset of 40 therefore reaches the following entry, counting
      // from the entry's own start.
      b.resize(at + (20 + 2 * name.size() + 7) / 8 * 8, 0);
      put<uint32_t>(b, at, next);
      put<uint64_t>(b, at + 8, parent);
      put<uint32_t>(b, at + 16, static_cast<uint32_t>(name.size()));
      for (size_t i = 0; i < name.size(); ++i) put<uint16_t>(b, at + 20 + 2 * i, name[i]);
    }
    return b;
  };
  const auto shown = [](const std::vector<Link>& got) {
    std::string s;
    for (const Link& l : got) {
      // Parents here are built from 64-bit values, so fileIdTo64 has a value to dereference.
      s += std::to_string(*fileIdTo64(l.parent)) + ":";
      for (wchar_t c : l.name) s += static_cast<char>(c);
      s += " ";
    }
    return s;
  };
  // "second.exe" takes (20 + 20 + 7) / 8 * 8 = 40 bytes. Dropping the last 8 cuts into its name,
  // so only the first entry is read.
  Bytes cut = links(2, {{40, 5, u"first.exe"}, {0, 6, u"second.exe"}});
  cut.resize(cut.size() - 8);  // the second name runs past the output
  const struct {
    const char* what;
    Bytes out;
    std::string names;
  } cases[] = {
      {"two names", links(2, {{40, 5, u"first.exe"}, {0, 6, u"b"}}), "5:first.exe 6:b "},
      {"the count ends the list", links(1, {{40, 5, u"first.exe"}, {0, 6, u"b"}}), "5:first.exe "},
      {"no entry fit", links(0, {}), ""},
      {"a name past the output", cut, "5:first.exe "},
      {"an offset past the output", links(2, {{4000, 5, u"a"}, {0, 6, u"b"}}), "5:a "},
      {"an offset that does not move on", links(3, {{4, 5, u"a"}, {0, 6, u"b"}}), "5:a "},
      {"too short for the header", Bytes(6, 0), ""},
  };
  // Parsing stops at the count, at an offset past the output, at an offset too small to get past
  // the current entry, and at a name that runs off the end. Entries read before the stop are kept.
  for (const auto& c : cases) EXPECT_EQ(shown(parseLinks(c.out)), c.names) << c.what;
  std::vector<std::tuple<uint32_t, uint64_t, std::u16string>> many;
  // 100 one-character entries of (20 + 2 + 7) / 8 * 8 = 24 bytes, each chained by an offset of 24.
  // No more than kMaxLinks names come back.
  for (int i = 0; i < 100; ++i) many.emplace_back(24, i, u"n");
  EXPECT_EQ(parseLinks(links(100, many)).size(), kMaxLinks);
}

}  // namespace
}  // namespace corvel::usn
