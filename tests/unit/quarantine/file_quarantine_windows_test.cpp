// The quarantine store on Windows: share modes, the read-only attribute, paths longer than
// MAX_PATH, files on another drive, junctions a user made on the way, and what a file is
// besides its content (attributes, times, streams, access list) given back by a restore.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/fs/file.h"
#include "base/win/util.h"
#include "quarantine/file_quarantine.h"
#include "quarantine/quarantine_test_util.h"
#include "support/test_util.h"
#include "support/win_test_util.h"

#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

namespace corvel::quarantine {
namespace {

namespace fs = std::filesystem;

std::string content(const fs::path& p) {
  auto r = readFile(p);
  return r ? *r : "<unreadable: " + r.error().message() + ">";
}

// Makes `link` a new folder that is a junction to `target`. Empty on success; otherwise
// why not, with `unsupported` set when the file system has no junctions (Wine).
std::optional<std::string> makeJunction(const fs::path& link, const fs::path& target, bool& unsupported) {
  unsupported = false;
  if (!CreateDirectoryW(win::longPath(link).c_str(), nullptr)) return win::lastError("CreateDirectoryW").message();
  win::UniqueHandle h = win::adopt(CreateFileW(win::longPath(link).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                               nullptr));
  if (!h) return win::lastError("CreateFileW").message();
  const std::wstring sub = L"\\??\\" + target.native();
  const std::wstring print = target.native();
  std::vector<BYTE> buf(16 * 1024);
  auto* b = buf.data();
  const USHORT subLen = static_cast<USHORT>(sub.size() * 2);
  const USHORT printLen = static_cast<USHORT>(print.size() * 2);
  const ULONG tag = IO_REPARSE_TAG_MOUNT_POINT;
  const USHORT dataLen = static_cast<USHORT>(8 + subLen + 2 + printLen + 2);
  const USHORT offsets[4] = {0, subLen, static_cast<USHORT>(subLen + 2), printLen};
  std::memcpy(b, &tag, 4);
  std::memcpy(b + 4, &dataLen, 2);
  std::memcpy(b + 8, offsets, 8);
  std::memcpy(b + 16, sub.c_str(), subLen + 2);
  std::memcpy(b + 16 + subLen + 2, print.c_str(), printLen + 2);
  DWORD n = 0;
  if (!DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, b, 8 + dataLen, nullptr, 0, &n, nullptr)) {
    const DWORD code = GetLastError();
    unsupported = code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION;
    h.reset();
    RemoveDirectoryW(win::longPath(link).c_str());
    return win::errorFrom("DeviceIoControl FSCTL_SET_REPARSE_POINT", code).message();
  }
  return std::nullopt;
}

#define MAKE_JUNCTION_OR_SKIP(link, target)                                                  \
  do {                                                                                       \
    bool unsupported = false;                                                                \
    if (auto why = makeJunction(link, target, unsupported)) {                                \
      if (unsupported) GTEST_SKIP() << "this file system cannot make junctions: " << *why;   \
      FAIL() << *why;                                                                        \
    }                                                                                        \
  } while (0)

// The owner and access list of a file as SDDL text.
std::string ownerAndDacl(const fs::path& p) {
  return testing::securityText(p, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
}

std::optional<FILE_BASIC_INFO> basicInfo(const fs::path& p) {
  win::UniqueHandle h = win::adopt(CreateFileW(win::longPath(p).c_str(), FILE_READ_ATTRIBUTES,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, 0, nullptr));
  FILE_BASIC_INFO info{};
  if (!h || !GetFileInformationByHandleEx(h.get(), FileBasicInfo, &info, sizeof info)) return std::nullopt;
  return info;
}

// The named streams of a file, as ":name:$DATA" texts.
std::vector<std::wstring> streamNames(const fs::path& p) {
  std::vector<std::wstring> names;
  WIN32_FIND_STREAM_DATA data;
  win::UniqueFind find = win::adoptFind(FindFirstStreamW(win::longPath(p).c_str(), FindStreamInfoStandard, &data, 0));
  if (!find) return names;
  do {
    if (std::wstring_view(data.cStreamName) != L"::$DATA") names.emplace_back(data.cStreamName);
  } while (FindNextStreamW(find.get(), &data));
  return names;
}

// Writes `data` to the stream `stream` (":name") of `file`. False when the file system has
// no streams (Wine makes a file of its own for the name).
bool writeStream(const fs::path& file, const std::wstring& stream, const std::string& data) {
  {
    win::UniqueHandle h = win::adopt(CreateFileW(win::longPath(file).append(stream).c_str(), GENERIC_WRITE, 0, nullptr,
                                                 CREATE_ALWAYS, 0, nullptr));
    if (!h) return false;
    size_t done = 0;
    while (done < data.size()) {
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 20));
      if (!WriteFile(h.get(), data.data() + done, want, &n, nullptr)) return false;
      done += n;
    }
  }
  const auto names = streamNames(file);
  return std::find(names.begin(), names.end(), stream + L":$DATA") != names.end();
}

class WindowsQuarantineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(qdir);
    originals.entries.clear();
  }
  void TearDown() override {
    originals.entries.clear();
  }
  bool quarantineEmpty() { return fs::is_empty(qdir); }

  // sealed\to-real, a junction to `real` (which holds f.txt, "through"), with the junction
  // and its folder owned by Administrators and writable by the system alone, as only the
  // system could have made it. Needs the right to give a file the Administrators as owner;
  // callers return when the test was skipped or failed here.
  void makeSystemJunction(const fs::path& sealed, const fs::path& real) {
    ASSERT_TRUE(createDirectories(sealed, 0750));
    ASSERT_TRUE(createDirectories(real, 0750));
    testing::writeText(real / "f.txt", "through");
    MAKE_JUNCTION_OR_SKIP(sealed / "to-real", real);
    for (const fs::path& p : {sealed / "to-real", sealed}) {
      const std::string err =
          testing::setSecurityText(p, "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", testing::kOwnerAndProtectedDacl);
      if (!err.empty()) GTEST_SKIP() << "cannot seal " << pathToUtf8(p) << ": " << err;
    }
  }
  size_t entries() { return originals.entries.size(); }

  testing::TempDir tmp;
  const fs::path qdir = tmp / "Quarantine";
  testing::MemoryOriginalPaths originals;
  FileQuarantineStore store{qdir, [] { return *Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff"); }, originals,
                            [] { return Status{}; }};
};

