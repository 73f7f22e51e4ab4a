#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/fs/directory.h"
#include "base/fs/file.h"
#include "base/fs/file_identity_windows.h"
#include "base/fs/usn_journal_windows.h"
#include "base/fs/usn_records.h"
#include "base/format.h"
#include "base/win/util.h"

#include <winioctl.h>

namespace corvel {

namespace {

Error callError(std::string_view call, std::string_view path, DWORD code) {
  return win::pathError(call, pathFromUtf8(path), code);
}

std::wstring join(const std::wstring& dir, std::wstring_view name) {
  std::wstring out;
  out.reserve(dir.size() + 1 + name.size());
  out = dir;
  if (out.empty() || out.back() != L'\\') out.push_back(L'\\');
  out.append(name);
  return out;
}

DirEntryKind kindOf(const WIN32_FIND_DATAW& d) {
  // With the reparse attribute dwReserved0 holds the tag. Zero is no valid tag: a listing
  // that does not give one (Wine lists a Unix symbolic link to a directory so) is taken
  // for a link too, rather than followed.
  if ((d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      (d.dwReserved0 == IO_REPARSE_TAG_SYMLINK || d.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT || d.dwReserved0 == 0))
    return DirEntryKind::kLink;
  if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return DirEntryKind::kDirectory;
  if (d.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) return DirEntryKind::kOther;
  return DirEntryKind::kRegular;
}

// The walk's volume when it is a fixed one with an active change journal, opened for
// reading its records, with the journal's id in `journalId`; null otherwise. Only a
// drive-letter path (\\?\X:\...) qualifies: a share is never fixed. The volume is the one
// that holds the walk's root itself (a volume mounted in a folder is its own).
std::shared_ptr<void> fixedVolumeJournal(const std::wstring& native, uint64_t& journalId) {
  constexpr std::wstring_view kPrefix = L"\\\\?\\";
  if (native.size() < kPrefix.size() + 2 || native.compare(0, kPrefix.size(), kPrefix) != 0 ||
      native[kPrefix.size() + 1] != L':')
    return nullptr;
  const wchar_t letter = native[kPrefix.size()];
  const std::wstring root = {letter, L':', L'\\'};
  if (GetDriveTypeW(root.c_str()) != DRIVE_FIXED) return nullptr;
  win::UniqueHandle dir = win::adopt(CreateFileW(native.c_str(), FILE_READ_ATTRIBUTES,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir) return nullptr;
  const std::wstring volume = win::volumeOf(dir.get());
  if (volume.empty()) return nullptr;
  if (GetDriveTypeW((volume + L"\\").c_str()) != DRIVE_FIXED) return nullptr;
  win::UniqueHandle h = win::adopt(CreateFileW(volume.c_str(), GENERIC_READ,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, 0, nullptr));
  if (!h) return nullptr;
  auto journal = win::queryJournal(h.get());
  if (!journal) return nullptr;
  journalId = journal->id;
  return std::shared_ptr<void>(h.release(), win::HandleCloser());
}

}  // namespace

DirListing::NativeView DirListing::nativeName(const Entry& e) const { return {natives_.data() + e.native, e.nativeSize}; }

void Directory::reset() {}

Result<Directory> Directory::openRoot(std::string_view path) {
  Directory d;
  d.native_ = win::longPath(pathFromUtf8(path).lexically_normal());
  d.volume_ = fixedVolumeJournal(d.native_, d.journalId_);
  d.noJournal_ = d.volume_ == nullptr;
  return d;
}

Status Directory::list(DirListing& out, std::string_view pathText) const {
  const std::wstring pattern = join(native_, L"*");
  WIN32_FIND_DATAW data{};
  win::UniqueFind find = win::adoptFind(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
  if (!find) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return ok();  // an empty drive root lists nothing at all
    return fail(callError("FindFirstFileExW", pathText, code));
  }
  for (;;) {
    const std::wstring_view native(data.cFileName);
    if (native != L"." && native != L".." && !out.add(native, win::toPathText(native), kindOf(data)))
      return fail(listingTooLarge(pathText));
    if (!FindNextFileW(find.get(), &data)) {
      const DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_FILES) return ok();
      return fail(callError("FindNextFileW", pathText, code));
    }
  }
}

Result<bool> Directory::openChild(const DirListing& listing, const DirListing::Entry& e, std::string_view,
                                  Directory& out) const {
  // Junctions and mounted folders were listed as links; nothing else stands for another
  // volume here.
  Directory d;
  d.native_ = join(native_, listing.nativeName(e));
  d.noJournal_ = noJournal_;
  d.journalId_ = journalId_;
  d.volume_ = volume_;
  out = std::move(d);
  return true;
}

Status Directory::openFile(const DirListing& listing, const DirListing::Entry& e, std::string_view pathText,
                           ClosableFile& out) const {
  Status s = out.openNative(join(native_, listing.nativeName(e)), pathText);
  // A file that another handle may be writing can change without a new journal record:
  // one is written at a handle's first change of each kind, and the next only at its close.
  if (s && out.noOtherWriter()) out.markNoWriters();
  return s;
}

Result<ObservedFile> Directory::observeFile(const DirListing& listing, const DirListing::Entry& e,
                                           std::string_view pathText) const {
  if (noJournal_) return ObservedFile{};
  // Attributes only: no content access, no sharing refused to anyone, the entry itself.
  const std::wstring path = join(native_, listing.nativeName(e));
  win::UniqueHandle h = win::adopt(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return fail(callError("CreateFileW", pathText, GetLastError()));
  DWORD attributes = 0;
  auto facts = win::fileFacts(h.get(), path, &attributes);
  if (!facts) return fail(facts.error());
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
    return fail(format("open %s: not a regular file", pathText));
  ObservedFile out;
  out.identity = facts->identity;
  // FILETIME: 100 ns steps since 1601.
  constexpr int64_t kEpochDelta = 116444736000000000LL;
  // Saturated: a change time a user set far from now must not wrap into the past.
  constexpr int64_t kMaxSteps = INT64_MAX / 100;
  const int64_t steps = out.identity.changed < kEpochDelta ? 0 : out.identity.changed - kEpochDelta;
  out.changedNanos = steps > kMaxSteps ? INT64_MAX : steps * 100;
  // A reparse point's content comes through another open (ClosableFile): never cached.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return out;
  FILE_ID_INFO id{};
  if (!GetFileInformationByHandleEx(h.get(), FileIdInfo, &id, sizeof id)) return out;
  // The file's USN: that of its last change journal record. None without an active journal
  // (FAT, exFAT, network drives, Wine), and then nothing here can be trusted across scans.
  alignas(8) uint8_t buf[sizeof(USN_RECORD) + 2 * MAX_PATH + 16];
  DWORD got = 0;
  if (!DeviceIoControl(h.get(), FSCTL_READ_FILE_USN_DATA, nullptr, 0, buf, sizeof buf, &got, nullptr)) {
    noJournal_ = true;
    return out;
  }
  const std::optional<usn::Record> record =
      usn::parseRecord(std::span<const uint8_t>(buf, std::min<size_t>(got, sizeof buf)));
  if (!record || record->usn <= 0) return out;
  // While a handle that changed the file stays open, the journal writes one record per
  // reason and then no more until the close: the USN stands still over further writes.
  // Only a record that closed the file tells the file as it is. This call need not fill in
  // the reasons, so the record at that USN is read from the journal itself: it must be this
  // file's close, or gone from the journal (older than its first record: the file has not
  // changed since long ago). A gone record cannot say whether a writer still holds the file
  // open; such a file is found in the cache only under the same USN as when it was kept,
  // and kept only when its opening found no other writer (openFile), after which any
  // change writes a new record and moves the USN.
  usn::FileId ownId{};
  static_assert(sizeof id.FileId == std::tuple_size_v<usn::FileId>);
  std::memcpy(ownId.data(), &id.FileId, ownId.size());
  if (!volume_) return out;
  const win::RecordAt at = win::fileRecordAt(volume_.get(), journalId_, ownId, record->usn);
  if (at == win::RecordAt::kOther) return out;
  uint64_t fileId[2];
  static_assert(sizeof id.FileId == sizeof fileId);
  std::memcpy(fileId, &id.FileId, sizeof fileId);
  out.stable = true;
  out.version[0] = id.VolumeSerialNumber;
  out.version[1] = fileId[0];
  out.version[2] = fileId[1];
  out.version[3] = out.identity.size;
  out.version[4] = static_cast<uint64_t>(record->usn);
  out.version[5] = static_cast<uint64_t>(out.identity.modified);
  out.version[6] = static_cast<uint64_t>(out.identity.changed);
  out.version[7] = journalId_;
  return out;
}

Result<PendingFile> Directory::holdFile(const DirListing& listing, const DirListing::Entry& e,
                                       std::string_view) const {
  PendingFile p;
  p.native_ = join(native_, listing.nativeName(e));
  return p;
}

PendingFile::~PendingFile() = default;
PendingFile::PendingFile(PendingFile&& o) noexcept = default;
PendingFile& PendingFile::operator=(PendingFile&& o) noexcept = default;

std::chrono::milliseconds PendingFile::retryWindow() { return std::chrono::milliseconds(0); }

Status PendingFile::open(ClosableFile& out, std::string_view pathText) const {
  return out.openNative(native_, pathText);
}

void Directory::suspend() {}

Status Directory::resumeFrom(const Directory&, std::string_view) { return ok(); }
Status Directory::reopenIn(const Directory&, const DirListing&, const DirListing::Entry&, std::string_view) {
  return ok();
}

}  // namespace corvel
