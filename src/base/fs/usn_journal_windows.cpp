/*
 * Wraps the Windows calls behind the change-journal reader: it names an open handle's final path
 * and volume, lists its hard links, asks a volume for its journal id and next USN, and reads the
 * one record at a given USN. The raw bytes the system returns are handed to the parsers of
 * usn_records, so the layouts are decoded by code that is tested on every build. fileRecordAt
 * takes the journal id that queryJournal gave; with another journal's id the read fails and the
 * answer is kOther.
 */
#include "base/fs/usn_journal_windows.h"

#include <winioctl.h>
#include <winternl.h>

#include <algorithm>

#include "base/win/nt_status.h"
#include "base/win/util.h"

namespace corvel::win {

// The portable constants in usn_records must equal the SDK's values, or the shared decisions there
// would test the wrong codes and bits; a mismatch stops the build.
static_assert(usn::kErrorInvalidParameter == ERROR_INVALID_PARAMETER);
static_assert(usn::kErrorJournalDeleteInProgress == ERROR_JOURNAL_DELETE_IN_PROGRESS);
static_assert(usn::kErrorJournalNotActive == ERROR_JOURNAL_NOT_ACTIVE);
static_assert(usn::kErrorJournalEntryDeleted == ERROR_JOURNAL_ENTRY_DELETED);
static_assert(usn::kReasonDataOverwrite == USN_REASON_DATA_OVERWRITE);
static_assert(usn::kReasonDataExtend == USN_REASON_DATA_EXTEND);
static_assert(usn::kReasonDataTruncation == USN_REASON_DATA_TRUNCATION);
static_assert(usn::kReasonFileDelete == USN_REASON_FILE_DELETE);
static_assert(usn::kReasonRenameOldName == USN_REASON_RENAME_OLD_NAME);
static_assert(usn::kReasonRenameNewName == USN_REASON_RENAME_NEW_NAME);
static_assert(usn::kReasonHardLinkChange == USN_REASON_HARD_LINK_CHANGE);
static_assert(usn::kReasonClose == USN_REASON_CLOSE);
static_assert(usn::kAttributeDirectory == FILE_ATTRIBUTE_DIRECTORY);

std::wstring finalPath(HANDLE h, DWORD flags) {
  std::wstring out(MAX_PATH, L'\0');
  // On success n counts the characters without the terminator, so n < size. When the buffer is too
  // small, n is the size needed with the terminator: for a 300-character path, the first call
  // returns 301 against 260 and the next try has 302 units. A name that grows between calls can
  // need another round; after three rounds the result is empty.
  for (int tries = 0; tries < 3; ++tries) {
    const DWORD n = GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), flags);
    if (n == 0) return {};
    if (n < out.size()) {
      out.resize(n);
      return out;
    }
    out.assign(n + 1, L'\0');  // n is the size needed, its terminator included
  }
  return {};
}

std::wstring volumeOf(HANDLE h) {
  // VOLUME_NAME_GUID gives "\\?\Volume{...}\dir\file". Cutting at the first '\' after the prefix
  // leaves "\\?\Volume{...}". With no later '\', find gives npos and substr keeps the whole path.
  const std::wstring path = finalPath(h, FILE_NAME_NORMALIZED | VOLUME_NAME_GUID);
  constexpr std::wstring_view kVolume = L"\\\\?\\Volume{";
  if (!path.starts_with(kVolume)) return {};
  return path.substr(0, path.find(L'\\', kVolume.size()));
}

std::vector<usn::Link> hardLinks(HANDLE h) {
  constexpr size_t kBuffer = 16 * 1024;  // 64 names of 100 characters and more
  // Holding the buffer as uint64_t gives the entries the 8-byte alignment they are laid out for.
  std::vector<uint64_t> buffer(kBuffer / sizeof(uint64_t));  // 8-aligned entries
  IO_STATUS_BLOCK io{};
  const NTSTATUS st = NtQueryInformationFile(h, &io, buffer.data(), static_cast<ULONG>(kBuffer),
                                             static_cast<FILE_INFORMATION_CLASS>(FileHardLinkInformation));
  // STATUS_BUFFER_OVERFLOW: as many names as fit, and their count.
  if (!NT_SUCCESS(st) && st != kStatusBufferOverflow) return {};
  // Information is the count of bytes written, clamped to the buffer. When it is zero, the whole
  // buffer is passed, and parseLinks bounds the walk by EntriesReturned and each entry's own
  // lengths.
  const size_t got = io.Information > 0 ? std::min<size_t>(io.Information, kBuffer) : kBuffer;
  return usn::parseLinks(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buffer.data()), got));
}

Result<JournalState> queryJournal(HANDLE volume) {
  USN_JOURNAL_DATA data{};
  DWORD got = 0;
  if (!DeviceIoControl(volume, FSCTL_QUERY_USN_JOURNAL, nullptr, 0, &data, sizeof data, &got, nullptr))
    return fail(lastError("FSCTL_QUERY_USN_JOURNAL"));
  // got must reach past NextUsn, the last field used; a shorter answer would leave the zeroes of
  // the initializer in the result.
  if (got < offsetof(USN_JOURNAL_DATA, NextUsn) + sizeof data.NextUsn)
    return fail(errorFrom("FSCTL_QUERY_USN_JOURNAL", ERROR_INVALID_DATA));
  return JournalState{data.UsnJournalID, data.NextUsn};
}

RecordAt fileRecordAt(HANDLE volume, uint64_t journalId, const usn::FileId& file, int64_t usn) {
  // A USN of 0 or less cannot be the position of a record, so no read is made.
  if (usn <= 0) return RecordAt::kOther;
  ReadJournalRequest req;
  req.startUsn = usn;
  // Every reason bit is asked for so the close record is not filtered out. timeout and
  // bytesToWaitFor stay 0, so the call returns at once.
  req.reasonMask = 0xFFFFFFFF;
  req.journalId = journalId;
  // Room for the next USN and one record with the longest name (255 UTF-16 units); a
  // record that does not fit is not returned, and then the answer is no.
  alignas(8) uint8_t out[8 + 80 + 2 * 256];
  DWORD got = 0;
  // The full 48-byte V1 request is tried first. On ERROR_INVALID_PARAMETER the same buffer is sent
  // again with only its first 40 bytes, which are the V0 form.
  if (!DeviceIoControl(volume, FSCTL_READ_USN_JOURNAL, &req, sizeof req, out, sizeof out, &got, nullptr)) {
    DWORD err = GetLastError();
    // A system that knows only the first form of the request.
    if (err == ERROR_INVALID_PARAMETER)
      err = DeviceIoControl(volume, FSCTL_READ_USN_JOURNAL, &req, kReadJournalRequestV0Size, out, sizeof out, &got,
                            nullptr)
                ? ERROR_SUCCESS
                : GetLastError();
    if (err == ERROR_JOURNAL_ENTRY_DELETED) return RecordAt::kGone;
    if (err != ERROR_SUCCESS) return RecordAt::kOther;
  }
  // got is clamped to the buffer before closedAt walks it; a record too long to fit is not in the
  // output, and the answer is then kOther.
  return usn::closedAt(std::span<const uint8_t>(out, std::min<size_t>(got, sizeof out)), file, usn) ? RecordAt::kClose
                                                                                                 : RecordAt::kOther;
}

}  // namespace corvel::win