TEST_F(WindowsQuarantineTest, AFileOpenForWritingElsewhereIsLeftAlone) {
  const fs::path original = tmp / "open.docx";
  testing::writeText(original, "being edited");
  win::UniqueHandle writer = win::adopt(CreateFileW(win::extendedPath(original.native()).c_str(), GENERIC_WRITE,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(writer);
  auto [info, err] = store.quarantine(pathToUtf8(original));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->message().starts_with("NtCreateFile " + pathToUtf8(original) + ": ")) << err->message();
  EXPECT_EQ(info, FileQuarantineInfo{});
  writer.reset();
  EXPECT_EQ(content(original), "being edited");
  EXPECT_TRUE(quarantineEmpty());
  EXPECT_EQ(entries(), 0u);
}

TEST_F(WindowsQuarantineTest, AReadOnlyFileStaysWithNoCopyOrEntry) {
  const fs::path original = tmp / "readonly.txt";
  testing::writeText(original, "only copy");
  ASSERT_TRUE(SetFileAttributesW(original.c_str(), FILE_ATTRIBUTE_READONLY));
  auto [info, err] = store.quarantine(pathToUtf8(original));
  SetFileAttributesW(original.c_str(), FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->message().starts_with("SetFileInformationByHandle " + pathToUtf8(original) + ": ")) << err->message();
  EXPECT_EQ(info, (FileQuarantineInfo{"", false, ""}));
  EXPECT_EQ(content(original), "only copy");
  EXPECT_TRUE(quarantineEmpty());
  EXPECT_EQ(entries(), 0u);
}

TEST_F(WindowsQuarantineTest, PathsLongerThanMaxPathWork) {
  fs::path dir = tmp.path();
  while (dir.native().size() < 300) dir /= std::wstring(40, L'd');
  ASSERT_TRUE(createDirectories(dir, 0750));
  const fs::path original = dir / L"\u00e9t\u00e9 report.txt";
  testing::writeText(original, "far down");
  auto [info, err] = store.quarantine(pathToUtf8(original));
  ASSERT_FALSE(err) << err->message();
  EXPECT_FALSE(pathExists(original));
  auto [back, rerr] = store.restore(info.Name);
  ASSERT_FALSE(rerr) << rerr->message();
  EXPECT_EQ(back.Path, pathToUtf8(original));
  EXPECT_EQ(content(original), "far down");
}

// A name with an unpaired surrogate (which no UTF-8 text holds) is quarantined by its
// exact path text and comes back to that name, not to a look-alike with U+FFFD.
TEST_F(WindowsQuarantineTest, ANameWithAnUnpairedSurrogateComesBackToItself) {
  const fs::path original = tmp.path() / L"v\xD800x.txt";
  const fs::path lookAlike = tmp.path() / L"v\xFFFDx.txt";
  {
    win::UniqueHandle h = win::adopt(CreateFileW(win::longPath(original).c_str(), GENERIC_WRITE, 0, nullptr,
                                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) GTEST_SKIP() << "no file named with an unpaired surrogate here: " << win::lastError("CreateFileW").message();
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h.get(), "exact", 5, &n, nullptr));
  }
  if (pathExists(lookAlike)) GTEST_SKIP() << "this file system does not keep unpaired surrogates apart";
  auto [info, err] = store.quarantine(pathToUtf8(original));
  ASSERT_FALSE(err) << err->message();
  EXPECT_FALSE(pathExists(original));
  EXPECT_EQ(originals.entries[info.Name], pathToUtf8(original));
  auto [back, rerr] = store.restore(info.Name);
  ASSERT_FALSE(rerr) << rerr->message();
  EXPECT_EQ(content(original), "exact");
  EXPECT_FALSE(pathExists(lookAlike));
}

// Set CORVEL_TEST_OTHER_VOLUME to a writable folder on another volume than the temporary
// directory. Under Wine: mount a tmpfs, link it as a drive
// (ln -s /mnt/x "$WINEPREFIX/dosdevices/q:") and set CORVEL_TEST_OTHER_VOLUME=Q:\.
TEST_F(WindowsQuarantineTest, AFileOnAnotherDriveIsQuarantinedAndRestored) {
  const char* other = std::getenv("CORVEL_TEST_OTHER_VOLUME");
  if (other == nullptr || *other == '\0')
    GTEST_SKIP() << "CORVEL_TEST_OTHER_VOLUME does not name a folder on another volume";
  const fs::path dir = pathFromUtf8(other) / pathFromUtf8("corvel-quarantine-test-" + *crypto::generateRandHexStr(4));
  ASSERT_TRUE(createDirectories(dir, 0750));
  const fs::path original = dir / L"invoice.pdf";
  std::string data(3 * kCipherChunkSize + 1, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  testing::writeText(original, data);

  // A rename cannot take the file to the quarantine directory: the volumes differ.
  const fs::path probe = dir / L"probe";
  testing::writeText(probe, "p");
  EXPECT_FALSE(MoveFileExW(probe.c_str(), (qdir / L"probe").c_str(), 0));
  DeleteFileW(probe.c_str());
  DeleteFileW((qdir / L"probe").c_str());

  auto [info, err] = store.quarantine(pathToUtf8(original));
  ASSERT_FALSE(err) << err->message();
  EXPECT_FALSE(pathExists(original));
  EXPECT_EQ(fs::file_size(qdir / info.Name), data.size() + 28);
  auto [back, rerr] = store.restore(info.Name);
  ASSERT_FALSE(rerr) << rerr->message();
  EXPECT_EQ(content(original), data);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST_F(WindowsQuarantineTest, AJunctionAUserMadeOnThePathIsNeverFollowed) {
  // The user's folder holds a junction to a folder of someone else's.
  const fs::path victim = tmp / "victim";
  ASSERT_TRUE(createDirectories(victim, 0750));
  testing::writeText(victim / "hosts", "not yours");
  ASSERT_TRUE(createDirectories(tmp / "user", 0750));
  const fs::path link = tmp / "user" / "link";
  MAKE_JUNCTION_OR_SKIP(link, victim);

  const fs::path through = link / "hosts";
  auto [info, err] = store.quarantine(pathToUtf8(through));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "open " + pathToUtf8(through) + ": " + pathToUtf8(link) + " is a link that the system did not make");
  EXPECT_EQ(content(victim / "hosts"), "not yours");
  EXPECT_TRUE(quarantineEmpty());
  EXPECT_EQ(entries(), 0u);

  // The junction itself as the file.
  auto [info2, err2] = store.quarantine(pathToUtf8(link));
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->message(), "open " + pathToUtf8(link) + ": a symbolic link, not a regular file");
  EXPECT_TRUE(pathExists(victim / "hosts"));
}

