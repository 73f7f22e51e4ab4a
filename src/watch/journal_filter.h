// Which change-journal records of a volume the Windows file watch acts on, decided by the
// folder each record names as its parent. Portable: the reading of the journal and the
// opening of folders are the Windows watch's (file_watch_windows.cpp), the decisions are
// here, so both builds test them.
//
// A volume's journal is read once, whatever the number of roots on it. A record counts
// only when its parent folder (ParentFileReferenceNumber) lies under one of those roots;
// the file itself is opened only then, never for a record elsewhere on the volume. Where a
// folder lies is asked of the volume once (`Locate`: the folder opened by its id, for its
// attributes only, and named by its final path) and kept in a FolderCache of at most
// kMaxCachedFolders folders, all dropped when it is full. A folder that cannot be opened
// or named is not kept (the next record asks again).
//
// Hard links: a name made for a file (CreateHardLinkW) writes no data; its records carry
// USN_REASON_HARD_LINK_CHANGE only (and the close). Such a record of a file not deleted is
// a file to judge when its parent lies under a root, and, since the record may name any of
// the file's folders, also when one of the folders that hold its names does (`LinkFolders`:
// the file opened for its attributes only, its names listed).
//
// Folders that move: a record of a folder renamed (USN_REASON_RENAME_OLD_NAME or
// RENAME_NEW_NAME) drops every folder kept, since the folders below it moved with it; one
// of a folder deleted drops that folder (a folder is empty when it is deleted). A folder
// whose new parent lies under a root R while its old parent did not (or is not known) asks
// for one walk of R: the files it brought were written elsewhere and posted no record
// under R. Where each renamed folder's parent was last seen is kept apart (at most
// kMaxMovedFolders, all dropped when full), so that the rename's own records and its
// later close record ask for no second walk, and a rename inside a root for none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fs/usn_records.h"

namespace corvel::watch {

inline constexpr size_t kMaxCachedFolders = 65536;
inline constexpr size_t kMaxMovedFolders = 4096;

// Where a folder lies: under the root of this index (the watch's own numbering), or
// outside every root (nullopt).
using Place = std::optional<size_t>;

// The place of `finalPath` (a final path, as GetFinalPathNameByHandleW gives it): the first
// of `roots` (final paths without a trailing separator) that it is or lies under, letter
// case aside.
Place placeOf(std::wstring_view finalPath, const std::vector<std::wstring>& roots);

// The roots grouped by the volume they lie on: `volumes[i]` names root i's volume (its
// \\?\Volume{...} path), empty for a root on no volume with a journal, which is in no
// group. The groups come in the order of their first root, each its roots in order.
std::vector<std::vector<size_t>> groupByVolume(const std::vector<std::wstring>& volumes);

// Folder id -> place, bounded.
class FolderCache {
 public:
  explicit FolderCache(size_t capacity) : capacity_(capacity) {}

  // The place kept for `folder`; nullopt when none is.
  std::optional<Place> find(const usn::FileId& folder) const;
  // Keeps `place` for `folder`; when `capacity` other folders are kept, all are dropped first.
  void put(const usn::FileId& folder, Place place);
  void erase(const usn::FileId& folder) { map_.erase(folder); }
  void clear() { map_.clear(); }
  size_t size() const { return map_.size(); }

 private:
  struct Hash {
    size_t operator()(const usn::FileId& id) const;
  };
  static constexpr uint32_t kOutside = UINT32_MAX;
  size_t capacity_;
  std::unordered_map<usn::FileId, uint32_t, Hash> map_;
};

class JournalFilter {
 public:
  // The reasons a reader asks the journal for (READ_USN_JOURNAL_DATA's ReasonMask), every
  // record and not only the closes (ReturnOnlyOnClose 0): a folder's rename must count
  // when it happens, not when the last handle to the folder closes, which its mover may
  // hold back.
  static constexpr uint32_t kReasons = usn::kReasonClose | usn::kDataChangeReasons | usn::kReasonRenameOldName |
                                       usn::kReasonFileDelete | usn::kReasonHardLinkChange;

  // Opens `folder` on the volume and tells where it lies; nullopt when it cannot be opened
  // or named.
  using Locate = std::function<std::optional<Place>(const usn::FileId& folder)>;
  // The folders that hold the names of `file` (at most usn::kMaxLinks); empty when it
  // cannot be opened.
  using LinkFolders = std::function<std::vector<usn::FileId>(const usn::FileId& file)>;

  JournalFilter(Locate locate, LinkFolders linkFolders, size_t capacity = kMaxCachedFolders)
      : locate_(std::move(locate)), linkFolders_(std::move(linkFolders)), folders_(capacity), moved_(kMaxMovedFolders) {}

  struct Selected {
    std::vector<std::pair<usn::FileId, size_t>> files;  // files to judge, each with its parent's root
    std::vector<size_t> walks;                          // roots to walk once (a folder moved in)
    void clear() {
      files.clear();
      walks.clear();
    }
  };

  // Sorts one record into `out`: the close of a data change of a file whose parent lies
  // under a root (usn::closesDataChange), or a new name of a file under a root (see hard
  // links above), is a file to judge; a folder's rename or deletion changes what is kept
  // (see above).
  void select(const usn::Record& r, Selected& out);

  // The times Locate was asked (a folder not kept).
  uint64_t locates() const { return locates_; }
  size_t foldersKept() const { return folders_.size(); }

 private:
  std::optional<Place> placeOfFolder(const usn::FileId& folder);

  Locate locate_;
  LinkFolders linkFolders_;
  FolderCache folders_;
  FolderCache moved_;  // a renamed folder -> its parent's place at its last rename record
  uint64_t locates_ = 0;
};

}  // namespace corvel::watch
