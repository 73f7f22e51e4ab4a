// Records of the NTFS change journal, parsed on both builds (the layouts are fixed by the
// file system, not by a header, so the parsing is tested everywhere).
//
// FSCTL_READ_USN_JOURNAL fills its output with the USN to read from next (8 bytes) and then
// whole records, each RecordLength bytes (a multiple of 8) from the start of the last;
// FSCTL_READ_FILE_USN_DATA gives one record alone. Records are USN_RECORD_V2 (64-bit file
// reference numbers) or USN_RECORD_V3 (128-bit file ids), told apart by MajorVersion. The
// output comes from the kernel, but it is read as bounded input all the same: every field
// is copied out of the bytes (no cast of the buffer), a record of another version is passed
// over by its length, and a length that is zero, shorter than the record's fixed part or
// running past the output ends the walk (nothing after it can be found safely). The list of
// a file's names (its hard links) is parsed here too, as bounded input alike.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvel::usn {

inline constexpr uint32_t kReasonDataOverwrite = 0x00000001;
inline constexpr uint32_t kReasonDataExtend = 0x00000002;
inline constexpr uint32_t kReasonDataTruncation = 0x00000004;
inline constexpr uint32_t kReasonFileDelete = 0x00000200;
inline constexpr uint32_t kReasonRenameOldName = 0x00001000;
inline constexpr uint32_t kReasonRenameNewName = 0x00002000;
inline constexpr uint32_t kReasonHardLinkChange = 0x00010000;
inline constexpr uint32_t kReasonClose = 0x80000000;
// The reasons of a record that ends a change of a file's content (see closesDataChange).
inline constexpr uint32_t kDataChangeReasons =
    kReasonDataOverwrite | kReasonDataExtend | kReasonDataTruncation | kReasonRenameNewName;

inline constexpr uint32_t kAttributeDirectory = 0x00000010;

// A file id of 128 bits as FILE_ID_INFO and FILE_ID_128 hold it; a V2 record's 64-bit
// reference number is its low 8 bytes (little-endian), the rest zero.
using FileId = std::array<uint8_t, 16>;

struct Record {
  uint16_t majorVersion = 0;  // 2 or 3
  FileId file{};
  FileId parent{};
  int64_t usn = 0;
  uint32_t reason = 0;
  uint32_t attributes = 0;
};

// The record at the start of `bytes` (which may go on past it): nullopt when the bytes do
// not hold a whole V2 or V3 record of a sound length.
std::optional<Record> parseRecord(std::span<const uint8_t> bytes);

// Walks the output of one FSCTL_READ_USN_JOURNAL.
class RecordReader {
 public:
  explicit RecordReader(std::span<const uint8_t> output);

  // The output held the next USN (at least 8 bytes).
  bool valid() const { return valid_; }
  // The USN to start the next read from (0 when not valid).
  int64_t nextUsn() const { return nextUsn_; }

  // The next V2 or V3 record; records of another version are passed over. nullopt at the
  // end, or at a record whose length is not sound (the rest of the output is left).
  std::optional<Record> next();

 private:
  std::span<const uint8_t> output_;
  size_t at_ = 0;
  bool valid_ = false;
  int64_t nextUsn_ = 0;
};

// Whether the record ends a change of a file's content: it closed the file, whose data
// was overwritten, extended or truncated, or which was renamed into place, and it is not a
// directory and not deleted.
bool closesDataChange(const Record& r);

// Whether the output of a read that started at `usn` shows file `file` closed there: its
// first record is at that USN, of that file, with USN_REASON_CLOSE. Anything else (no
// record, another file, another USN, an unsound record) is false.
bool closedAt(std::span<const uint8_t> output, const FileId& file, int64_t usn);

// The system's error codes of a failed FSCTL_READ_USN_JOURNAL that this decides on.
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorJournalDeleteInProgress = 1178;
inline constexpr uint32_t kErrorJournalNotActive = 1179;
inline constexpr uint32_t kErrorJournalEntryDeleted = 1181;

// What a reader that follows a journal does after a read failed with `readError`, given the
// journal as asked right after (`journalNow`: its id, or nullopt when there is none):
enum class AfterFailedRead {
  kRetryFirstForm,      // the first form of the request (READ_USN_JOURNAL_DATA_V0), once
  kWalkAndFollowAgain,  // wrapped past the USN, or deleted and made anew: walk, go on from its next USN
  kWalkAndGiveUp,       // deleted and not made anew: walk, and stop following it
  kFailAndGiveUp,       // another failure of the same journal: an error, walk, stop following it
};
AfterFailedRead afterFailedRead(uint32_t readError, uint64_t followedId, std::optional<uint64_t> journalNow,
                                bool firstFormTried);

// One name of a file: the folder that holds it and the name in that folder.
struct Link {
  usn::FileId parent{};
  std::wstring name;
};
inline constexpr size_t kMaxLinks = 64;

// The names of a file (its hard links) in the output of
// NtQueryInformationFile(FileHardLinkInformation), read as
// bounded input: FILE_LINKS_INFORMATION (BytesNeeded, EntriesReturned), then
// EntriesReturned FILE_LINK_ENTRY_INFORMATION entries (NextEntryOffset from the entry,
// 0 after the last; ParentFileId, 64 bits; FileNameLength in UTF-16 units; FileName). An
// entry whose name runs past the output, or an offset that does not lead forward inside it,
// ends the list; at most `max` names.
std::vector<Link> parseLinks(std::span<const uint8_t> output, size_t max = kMaxLinks);

// A 64-bit reference number as a FileId, and back (nullopt when the high half is not zero).
FileId fileIdFrom64(uint64_t reference);
std::optional<uint64_t> fileIdTo64(const FileId& id);

}  // namespace corvel::usn