TEST_F(WindowsQuarantineTest, ARestoreIntoAFolderReplacedByAJunctionIsRefusedAndTheFileStaysInQuarantine) {
  const fs::path docs = tmp / "docs";
  ASSERT_TRUE(createDirectories(docs, 0750));
  testing::writeText(docs / "a.txt", "mine");
  auto [info, err] = store.quarantine(pathToUtf8(docs / "a.txt"));
  ASSERT_FALSE(err) << err->message();

  // The folder is swapped for a junction to a folder the user could not write to.
  const fs::path system = tmp / "system";
  ASSERT_TRUE(createDirectories(system, 0750));
  ASSERT_TRUE(MoveFileExW(win::longPath(docs).c_str(), win::longPath(tmp / "docs-old").c_str(), 0));
  MAKE_JUNCTION_OR_SKIP(docs, system);

  auto [back, rerr] = store.restore(info.Name);
  ASSERT_TRUE(rerr);
  EXPECT_EQ(rerr->message(),
            "open " + pathToUtf8(docs / "a.txt") + ": " + pathToUtf8(docs) + " is a link that the system did not make");
  EXPECT_TRUE(fs::is_empty(system));
  EXPECT_TRUE(pathExists(qdir / info.Name));
  EXPECT_EQ(entries(), 1u);
}

// A link the system made (owned by Administrators, in a folder nobody else may write) is
// followed; needs the right to give a file the Administrators as owner.
TEST_F(WindowsQuarantineTest, AJunctionTheSystemMadeIsFollowed) {
  const fs::path sealed = tmp / "sealed";
  const fs::path real = tmp / "real";
  makeSystemJunction(sealed, real);
  if (IsSkipped() || HasFatalFailure()) return;
  auto [info, err] = store.quarantine(pathToUtf8(sealed / "to-real" / "f.txt"));
  ASSERT_FALSE(err) << err->message();
  EXPECT_FALSE(pathExists(real / "f.txt"));
}

