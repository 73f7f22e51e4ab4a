// The quarantine store on Linux: quarantined files open with an independent AES-GCM
// implementation (and its files restore here), files on another file system, and files that
// cannot be removed.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/file.h"
#include "app/cache.h"
#include "quarantine/file_quarantine.h"
#include "test_util.h"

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
    app::withCache([](app::Cache& c) { c.FileQuarantine.OriginalPath.clear(); });
  }
  void TearDown() override {
    for (const auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    app::withCache([](app::Cache& c) { c.FileQuarantine.OriginalPath.clear(); });
  }

  // Mounts a fresh tmpfs at `dir`; an empty text, or why it cannot be done here.
  std::string mountTmpfs(const fs::path& dir) {
    fs::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16m") != 0)
      return std::string("mount tmpfs: ") + std::strerror(errno) + " (needs root)";
    mounts_.push_back(dir);
    return {};
  }

  testing::TempDir tmp;
  const fs::path qdir = tmp / "Quarantine";
  Uuid productKey = *Uuid::parse(kProductKey);
  app::CacheOriginalPaths originals;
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
  app::withCache([&](app::Cache& c) { c.FileQuarantine.OriginalPath[name] = (tmp / "back.txt").native(); });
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
  EXPECT_TRUE(app::withCache([](app::Cache& c) { return c.FileQuarantine.OriginalPath.empty(); }));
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

}  // namespace
}  // namespace corvel::quarantine
