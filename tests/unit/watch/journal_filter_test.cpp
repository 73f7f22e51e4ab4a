// The journal records the Windows watch acts on, from crafted V2 and V3 records, against a
// volume of folders made up here (which can move between the reads).
#include "watch/journal_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace corvel::watch {
namespace {

using usn::FileId;
using Bytes = std::vector<uint8_t>;

template <typename T>
void put(Bytes& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

constexpr uint32_t kFile = 0x20;
constexpr uint32_t kDir = usn::kAttributeDirectory;
constexpr uint32_t kClosedWrite = usn::kReasonClose | usn::kReasonDataExtend;

// A V2 record (64-bit numbers) when both ids fit in 64 bits, a V3 record otherwise; the
// name is one UTF-16 unit.
Bytes record(const FileId& file, const FileId& parent, uint32_t reason, uint32_t attributes) {
  const bool v2 = usn::fileIdTo64(file) && usn::fileIdTo64(parent);
  const size_t fixed = v2 ? 60 : 76;
  Bytes b((fixed + 2 + 7) / 8 * 8, 0);
  put<uint32_t>(b, 0, static_cast<uint32_t>(b.size()));
  put<uint16_t>(b, 4, v2 ? 2 : 3);
  if (v2) {
    put<uint64_t>(b, 8, *usn::fileIdTo64(file));
    put<uint64_t>(b, 16, *usn::fileIdTo64(parent));
    put<uint32_t>(b, 40, reason);
    put<uint32_t>(b, 52, attributes);
  } else {
    std::memcpy(b.data() + 8, file.data(), file.size());
    std::memcpy(b.data() + 24, parent.data(), parent.size());
    put<uint32_t>(b, 56, reason);
    put<uint32_t>(b, 68, attributes);
  }
  put<uint16_t>(b, fixed - 4, 2);
  put<uint16_t>(b, fixed - 2, static_cast<uint16_t>(fixed));
  b[fixed] = 'x';
  return b;
}

FileId id64(uint64_t n) { return usn::fileIdFrom64(n); }
FileId id128(uint64_t n) {
  FileId id = usn::fileIdFrom64(n);
  id[15] = 0x80;  // a ReFS-style id that needs all 128 bits
  return id;
}

// A volume: each folder's place as Locate would find it now, the folders of each file's
// names, and the asks counted.
struct Volume {
  std::map<FileId, Place> folders;  // a folder missing cannot be opened
  std::map<FileId, std::vector<FileId>> names;
  std::map<FileId, int> asked;
  int filesOpened = 0;

  JournalFilter filter(size_t capacity = kMaxCachedFolders) {
    return JournalFilter(
        [this](const FileId& folder) -> std::optional<Place> {
          ++asked[folder];
          const auto it = folders.find(folder);
          if (it == folders.end()) return std::nullopt;
          return it->second;
        },
        [this](const FileId& file) {
          ++filesOpened;
          const auto it = names.find(file);
          return it == names.end() ? std::vector<FileId>{} : it->second;
        },
        capacity);
  }
};

FileId low(const FileId& id) {
  FileId l{};
  std::memcpy(l.data(), id.data(), 8);
  return l;
}

// One read's output, walked as the watch walks it: "file@root" for each file to judge,
// "walk:root" for each walk.
std::string selectAll(JournalFilter& f, const std::vector<Bytes>& records) {
  Bytes out(8, 0);
  for (const Bytes& r : records) out.insert(out.end(), r.begin(), r.end());
  usn::RecordReader reader(out);
  JournalFilter::Selected s;
  while (auto r = reader.next()) f.select(*r, s);
  std::string text;
  for (const auto& [file, root] : s.files)
    text += std::to_string(*usn::fileIdTo64(low(file))) + "@" + std::to_string(root) +
            " ";
  for (size_t w : s.walks) text += "walk:" + std::to_string(w) + " ";
  return text;
}

TEST(JournalFilter, APlaceIsTheFirstRootThePathIsOrLiesUnder) {
  const std::vector<std::wstring> roots = {L"\\\\?\\D:\\Data", L"\\\\?\\C:", L"\\\\?\\D:\\Data\\Inner"};
  const struct {
    const wchar_t* path;
    Place place;
  } cases[] = {
      {L"\\\\?\\D:\\Data", 0},                 // the root itself (a folder)
      {L"\\\\?\\D:\\Data\\a.exe", 0},
      {L"\\\\?\\d:\\DATA\\Sub\\a.exe", 0},     // letter case aside
      {L"\\\\?\\D:\\Data\\Inner\\a.exe", 0},   // the first root that holds it
      {L"\\\\?\\D:\\Data2\\a.exe", std::nullopt},  // a sibling with the root's name as its start
      {L"\\\\?\\D:\\Dat", std::nullopt},
      {L"\\\\?\\D:\\", std::nullopt},
      {L"\\\\?\\C:\\", 1},                     // a root at the volume's top
      {L"\\\\?\\C:\\Windows\\x.dll", 1},
      {L"\\\\?\\CD:\\x", std::nullopt},
      {L"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const wchar_t* p = c.path; *p; ++p) shown += static_cast<char>(*p);
    EXPECT_EQ(placeOf(c.path, roots), c.place) << shown;
  }
}

TEST(JournalFilter, RootsAreGroupedByTheirVolume) {
  const std::wstring c = L"\\\\?\\Volume{11111111-0000-0000-0000-000000000000}";
  const std::wstring d = L"\\\\?\\Volume{22222222-0000-0000-0000-000000000000}";
  const std::wstring dUpper = L"\\\\?\\VOLUME{22222222-0000-0000-0000-000000000000}";
  const struct {
    const char* what;
    std::vector<std::wstring> volumes;
    std::vector<std::vector<size_t>> groups;
  } cases[] = {
      {"none", {}, {}},
      {"one root", {c}, {{0}}},
      {"two roots on one volume read it once", {c, c}, {{0, 1}}},
      {"interleaved volumes", {d, c, d, c}, {{0, 2}, {1, 3}}},
      {"a root without a journal is in no group", {c, L"", c}, {{0, 2}}},
      {"no journal at all", {L"", L""}, {}},
      {"the volume's name in another case", {d, dUpper}, {{0, 1}}},
  };
  for (const auto& k : cases) EXPECT_EQ(groupByVolume(k.volumes), k.groups) << k.what;
}

TEST(JournalFilter, TheFolderCacheIsBoundedAndTellsOutsideFromUnknown) {
  FolderCache cache(3);
  EXPECT_EQ(cache.find(id64(1)), std::nullopt);
  cache.put(id64(1), 0);
  cache.put(id64(2), std::nullopt);  // outside every root
  cache.put(id64(3), 7);
  EXPECT_EQ(cache.find(id64(1)), std::optional<Place>(0));
  EXPECT_EQ(cache.find(id64(2)), std::make_optional(Place()));  // kept as outside, not unknown
  EXPECT_EQ(cache.find(id64(3)), std::optional<Place>(7));
  cache.put(id64(3), 1);  // a folder kept already takes no room
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.find(id64(3)), std::optional<Place>(1));
  cache.put(id128(4), 2);  // full: everything is dropped for the new one
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find(id64(1)), std::nullopt);
  EXPECT_EQ(cache.find(id128(4)), std::optional<Place>(2));
  EXPECT_EQ(cache.find(low(id128(4))), std::nullopt);  // all 128 bits count
}

// Only closes of data changes in folders under a root are files to judge; each folder is
// asked of the volume once, whatever the number of records that name it.
TEST(JournalFilter, OnlyFilesClosedInFoldersUnderARootAreSelected) {
  Volume v;
  const FileId inRoot0 = id64(100), inRoot1 = id128(101), outside = id64(102), gone = id64(103);
  v.folders = {{inRoot0, 0}, {inRoot1, 1}, {outside, std::nullopt}};
  JournalFilter f = v.filter();
  const std::string got = selectAll(
      f, {
             record(id64(1), inRoot0, kClosedWrite, kFile),
             record(id64(2), outside, kClosedWrite, kFile),  // elsewhere on the volume
             record(id128(3), inRoot1, usn::kReasonClose | usn::kReasonDataOverwrite, kFile),  // V3
             record(id64(4), inRoot0, usn::kReasonDataExtend, kFile),       // still open
             record(id64(5), inRoot0, usn::kReasonClose | 0x8000, kFile),   // times only
             record(id64(6), inRoot0, kClosedWrite | usn::kReasonFileDelete, kFile),  // deleted
             record(id64(7), inRoot0, usn::kReasonClose | usn::kReasonRenameNewName, kFile),  // renamed in
             record(id64(8), inRoot0, kClosedWrite, kDir),                  // a folder
             record(id64(9), gone, kClosedWrite, kFile),                    // its folder cannot be opened
             record(id64(10), outside, kClosedWrite, kFile),
             record(id64(11), gone, kClosedWrite, kFile),
         });
  EXPECT_EQ(got, "1@0 3@1 7@0 ");
  EXPECT_EQ(v.filesOpened, 0);  // no file is opened to sort its record
  EXPECT_EQ(v.asked[inRoot0], 1);
  EXPECT_EQ(v.asked[outside], 1);
  EXPECT_EQ(v.asked[gone], 2);  // not kept: asked again
  EXPECT_EQ(f.locates(), 5u);
}

// A folder moved from elsewhere into a root: one walk of that root, whatever the number of
// its records; the folders below it are asked again. A rename inside a root, or a folder
// moved out, asks for no walk.
TEST(JournalFilter, AFolderMovedIntoARootIsWalkedOnceAndTheCacheForgetsWhatMoved) {
  Volume v;
  const FileId out = id64(200), in = id64(201), moved = id64(202), sub = id64(203), other = id64(204);
  v.folders = {{out, std::nullopt}, {in, 0}, {moved, std::nullopt}, {sub, std::nullopt}, {other, 0}};
  JournalFilter f = v.filter();
  EXPECT_EQ(selectAll(f, {record(id64(1), sub, kClosedWrite, kFile)}), "");  // written outside

  // moved (with sub below it) goes from out into in; the volume now says so.
  v.folders[moved] = 0;
  v.folders[sub] = 0;
  constexpr uint32_t kOld = usn::kReasonRenameOldName, kNew = usn::kReasonRenameNewName;
  EXPECT_EQ(selectAll(f,
                      {
                          record(moved, out, kOld, kDir),
                          record(moved, in, kOld | kNew, kDir),
                          record(moved, in, kOld | kNew | usn::kReasonClose, kDir),
                          record(id64(2), sub, kClosedWrite, kFile),
                      }),
            "2@0 walk:0 ");
  EXPECT_EQ(v.asked[sub], 2);  // asked again after the move

  // Renamed inside the root: nothing to walk.
  EXPECT_EQ(selectAll(f,
                      {
                          record(other, in, kOld, kDir),
                          record(other, in, kOld | kNew, kDir),
                          record(other, in, kOld | kNew | usn::kReasonClose, kDir),
                      }),
            "");

  // Moved back out: its files are not judged any more, and nothing is walked.
  v.folders[moved] = std::nullopt;
  v.folders[sub] = std::nullopt;
  EXPECT_EQ(selectAll(f,
                      {
                          record(moved, in, kOld, kDir),
                          record(moved, out, kOld | kNew, kDir),
                          record(id64(3), sub, kClosedWrite, kFile),
                      }),
            "");

  // A folder whose old place is not known (its first record lost) is walked on arrival.
  EXPECT_EQ(selectAll(f, {record(id64(205), in, kOld | kNew, kDir)}), "walk:0 ");
}

// A new name made inside a root is a change to judge, whichever of the file's folders its
// records name; the file is opened (to list its names) only for such a record.
TEST(JournalFilter, ANameLinkedIntoARootIsAChangeToJudge) {
  Volume v;
  const FileId in = id64(300), out = id64(301), out2 = id64(302);
  v.folders = {{in, 0}, {out, std::nullopt}, {out2, std::nullopt}};
  v.names[id64(2)] = {out, in};   // its record names its first folder, outside
  v.names[id64(3)] = {out, out2};  // every name outside
  constexpr uint32_t kLink = usn::kReasonHardLinkChange;
  JournalFilter f = v.filter();
  EXPECT_EQ(selectAll(f,
                      {
                          record(id64(1), in, kLink, kFile),                      // linked into the root
                          record(id64(1), in, kLink | usn::kReasonClose, kFile),  // and closed
                          record(id64(2), out, kLink | usn::kReasonClose, kFile),
                          record(id64(3), out, kLink | usn::kReasonClose, kFile),
                          record(id64(4), in, kLink | usn::kReasonFileDelete | usn::kReasonClose, kFile),  // gone
                          record(id64(5), out, kClosedWrite, kFile),  // an ordinary write elsewhere
                      }),
            "1@0 1@0 2@0 ");
  EXPECT_EQ(v.filesOpened, 2);  // files 2 and 3, nothing else
}

TEST(JournalFilter, ADeletedFolderIsForgottenAndTheCacheStaysBounded) {
  Volume v;
  v.folders = {{id64(1), 0}, {id64(2), std::nullopt}, {id64(3), 0}};
  JournalFilter f = v.filter(2);
  EXPECT_EQ(selectAll(f,
                      {
                          record(id64(10), id64(1), kClosedWrite, kFile),
                          record(id64(11), id64(2), kClosedWrite, kFile),
                          record(id64(12), id64(1), kClosedWrite, kFile),
                      }),
            "10@0 12@0 ");
  EXPECT_EQ(f.foldersKept(), 2u);
  EXPECT_EQ(f.locates(), 2u);
  // A third folder fills the cache: it starts again from nothing.
  EXPECT_EQ(selectAll(f,
                      {
                          record(id64(13), id64(3), kClosedWrite, kFile),
                          record(id64(14), id64(1), kClosedWrite, kFile),
                      }),
            "13@0 14@0 ");
  EXPECT_EQ(f.locates(), 4u);
  EXPECT_EQ(f.foldersKept(), 2u);
  // Folder 1 deleted (and its number, say, reused by a folder elsewhere): asked again.
  v.folders[id64(1)] = std::nullopt;
  EXPECT_EQ(selectAll(f,
                      {
                          record(id64(1), id64(3), usn::kReasonFileDelete | usn::kReasonClose, kDir),
                          record(id64(15), id64(1), kClosedWrite, kFile),
                      }),
            "");
  EXPECT_EQ(f.locates(), 5u);
}

}  // namespace
}  // namespace corvel::watch
