// The quarantine store on Linux: quarantined files open with an independent AES-GCM
// implementation (and its files restore here), files on another file system, files that
// cannot be removed, links on the way to a file, and what a restored file keeps.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/fs/file.h"
#include "quarantine/file_quarantine.h"
#include "quarantine/quarantine_test_util.h"
#include "support/test_util.h"

namespace corvel::quarantine {
namespace {

namespace fs = std::filesystem;

const char* const kProductKey = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

std::string content(const fs::path& p) {
  auto r = readFile(p);
  return r ? *r : "<unreadable: " + r.error().message() + ">";
}

std::string randomContent(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

bool isEmptyDir(const fs::path& dir) { return fs::is_empty(dir); }

class LinuxQuarantineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(qdir);
    originals.entries.clear();
  }
  void TearDown() override {
    for (const auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    originals.entries.clear();
  }

  // Mounts a fresh tmpfs at `dir`; an empty text, or why it cannot be done here.
  std::string mountTmpfs(const fs::path& dir, unsigned long flags = 0) {
    fs::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", flags, "size=16m,mode=0755") != 0)
      return std::string("mount tmpfs: ") + std::strerror(errno) + " (needs root)";
    mounts_.push_back(dir);
    return {};
  }

  testing::TempDir tmp;
  const fs::path qdir = tmp / "Quarantine";
  Uuid productKey = *Uuid::parse(kProductKey);
  testing::MemoryOriginalPaths originals;
  FileQuarantineStore store{qdir, [this] { return productKey; }, originals, [] { return Status{}; }};

 private:
  std::vector<fs::path> mounts_;
};

// Seals or opens a file the way the endpoint service's side would, with Python's
// cryptography package: key = MD5 of the canonical product key text.
const char* const kPythonScript = R"(import hashlib, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
mode, product_key, src, dst = sys.argv[1:5]
key = hashlib.md5(product_key.encode()).digest()
data = open(src, 'rb').read()
if mode == 'open':
    out = AESGCM(key).decrypt(data[:12], data[12:], None)
else:
    nonce = os.urandom(12)
    out = nonce + AESGCM(key).encrypt(nonce, data, None)
open(dst, 'wb').write(out)
)";

TEST_F(LinuxQuarantineTest, QuarantinedFilesOpenWithAnIndependentImplementationAndBack) {
  if (std::system("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") != 0)
    GTEST_SKIP() << "/usr/bin/python3 with the cryptography package (python3-cryptography) is not installed";
  const fs::path script = tmp / "gcm.py";
  testing::writeText(script, kPythonScript);
  auto python = [&](const char* mode, const fs::path& src, const fs::path& dst) {
    const std::string cmd = "/usr/bin/python3 " + script.native() + " " + mode + " " + kProductKey + " " +
                            src.native() + " " + dst.native();
    return std::system(cmd.c_str());
  };

  // The configuration may write the key in upper case; the key is that of the canonical text.
  productKey = *Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  const std::string data = randomContent(3 * kCipherChunkSize + 11);
  const fs::path original = tmp / "doc.bin";
  testing::writeText(original, data);
  auto [info, err] = store.quarantine(original.native());
  ASSERT_FALSE(err) << err->message();
  ASSERT_EQ(python("open", qdir / info.Name, tmp / "opened"), 0);
  EXPECT_EQ(content(tmp / "opened"), data);

  // A file sealed over there restores here.
  const std::string name = "00112233445566778899aabbccddeeff";
  testing::writeText(tmp / "plain", "sealed by the other side");
  ASSERT_EQ(python("seal", tmp / "plain", qdir / name), 0);
  originals.entries[name] = (tmp / "back.txt").native();
  auto [back, rerr] = store.restore(name);
  ASSERT_FALSE(rerr) << rerr->message();
  EXPECT_EQ(content(tmp / "back.txt"), "sealed by the other side");
}

TEST_F(LinuxQuarantineTest, AFileOnAnotherFileSystemIsQuarantinedAndRestored) {
  const fs::path other = tmp / "other";
  if (auto why = mountTmpfs(other); !why.empty()) GTEST_SKIP() << why;
  struct stat a{}, b{};
  ASSERT_EQ(::stat(other.c_str(), &a), 0);
  ASSERT_EQ(::stat(qdir.c_str(), &b), 0);
  ASSERT_NE(a.st_dev, b.st_dev);

  const std::string data = randomContent(kCipherChunkSize + 5);
  const fs::path original = other / "invoice.pdf";
  testing::writeText(original, data);
  auto [info, err] = store.quarantine(original.native());
  ASSERT_FALSE(err) << err->message();
  EXPECT_FALSE(pathExists(original));
  EXPECT_EQ(fs::file_size(qdir / info.Name), data.size() + 28);

  auto [back, rerr] = store.restore(info.Name);
  ASSERT_FALSE(rerr) << rerr->message();
  EXPECT_EQ(content(original), data);
  EXPECT_TRUE(isEmptyDir(qdir));
}

TEST_F(LinuxQuarantineTest, AFileThatCannotBeRemovedStaysWithNoCopyOrEntry) {
  const fs::path ro = tmp / "ro";
  if (auto why = mountTmpfs(ro); !why.empty()) GTEST_SKIP() << why;
  const fs::path original = ro / "locked.doc";
  testing::writeText(original, "only copy");
  ASSERT_EQ(::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);

  auto [info, err] = store.quarantine(original.native());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "unlink " + original.native() + ": Read-only file system");
  EXPECT_EQ(info, (FileQuarantineInfo{"", false, ""}));
  EXPECT_EQ(content(original), "only copy");
  EXPECT_TRUE(isEmptyDir(qdir));
  EXPECT_TRUE(originals.entries.empty());
}

