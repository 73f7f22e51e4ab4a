/*
 * Decodes the change-journal and hard-link outputs byte by byte, copying each field out with
 * memcpy at a fixed offset instead of casting the buffer. RecordReader walks one read's output:
 * first the 8-byte next USN, then records that parseRecord decodes. closedAt and closesDataChange
 * judge a record by its reason and attribute bits. afterFailedRead turns a failed read, plus the
 * journal's id as asked afterwards, into the follower's next step. File ids are kept at 128 bits
 * throughout, with V2 references widened by fileIdFrom64.
 */
#include "base/fs/usn_records.h"

#include <algorithm>
#include <cstring>

namespace corvel::usn {

namespace {

// The fixed parts, up to and including FileNameOffset (the name itself is not used).
constexpr size_t kHeader = 8;  // RecordLength, MajorVersion, MinorVersion
// The V2 fixed part ends with its FileNameOffset at 60 bytes. V3's ends at 76, because its two ids
// take 16 bytes each instead of 8.
constexpr size_t kFixedV2 = 60;
constexpr size_t kFixedV3 = 76;

template <typename T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);  // the records are little-endian, as every Windows host
  return v;
}

}  // namespace

FileId fileIdFrom64(uint64_t reference) {
  FileId id{};
  std::memcpy(id.data(), &reference, sizeof reference);
  return id;
}

// The id fits in 64 bits only when bytes 8 to 15 are all zero: an id whose byte 9 is 1 gives
// nullopt.
std::optional<uint64_t> fileIdTo64(const FileId& id) {
  for (size_t i = 8; i < id.size(); ++i)
    if (id[i] != 0) return std::nullopt;
  return load<uint64_t>(id.data());
}

std::optional<Record> parseRecord(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeader) return std::nullopt;
  const uint32_t length = load<uint32_t>(bytes.data());
  Record r;
  r.majorVersion = load<uint16_t>(bytes.data() + 4);
  // An unknown version gets a fixed size of 0, which the next check turns into nullopt.
  const size_t fixed = r.majorVersion == 2 ? kFixedV2 : r.majorVersion == 3 ? kFixedV3 : 0;
  if (fixed == 0 || length < fixed || length > bytes.size()) return std::nullopt;
  const uint8_t* p = bytes.data();
  // V3 offsets past the ids are V2's plus 16, because both ids widen by 8 bytes: Usn moves from 24
  // to 40, Reason from 40 to 56, FileAttributes from 52 to 68. The time stamp, source info and
  // security id between them are skipped.
  if (r.majorVersion == 2) {
    r.file = fileIdFrom64(load<uint64_t>(p + 8));
    r.parent = fileIdFrom64(load<uint64_t>(p + 16));
    r.usn = load<int64_t>(p + 24);
    r.reason = load<uint32_t>(p + 40);
    r.attributes = load<uint32_t>(p + 52);
  } else {
    std::memcpy(r.file.data(), p + 8, r.file.size());
    std::memcpy(r.parent.data(), p + 24, r.parent.size());
    r.usn = load<int64_t>(p + 40);
    r.reason = load<uint32_t>(p + 56);
    r.attributes = load<uint32_t>(p + 68);
  }
  return r;
}

RecordReader::RecordReader(std::span<const uint8_t> output) : output_(output) {
  // Output shorter than 8 bytes leaves valid_ false, so next() returns nullopt at once.
  if (output_.size() < sizeof(int64_t)) return;
  valid_ = true;
  nextUsn_ = load<int64_t>(output_.data());
  at_ = sizeof(int64_t);
}

std::optional<Record> RecordReader::next() {
  // at_ never exceeds the output's size, because it only advances by a length checked against the
  // rest or is set to the end; so the subtraction cannot wrap.
  while (valid_ && output_.size() - at_ >= kHeader) {
    const std::span<const uint8_t> rest = output_.subspan(at_);
    const uint32_t length = load<uint32_t>(rest.data());
    const uint16_t major = load<uint16_t>(rest.data() + 4);
    // A length below the header, zero included, would leave at_ where it is and loop forever.
    if (length < kHeader || length > rest.size()) break;  // the walk cannot go on from here
    if (major != 2 && major != 3) {
      at_ += length;  // another version: its length still leads to the next record
      continue;
    }
    std::optional<Record> r = parseRecord(rest.first(length));
    if (!r) break;  // shorter than its own version's fixed part
    at_ += length;
    return r;
  }
  // Moving to the end makes every later call return nullopt as well.
  at_ = output_.size();
  return std::nullopt;
}