// A share's owners, access lists and link data are the server's to write: a junction there
// that looks the system's is never followed. Reaches the temporary folder through the
// administrative share of its drive (\\localhost\C$\...).
TEST_F(WindowsQuarantineTest, AJunctionThatLooksTheSystemsIsNotFollowedOnAShare) {
  const fs::path sealed = tmp / "sealed";
  const fs::path real = tmp / "real";
  makeSystemJunction(sealed, real);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::wstring local = fs::absolute(tmp.path()).native();
  ASSERT_GE(local.size(), 3u);
  const fs::path share(L"\\\\localhost\\" + local.substr(0, 1) + L"$\\" + local.substr(3));
  if (GetFileAttributesW((share / L"real" / L"f.txt").c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "the drive's administrative share is not reachable: " << win::lastError("GetFileAttributesW").message();

  const fs::path through = share / L"sealed" / L"to-real" / L"f.txt";
  auto [info, err] = store.quarantine(pathToUtf8(through));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "open " + pathToUtf8(through) + ": " + pathToUtf8(share / L"sealed" / L"to-real") +
                                " is a link that the system did not make");
  EXPECT_EQ(content(real / "f.txt"), "through");
  EXPECT_TRUE(quarantineEmpty());
  // The same file named directly on the share is quarantined.
  auto [info2, err2] = store.quarantine(pathToUtf8(share / L"real" / L"f.txt"));
  ASSERT_FALSE(err2) << err2->message();
  EXPECT_FALSE(pathExists(real / "f.txt"));
}

// The copy in the quarantine folder is the quarantine's own: the original's owner and
// access list are kept in a stream of it and given back by the restore, and a stream of
// that name the original brought along is neither kept nor believed.
TEST_F(WindowsQuarantineTest, TheCopyKeepsItsOwnAccessListAndTheRestoreGivesBackTheOriginals) {
  const fs::path docs = tmp / "docs";
  ASSERT_TRUE(createDirectories(docs, 0750));
  const fs::path original = docs / "report.docx";
  testing::writeText(original, "contents");
  // A forged stored descriptor: everybody may do everything.
  std::string forged;
  {
    PSECURITY_DESCRIPTOR raw = nullptr;
    ULONG size = 0;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:WDD:P(A;;FA;;;WD)", SDDL_REVISION_1, &raw, &size));
    win::LocalPtr<void> sd(raw);
    forged.assign(static_cast<const char*>(raw), size);
  }
  if (!writeStream(original, L":corvel.security", forged)) GTEST_SKIP() << "this file system has no alternate streams";
  const std::string sddl = "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;WD)";
  ASSERT_EQ(testing::setSecurityText(original, sddl, testing::kOwnerAndProtectedDacl), "");
  if (ownerAndDacl(original) != sddl) GTEST_SKIP() << "this file system keeps no access lists of its own";

  auto [info, err] = store.quarantine(pathToUtf8(original));
  ASSERT_FALSE(err) << err->message();
  const fs::path copy = qdir / info.Name;
  const std::string copied = ownerAndDacl(copy);
  EXPECT_NE(copied.find("D:P(A;;FA;;;SY)(A;;FA;;;BA)"), std::string::npos) << copied;
  EXPECT_EQ(copied.find("WD"), std::string::npos) << copied;
  EXPECT_EQ(streamNames(copy), std::vector<std::wstring>{L":corvel.security:$DATA"});
  EXPECT_NE(content(fs::path(copy.native() + L":corvel.security")), forged);

  auto [back, rerr] = store.restore(info.Name);
  ASSERT_FALSE(rerr) << rerr->message();
  EXPECT_EQ(content(original), "contents");
  EXPECT_EQ(ownerAndDacl(original), sddl);
  EXPECT_EQ(streamNames(original), std::vector<std::wstring>{});
}

// Streams of any size go with the copy; one that cannot be read keeps the original where
// it is, since the copy would lack it.
TEST_F(WindowsQuarantineTest, StreamsOfAnySizeAreKeptAndOneThatCannotBeReadStopsTheQuarantine) {
  const fs::path original = tmp / "big.bin";
  testing::writeText(original, "main");
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7) % 253);
  if (!writeStream(original, L":big", big)) GTEST_SKIP() << "this file system has no alternate streams";

  auto [info, err] = store.quarantine(pathToUtf8(original));
  ASSERT_FALSE(err) << err->message();
  auto [back, rerr] = store.restore(info.Name);
  ASSERT_FALSE(rerr) << rerr->message();
  EXPECT_EQ(content(original), "main");
  EXPECT_EQ(content(fs::path(original.native() + L":big")), big);

  // Another program holds the stream open for itself alone.
  win::UniqueHandle holder = win::adopt(CreateFileW(win::longPath(original).append(L":big").c_str(), GENERIC_READ, 0,
                                                    nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(holder) << win::lastError("CreateFileW").message();
  auto [info2, err2] = store.quarantine(pathToUtf8(original));
  ASSERT_TRUE(err2);
  EXPECT_TRUE(err2->message().starts_with("NtCreateFile " + pathToUtf8(original))) << err2->message();
  EXPECT_EQ(info2, FileQuarantineInfo{});
  holder.reset();
  EXPECT_EQ(content(original), "main");
  EXPECT_EQ(content(fs::path(original.native() + L":big")), big);
  EXPECT_TRUE(quarantineEmpty());
  EXPECT_EQ(entries(), 0u);
}

TEST_F(WindowsQuarantineTest, ARestoreGivesBackAttributesTimesStreamsAndTheAccessList) {
  const fs::path docs = tmp / "docs";
  ASSERT_TRUE(createDirectories(docs, 0750));
  const fs::path original = docs / "invoice.pdf";
  testing::writeText(original, "%PDF-1.7 ...");
  const std::string zone = "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://example.test/invoice.pdf\r\n";
  {
    // Written in place: a stream cannot be renamed into.
    win::UniqueHandle h = win::adopt(CreateFileW(win::longPath(original).append(L":Zone.Identifier").c_str(),
                                                 GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    ASSERT_TRUE(h) << win::lastError("CreateFileW").message();
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h.get(), zone.data(), static_cast<DWORD>(zone.size()), &n, nullptr));
  }
  // Wine has no alternate streams: the name above is a file of its own there.
  const bool streams = streamNames(original) == std::vector<std::wstring>{L":Zone.Identifier:$DATA"};

  const std::string sddl = "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;WD)";
  ASSERT_EQ(testing::setSecurityText(original, sddl, testing::kOwnerAndProtectedDacl), "");
  const std::string before = ownerAndDacl(original);
  // Wine keeps no access lists: it derives them from the Unix permission bits.
  const bool acls = before == sddl;
  {
    win::UniqueHandle h = win::adopt(CreateFileW(win::longPath(original).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ,
                                                 nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(h);
    FILE_BASIC_INFO b{};
    b.CreationTime.QuadPart = 130000000000000000LL;    // 2012
    b.LastAccessTime.QuadPart = 131000000000000000LL;  // 2016
    b.LastWriteTime.QuadPart = 132000000000000000LL;   // 2019
    b.FileAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
    ASSERT_TRUE(SetFileInformationByHandle(h.get(), FileBasicInfo, &b, sizeof b));
  }
  const auto was = basicInfo(original);
  ASSERT_TRUE(was);
  ASSERT_TRUE(was->FileAttributes & FILE_ATTRIBUTE_HIDDEN);

  auto [info, err] = store.quarantine(pathToUtf8(original));
  ASSERT_FALSE(err) << err->message();
  ASSERT_FALSE(pathExists(original));
  auto [back, rerr] = store.restore(info.Name);
  ASSERT_FALSE(rerr) << rerr->message();

  EXPECT_EQ(content(original), "%PDF-1.7 ...");
  const auto now = basicInfo(original);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->FileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY),
            static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(now->LastWriteTime.QuadPart, was->LastWriteTime.QuadPart);
  EXPECT_EQ(now->CreationTime.QuadPart, was->CreationTime.QuadPart);
  EXPECT_EQ(ownerAndDacl(original), before);
  if (streams) {
    EXPECT_EQ(streamNames(original), std::vector<std::wstring>{L":Zone.Identifier:$DATA"});
    EXPECT_EQ(content(fs::path(original.native() + L":Zone.Identifier")), zone);
  }
  // No temporary file is left beside it.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(docs)) files += e.path().filename().native().starts_with(L".quarantine") ? 1 : 0;
  EXPECT_EQ(files, 0u);
  if (!streams || !acls)
    GTEST_SKIP() << "attributes and times checked; this file system has"
                 << (streams ? "" : " no alternate streams") << (acls ? "" : " no access lists of its own");
}

}  // namespace
}  // namespace corvel::quarantine
