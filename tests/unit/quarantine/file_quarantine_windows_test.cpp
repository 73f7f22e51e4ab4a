// The quarantine store on Windows: share modes, the read-only attribute, paths longer than
// MAX_PATH and files on another drive.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/file.h"
#include "base/win_util.h"
#include "app/cache.h"
#include "quarantine/file_quarantine.h"
#include "test_util.h"

namespace corvel::quarantine {
namespace {

namespace fs = std::filesystem;

std::string content(const fs::path& p) {
  auto r = readFile(p);
  return r ? *r : "<unreadable: " + r.error().message() + ">";
}

class WindowsQuarantineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(qdir);
    app::withCache([](app::Cache& c) { c.FileQuarantine.OriginalPath.clear(); });
  }
  void TearDown() override {
    app::withCache([](app::Cache& c) { c.FileQuarantine.OriginalPath.clear(); });
  }
  bool quarantineEmpty() { return fs::is_empty(qdir); }
  size_t entries() { return app::withCache([](app::Cache& c) { return c.FileQuarantine.OriginalPath.size(); }); }

  testing::TempDir tmp;
  const fs::path qdir = tmp / "Quarantine";
  app::CacheOriginalPaths originals;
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

}  // namespace
}  // namespace corvel::quarantine
