// The NTFS change journal of a volume, through a handle of the volume itself (opened with
// GENERIC_READ; the agent runs as SYSTEM). Windows build only; the records are parsed by
// usn_records.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/fs/usn_records.h"
#include "base/result.h"
#include "base/win/windows_include.h"

namespace corvel::win {

// READ_USN_JOURNAL_DATA_V1. Its first 40 bytes are READ_USN_JOURNAL_DATA_V0, which systems
// before Windows 8 take instead (and then give V2 records only).
struct ReadJournalRequest {
  int64_t startUsn = 0;
  uint32_t reasonMask = 0;
  uint32_t returnOnlyOnClose = 0;
  uint64_t timeout = 0;         // with bytesToWaitFor: 0 waits as long as it takes
  uint64_t bytesToWaitFor = 0;  // 0: return at once, even with nothing
  uint64_t journalId = 0;
  uint16_t minMajorVersion = 2;
  uint16_t maxMajorVersion = 3;
};
static_assert(sizeof(ReadJournalRequest) == 48);
inline constexpr DWORD kReadJournalRequestV0Size = 40;

// The final path of an open file or folder (GetFinalPathNameByHandleW with `flags`, of any
// length); empty when the system cannot name it.
std::wstring finalPath(HANDLE h, DWORD flags);

// The volume that holds the open file or folder `h`, as \\?\Volume{...} (no trailing
// separator: the form that opens the volume itself); empty when it has none (a share).
std::wstring volumeOf(HANDLE h);

// The names of the open file or folder `h` (its hard links: FileHardLinkInformation), at
// most usn::kMaxLinks of them, read into a buffer of 16 KiB (a longer list is cut to the
// names that fit); empty when the system cannot list them.
std::vector<usn::Link> hardLinks(HANDLE h);

struct JournalState {
  uint64_t id = 0;    // UsnJournalID: a new journal has a new one
  int64_t next = 0;   // NextUsn: where the next record will be written
};

// FSCTL_QUERY_USN_JOURNAL on a volume handle opened without FILE_FLAG_OVERLAPPED. Fails
// with "FSCTL_QUERY_USN_JOURNAL: ..." (ERROR_JOURNAL_NOT_ACTIVE on a volume that keeps none,
// ERROR_INVALID_FUNCTION on one that cannot).
Result<JournalState> queryJournal(HANDLE volume);

// What the journal's record at `usn` says of file `file`, read at once (nothing is waited
// for) from a volume handle opened without FILE_FLAG_OVERLAPPED: kClose when it is that
// file's close (usn::closedAt); kGone when the journal no longer holds it (the read fails
// with ERROR_JOURNAL_ENTRY_DELETED: the USN lies before the journal's first record); kOther
// for anything else, any other failure (another journal) included.
enum class RecordAt { kClose, kGone, kOther };
RecordAt fileRecordAt(HANDLE volume, uint64_t journalId, const usn::FileId& file, int64_t usn);

}  // namespace corvel::win