TEST_F(LinuxQuarantineTest, ASymbolicLinkIsRefusedAndNothingChanges) {
  const fs::path target = tmp / "target.txt", link = tmp / "link.txt";
  testing::writeText(target, "target");
  fs::create_symlink(target, link);
  auto [info, err] = store.quarantine(link.native());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "open " + link.native() + ": a symbolic link, not a regular file");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(content(target), "target");
  EXPECT_TRUE(isEmptyDir(qdir));
}


// A user's account for files and links made "by a user"; changing owners needs root.
constexpr uid_t kUser = 65534;

std::string needRoot() { return ::geteuid() == 0 ? std::string() : "changing owners needs root"; }

// A symbolic link at `link` to `target`, owned by `owner`.
void makeLink(const fs::path& target, const fs::path& link, uid_t owner) {
  fs::create_symlink(target, link);
  ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0) << std::strerror(errno);
}

TEST_F(LinuxQuarantineTest, ALinkAUserCouldHaveMadeIsNeverFollowed) {
  if (auto why = needRoot(); !why.empty()) GTEST_SKIP() << why;
  const fs::path protectedDir = tmp / "protected";
  fs::create_directories(protectedDir);
  testing::writeText(protectedDir / "victim", "the system's file");

  struct Case {
    const char* what;
    const char* folder;  // holds the link
    uid_t linkOwner;
    fs::perms folderPerms;
  };
  const Case cases[] = {
      {"a user's link in a root folder", "home", kUser, fs::perms(0755)},
      {"a root link in a folder others may write", "shared", 0, fs::perms(0777)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = tmp / c.folder;
    fs::create_directories(folder);
    fs::permissions(folder, c.folderPerms);
    makeLink(protectedDir, folder / "dl", c.linkOwner);

    // Quarantine through the link: refused, the file it leads to stays.
    const fs::path through = folder / "dl" / "victim";
    auto [info, err] = store.quarantine(through.native());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "open " + through.native() + ": " + (folder / "dl").native() +
                                  " is a link that the system did not make");
    EXPECT_EQ(info, FileQuarantineInfo{});
    EXPECT_EQ(content(protectedDir / "victim"), "the system's file");
    EXPECT_TRUE(isEmptyDir(qdir));

    // A file quarantined from a real folder that is then swapped for the link: the restore
    // writes nothing behind the link and the file stays in quarantine with its entry.
    fs::rename(folder / "dl", folder / "dl.link");
    fs::create_directories(folder / "dl");
    const fs::path doc = folder / "dl" / "cron-job";
    testing::writeText(doc, "* * * * * root evil");
    auto [q, qerr] = store.quarantine(doc.native());
    ASSERT_FALSE(qerr) << qerr->message();
    fs::remove(folder / "dl");
    fs::rename(folder / "dl.link", folder / "dl");
    auto [back, rerr] = store.restore(q.Name);
    ASSERT_TRUE(rerr);
    EXPECT_TRUE(rerr->message().starts_with("open " + (folder / "dl").native() + "/.quarantine-restore-"));
    EXPECT_TRUE(rerr->message().ends_with(".tmp: " + (folder / "dl").native() + " is a link that the system did not make"))
        << rerr->message();
    EXPECT_EQ(back, FileRestoreInfo{});
    EXPECT_EQ(std::distance(fs::directory_iterator(protectedDir), fs::directory_iterator()), 1);
    EXPECT_TRUE(pathExists(qdir / q.Name));
    EXPECT_TRUE(originals.entries.contains(q.Name));
    fs::remove(qdir / q.Name);
  }
}