std::vector<Link> parseLinks(std::span<const uint8_t> output, size_t max) {
  constexpr size_t kHead = 8;    // BytesNeeded, EntriesReturned
  constexpr size_t kFixed = 20;  // NextEntryOffset, (padding), ParentFileId, FileNameLength
  std::vector<Link> links;
  if (output.size() < kHead) return links;
  uint32_t count = 0;
  std::memcpy(&count, output.data() + 4, sizeof count);
  // EntriesReturned sits at byte 4, after BytesNeeded. The walk stops at the smaller of that count
  // and max, even when more entries would fit.
  for (size_t at = kHead; links.size() < std::min<size_t>(count, max);) {
    if (output.size() - at < kFixed) break;
    const uint8_t* e = output.data() + at;
    uint32_t next = 0;
    uint64_t parent = 0;
    uint32_t chars = 0;
    std::memcpy(&next, e, sizeof next);
    std::memcpy(&parent, e + 8, sizeof parent);
    std::memcpy(&chars, e + 16, sizeof chars);
    // The name must fit in the bytes after the fixed part: with 30 bytes left there, at most 15
    // UTF-16 units are read.
    if (chars > (output.size() - at - kFixed) / 2) break;
    Link link;
    link.parent = fileIdFrom64(parent);
    link.name.resize(chars);
    for (size_t i = 0; i < chars; ++i) {
      uint16_t unit = 0;
      std::memcpy(&unit, e + kFixed + 2 * i, sizeof unit);
      link.name[i] = static_cast<wchar_t>(unit);
    }
    links.push_back(std::move(link));
    // The entry is kept before its offset is judged. A next of 0 marks the last entry; an offset
    // smaller than a fixed part or past the output would not lead forward to a whole entry.
    if (next == 0 || next < kFixed || next > output.size() - at) break;
    at += next;
  }
  return links;
}

bool closesDataChange(const Record& r) {
  // For example, reason 0x80000002 (close, extend) on a file with attributes 0x20 gives true;
  // adding 0x200 (delete), or the directory bit, gives false.
  return (r.reason & kReasonClose) != 0 && (r.reason & kDataChangeReasons) != 0 &&
         (r.reason & kReasonFileDelete) == 0 && (r.attributes & kAttributeDirectory) == 0;
}

bool closedAt(std::span<const uint8_t> output, const FileId& file, int64_t usn) {
  RecordReader reader(output);
  const std::optional<Record> first = reader.next();
  // Only the first record is judged, because a read that starts at usn returns the record at that
  // USN first, if the journal still holds it.
  return first && first->usn == usn && first->file == file && (first->reason & kReasonClose) != 0;
}

AfterFailedRead afterFailedRead(uint32_t readError, uint64_t followedId, std::optional<uint64_t> journalNow,
                                bool firstFormTried) {
  // For example, readError 1179 with journalNow nullopt gives kWalkAndGiveUp; the same error with
  // a journal whose id differs from followedId gives kWalkAndFollowAgain.
  if (!journalNow || readError == kErrorJournalDeleteInProgress || readError == kErrorJournalNotActive) {
    // A journal made anew by then is followed again; one still going is not.
    return journalNow && *journalNow != followedId ? AfterFailedRead::kWalkAndFollowAgain
                                                   : AfterFailedRead::kWalkAndGiveUp;
  }
  // A changed id means a new journal; ERROR_JOURNAL_ENTRY_DELETED means the journal wrapped past
  // the USN. In both cases the follower resumes from the journal's current next USN.
  if (*journalNow != followedId || readError == kErrorJournalEntryDeleted) return AfterFailedRead::kWalkAndFollowAgain;
  // A system before Windows 8 refuses the longer request as an invalid parameter.
  if (readError == kErrorInvalidParameter && !firstFormTried) return AfterFailedRead::kRetryFirstForm;
  return AfterFailedRead::kFailAndGiveUp;
}

}  // namespace corvel::usn
