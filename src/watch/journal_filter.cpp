#include "watch/journal_filter.h"

#include <cstring>

#include "base/fs/path_grammar.h"

namespace corvel::watch {

Place placeOf(std::wstring_view finalPath, const std::vector<std::wstring>& roots) {
  for (size_t i = 0; i < roots.size(); ++i) {
    const std::wstring& root = roots[i];
    if (!winpath::startsWithIgnoreCase(finalPath, root)) continue;
    if (finalPath.size() == root.size() || finalPath[root.size()] == L'\\') return i;
  }
  return std::nullopt;
}

std::vector<std::vector<size_t>> groupByVolume(const std::vector<std::wstring>& volumes) {
  std::vector<std::vector<size_t>> groups;
  std::vector<size_t> firsts;  // the first root of each group
  for (size_t i = 0; i < volumes.size(); ++i) {
    if (volumes[i].empty()) continue;
    size_t g = 0;
    // Volume GUID paths come from the system in one letter case, but compare them as
    // paths all the same.
    while (g < groups.size() && !winpath::equalsIgnoreCase(volumes[firsts[g]], volumes[i])) ++g;
    if (g == groups.size()) {
      groups.emplace_back();
      firsts.push_back(i);
    }
    groups[g].push_back(i);
  }
  return groups;
}

size_t FolderCache::Hash::operator()(const usn::FileId& id) const {
  uint64_t lo = 0;
  uint64_t hi = 0;
  std::memcpy(&lo, id.data(), sizeof lo);
  std::memcpy(&hi, id.data() + sizeof lo, sizeof hi);
  // The file number is in the low bits; mix in the rest (sequence number, high half).
  uint64_t h = lo * 0x9E3779B97F4A7C15ULL ^ (hi + 0x632BE59BD9B4E019ULL + (lo >> 29));
  h ^= h >> 31;
  return static_cast<size_t>(h);
}

std::optional<Place> FolderCache::find(const usn::FileId& folder) const {
  const auto it = map_.find(folder);
  if (it == map_.end()) return std::nullopt;
  return it->second == kOutside ? Place() : Place(it->second);
}

void FolderCache::put(const usn::FileId& folder, Place place) {
  if (map_.size() >= capacity_ && !map_.contains(folder)) map_.clear();
  if (capacity_ == 0) return;
  map_[folder] = place && *place < kOutside ? static_cast<uint32_t>(*place) : kOutside;
}

std::optional<Place> JournalFilter::placeOfFolder(const usn::FileId& folder) {
  if (std::optional<Place> kept = folders_.find(folder)) return kept;
  ++locates_;
  std::optional<Place> place = locate_(folder);
  if (place) folders_.put(folder, *place);
  return place;
}

void JournalFilter::select(const usn::Record& r, Selected& out) {
  if ((r.attributes & usn::kAttributeDirectory) != 0) {
    if ((r.reason & usn::kReasonFileDelete) != 0) {
      folders_.erase(r.file);
      moved_.erase(r.file);
      return;
    }
    if ((r.reason & (usn::kReasonRenameOldName | usn::kReasonRenameNewName)) == 0) return;
    folders_.clear();  // the folders below this one moved with it
    const std::optional<Place> where = placeOfFolder(r.parent);
    const std::optional<Place> before = moved_.find(r.file);
    if (!where) {
      moved_.erase(r.file);
      return;
    }
    moved_.put(r.file, *where);
    // Arrived under a root: the record of its new name (or of a later change, once the
    // name is known) says so; the record of its old name alone is where it left from.
    const bool arrived = (r.reason & usn::kReasonRenameNewName) != 0 && *where && (!before || *before != *where);
    if (arrived) out.walks.push_back(**where);
    return;
  }
  const bool newName = (r.reason & usn::kReasonHardLinkChange) != 0 && (r.reason & usn::kReasonFileDelete) == 0;
  if (!usn::closesDataChange(r) && !newName) return;
  const std::optional<Place> place = placeOfFolder(r.parent);
  if (place && *place) {
    out.files.emplace_back(r.file, **place);
    return;
  }
  if (!newName || !linkFolders_) return;
  // The record may name the file's first folder, not the one the new name went into.
  for (const usn::FileId& folder : linkFolders_(r.file)) {
    const std::optional<Place> p = placeOfFolder(folder);
    if (p && *p) {
      out.files.emplace_back(r.file, **p);
      return;
    }
  }
}

}  // namespace corvel::watch