TEST_F(LinuxQuarantineTest, ARootLinkOnAFileSystemWithoutSetUserIdProgramsIsNotFollowed) {
  if (auto why = needRoot(); !why.empty()) GTEST_SKIP() << why;
  // Owners there are whatever the image's maker wrote, as on a user's mounted disk image.
  const fs::path image = tmp / "image";
  if (auto why = mountTmpfs(image, MS_NOSUID); !why.empty()) GTEST_SKIP() << why;
  fs::create_directories(tmp / "protected");
  testing::writeText(tmp / "protected" / "victim", "the system's file");
  makeLink(tmp / "protected", image / "dl", 0);
  const fs::path through = image / "dl" / "victim";
  auto [info, err] = store.quarantine(through.native());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(),
            "open " + through.native() + ": " + (image / "dl").native() + " is a link that the system did not make");
  EXPECT_EQ(content(tmp / "protected" / "victim"), "the system's file");
}

TEST_F(LinuxQuarantineTest, DotDotInAPathIsTakenAsItsTextSays) {
  if (auto why = needRoot(); !why.empty()) GTEST_SKIP() << why;
  // a/c leads elsewhere (a link the system made): "a/c/../victim" is still a/victim, never
  // the folder above where a/c leads, which a user could change by moving folders.
  fs::create_directories(tmp / "a");
  fs::create_directories(tmp / "protected" / "inner");
  makeLink(tmp / "protected" / "inner", tmp / "a" / "c", 0);
  testing::writeText(tmp / "a" / "victim", "in a");
  testing::writeText(tmp / "protected" / "victim", "the system's file");
  auto [info, err] = store.quarantine((tmp / "a" / "c" / ".." / "victim").native());
  ASSERT_FALSE(err) << err->message();
  EXPECT_FALSE(pathExists(tmp / "a" / "victim"));
  EXPECT_EQ(content(tmp / "protected" / "victim"), "the system's file");
}

TEST_F(LinuxQuarantineTest, ALinkOnlyTheSystemCouldHaveMadeIsFollowed) {
  if (auto why = needRoot(); !why.empty()) GTEST_SKIP() << why;
  // As /bin -> usr/bin: a relative root link in a folder only root may write, then an
  // absolute one.
  fs::create_directories(tmp / "usr" / "bin");
  fs::permissions(tmp.path(), fs::perms(0755));
  makeLink("usr/bin", tmp / "bin", 0);
  makeLink(tmp / "usr", tmp / "usr" / "bin" / "up", 0);
  const fs::path viaLinks = tmp / "bin" / "up" / "bin" / "tool";
  testing::writeText(tmp / "usr" / "bin" / "tool", "tool");

  auto [info, err] = store.quarantine(viaLinks.native());
  ASSERT_FALSE(err) << err->message();
  EXPECT_FALSE(pathExists(tmp / "usr" / "bin" / "tool"));
  auto [back, rerr] = store.restore(info.Name);
  ASSERT_FALSE(rerr) << rerr->message();
  EXPECT_EQ(content(tmp / "usr" / "bin" / "tool"), "tool");
}

TEST_F(LinuxQuarantineTest, TheRestoredFileKeepsItsOwnerModeTimesAndAttributes) {
  if (auto why = needRoot(); !why.empty()) GTEST_SKIP() << why;
  const fs::path original = tmp / "report.ods";
  testing::writeText(original, "private figures");
  ASSERT_EQ(::chown(original.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chmod(original.c_str(), 02640), 0);
  const bool xattrs = ::setxattr(original.c_str(), "user.origin", "mail", 4, 0) == 0;
  const struct timespec times[2] = {{1000000000, 5}, {1000000123, 456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, original.c_str(), times, 0), 0);

  auto [info, err] = store.quarantine(original.native());
  ASSERT_FALSE(err) << err->message();
  auto [back, rerr] = store.restore(info.Name);
  ASSERT_FALSE(rerr) << rerr->message();

  struct stat st {};
  ASSERT_EQ(::stat(original.c_str(), &st), 0);
  EXPECT_EQ(content(original), "private figures");
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, kUser);
  EXPECT_EQ(st.st_mode & 07777, 02640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000123);
  EXPECT_EQ(st.st_mtim.tv_nsec, 456789);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  if (xattrs) {
    char value[16] = {};
    EXPECT_EQ(::getxattr(original.c_str(), "user.origin", value, sizeof value), 4);
    EXPECT_STREQ(value, "mail");
  }
}

