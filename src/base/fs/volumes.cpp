#include "base/fs/volumes.h"

#include <algorithm>
#include <iterator>
#include <map>

namespace corvel {

std::vector<std::string> driveRootsFromMask(uint32_t mask) {
  std::vector<std::string> roots;
  for (int bit = 0; bit < 26; ++bit) {
    if ((mask & (uint32_t{1} << bit)) == 0) continue;
    roots.push_back(std::string(1, static_cast<char>('A' + bit)) + ":\\");
  }
  return roots;
}

namespace {

// Decodes the "\ooo" escapes the kernel writes for space, tab, newline and backslash.
std::string unescapeMountField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
    if (s[i] == '\\' && i + 3 < s.size() && isOctal(s[i + 1]) && isOctal(s[i + 2]) && isOctal(s[i + 3])) {
      out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

std::vector<MountInfoEntry> parseMountInfo(std::string_view text) {
  // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue":
  // ID, parent ID, major:minor, root, mount point, options, optional fields, "-", type,
  // source, super options.
  std::vector<MountInfoEntry> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::vector<std::string_view> f = splitFields(line);
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 2 >= f.size()) continue;
    out.push_back({unescapeMountField(f[4]), unescapeMountField(f[dash + 1]), unescapeMountField(f[dash + 2]),
                   std::string(f[2]), unescapeMountField(f[3])});
  }
  return out;
}

bool isLocalDataFileSystem(std::string_view fsType) {
  static constexpr std::string_view kLocal[] = {
      "ext2",    "ext3",   "ext4",     "xfs",     "btrfs", "zfs",   "f2fs",  "tmpfs",  "overlay",
      "vfat",    "msdos",  "exfat",    "ntfs",    "ntfs3", "jfs",   "reiserfs", "squashfs", "iso9660",
      "udf",     "erofs",  "nilfs2",   "hfs",     "hfsplus", "bcachefs", "ufs", "minix",
  };
  return std::find(std::begin(kLocal), std::end(kLocal), fsType) != std::end(kLocal);
}

namespace {

// Whether folder `inner` is `outer` or lies below it ("/" holds every folder).
bool isWithin(std::string_view inner, std::string_view outer) {
  if (outer == "/" || inner == outer) return true;
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

}  // namespace

std::vector<std::string> mountRoots(const std::vector<MountInfoEntry>& entries) {
  // The visible mount at each point is the last one made there.
  std::map<std::string_view, const MountInfoEntry*> visible;
  for (const auto& e : entries) visible[e.mountPoint] = &e;
  std::vector<std::string> roots{"/"};
  std::vector<const MountInfoEntry*> taken;
  if (const auto root = visible.find("/"); root != visible.end()) taken.push_back(root->second);
  std::vector<const MountInfoEntry*> candidates;
  for (const auto& [point, e] : visible)
    if (point != "/" && point.starts_with('/') && isLocalDataFileSystem(e->fsType)) candidates.push_back(e);
  // Wider trees first (a folder's root is longer than its file system's), then byte order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const MountInfoEntry* a, const MountInfoEntry* b) {
    return a->root.size() < b->root.size();
  });
  for (const MountInfoEntry* e : candidates) {
    const bool shown = std::any_of(taken.begin(), taken.end(), [e](const MountInfoEntry* t) {
      return t->device == e->device && isWithin(e->root, t->root);
    });
    if (shown) continue;
    taken.push_back(e);
    roots.push_back(e->mountPoint);
  }
  std::sort(roots.begin(), roots.end());
  return roots;
}

}  // namespace corvel