// A POSIX default access list (the system.posix_acl_default value) granting one user read
// and write, as `setfacl -d -m u:<uid>:rw` writes it.
std::string defaultAclGranting(uint32_t uid) {
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  const uint32_t none = 0xffffffffu;
  const Entry entries[] = {{0x01, 6, none}, {0x02, 6, uid}, {0x04, 4, none}, {0x10, 6, none}, {0x20, 0, none}};
  std::string out(4, '\0');
  out[0] = 2;  // version 2, little-endian
  out.append(reinterpret_cast<const char*>(entries), sizeof entries);
  return out;
}

TEST_F(LinuxQuarantineTest, ARestoredFileTakesNoAccessListFromItsFolder) {
  if (auto why = needRoot(); !why.empty()) GTEST_SKIP() << why;
  const fs::path folder = tmp / "shared";
  fs::create_directories(folder);
  const fs::path original = folder / "payroll.csv";
  testing::writeText(original, "salaries");
  ASSERT_EQ(::chmod(original.c_str(), 0640), 0);
  // Set after the file was made: the file has no access list, new files there get one.
  const std::string acl = defaultAclGranting(kUser);
  if (::setxattr(folder.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "this file system takes no access lists: " << std::strerror(errno);

  auto [info, err] = store.quarantine(original.native());
  ASSERT_FALSE(err) << err->message();
  auto [back, rerr] = store.restore(info.Name);
  ASSERT_FALSE(rerr) << rerr->message();
  EXPECT_EQ(content(original), "salaries");
  EXPECT_LT(::getxattr(original.c_str(), "system.posix_acl_access", nullptr, 0), 0) << "an access list came with the folder";
  struct stat st {};
  ASSERT_EQ(::stat(original.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The file grows (a sparse truncate takes no time) or shrinks between the open and the
// read: exactly the size seen at the open is read, and then the quarantine fails, the
// original stays as it now is and no copy remains.
TEST_F(LinuxQuarantineTest, AFileThatGrowsOrShrinksWhileQuarantinedStaysAndLeavesNoCopy) {
  const fs::path docs = tmp / "docs";
  fs::create_directories(docs);
  const std::string data = randomContent(272);
  for (const off_t to : {off_t{273}, off_t{100} << 30, off_t{271}, off_t{0}}) {
    SCOPED_TRACE(to);
    const fs::path file = docs / "flagged.exe";
    testing::writeText(file, data);
    QuarantineStoreOptions options;
    options.beforeRead = [&] { ASSERT_EQ(::truncate(file.c_str(), to), 0) << std::strerror(errno); };
    FileQuarantineStore resizing{qdir, [this] { return productKey; }, originals, [] { return Status{}; }, options};
    auto [info, err] = resizing.quarantine(file.native());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "file changed while it was quarantined: " + file.native());
    EXPECT_FALSE(info.IsEncrypted);
    EXPECT_TRUE(info.Name.empty());
    EXPECT_EQ(fs::file_size(file), static_cast<uintmax_t>(to));
    EXPECT_TRUE(isEmptyDir(qdir));
    EXPECT_TRUE(originals.entries.empty());
    fs::remove(file);
  }
}

// A link made after the file was hashed changes its change time: the scan's quarantine
// then fails as for any other change, and both names keep the content.
TEST_F(LinuxQuarantineTest, ALinkMadeAfterTheScanFailsTheScansQuarantine) {
  const fs::path docs = tmp / "docs";
  fs::create_directories(docs);
  const fs::path file = docs / "flagged.exe";
  testing::writeText(file, "hashed content");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  ScannedFile seen;
  seen.identity = FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                               static_cast<uint64_t>(st.st_size),
                               static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                               static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
  seen.flagged.size = 32;  // not reached
  // The change time has the kernel's coarse clock: a tick must pass for the link to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(::link(file.c_str(), (docs / "kept.exe").c_str()), 0) << std::strerror(errno);
  auto [info, err] = store.quarantine(file.native(), seen);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "file changed since it was scanned: " + file.native());
  EXPECT_EQ(content(file), "hashed content");
  EXPECT_EQ(content(docs / "kept.exe"), "hashed content");
  EXPECT_TRUE(isEmptyDir(qdir));
}

}  // namespace
}  // namespace corvel::quarantine
