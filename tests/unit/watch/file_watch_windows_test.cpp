#include "watch/file_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/fs/file.h"
#include "base/win/windows_include.h"
#include "scan/scan_test_util.h"
#include "support/test_util.h"

namespace corvel::watch {
namespace {

using corvel::testing::TempDir;
using scan::testing::md5Hex;
using scan::testing::ScriptedServer;
using scan::testing::writeBytes;

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// A flagged file written into a watched folder is judged once it settles and quarantined by
// the path it was written at; one the agent wrote itself is never looked up. (Under Wine,
// through directory notifications; on NTFS, through the change journal.)
TEST(FileWatchWindows, AFlaggedFileWrittenIntoTheRootIsQuarantined) {
  std::string whyNot;
  auto server = ScriptedServer::start(whyNot);
  if (!server) GTEST_SKIP() << whyNot;
  server->script("/v1/hashes/hits", 200,
                 R"({"malware":[{"hash":")" + md5Hex("dropped malware content, not a program") +
                     R"(","description":"dropped"}],"custom":[]})");
  server->script("/endpoint/e/filescan/report", 200, "");
  TempDir dir;
  const std::string root = pathToUtf8(dir.path());
  WatchSettings settings;
  settings.mimetypes = {"*"};
  settings.scan.hashBatchSize = 1;
  scan::ScanServices services;
  services.lookup = {server->address(), {{"Content-Type", "application/json"}}};
  services.report = {server->address("/endpoint/e"), {{"Content-Type", "application/json"}}};
  std::mutex mu;
  std::vector<std::string> quarantined;
  WatchHooks hooks;
  hooks.quarantineFile = [&](const std::string& path,
                             const quarantine::ScannedFile&) -> WithError<quarantine::FileQuarantineInfo> {
    std::lock_guard lock(mu);
    quarantined.push_back(path);
    return {quarantine::FileQuarantineInfo{"name", true, "/q"}, std::nullopt};
  };
  const std::string own = root + "\\own.bin";
  hooks.ownWrite = [&](const std::string& path, const FileIdentity&) { return path == own; };
  auto watch = FileWatch::start({root}, settings, services, hooks);
  ASSERT_EQ(watch->watchedRoots(), std::vector<std::string>{root});
  // Wine keeps no change journal: there the root is watched by directory notifications.
  if (underWine()) {
    EXPECT_EQ(watch->journalRoots(), std::vector<std::string>{});
  }

  std::filesystem::create_directory(dir.path() / "Downloads");
  writeBytes(dir.path() / "own.bin", "the agent's own write, never looked up");
  writeBytes(dir.path() / "Downloads" / "dropped.exe", "dropped malware content, not a program");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (!quarantined.empty() || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(quarantined, std::vector<std::string>{root + "\\Downloads\\dropped.exe"})
      << server->requestsTo("/v1/hashes/hits").size() << " look-ups";
  for (const auto& r : server->requestsTo("/v1/hashes/hits"))
    EXPECT_EQ(r.body.find(md5Hex("the agent's own write, never looked up")), std::string::npos);
}


// Roots without a change journal are all watched by one reader: a flagged file written into
// either is quarantined, and one written beside them (outside every root) is never looked up.
TEST(FileWatchWindows, EveryRootWatchedByNotificationsIsSeenAndNothingBesideThem) {
  if (!underWine()) GTEST_SKIP() << "on NTFS these roots are followed through the change journal";
  std::string whyNot;
  auto server = ScriptedServer::start(whyNot);
  if (!server) GTEST_SKIP() << whyNot;
  const std::string flagged = "flagged content written into a watched root";
  server->script("/v1/hashes/hits", 200,
                 R"({"malware":[{"hash":")" + md5Hex(flagged) + R"(","description":"dropped"}],"custom":[]})");
  server->script("/endpoint/e/filescan/report", 200, "");
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "one");
  std::filesystem::create_directory(dir.path() / "two");
  std::filesystem::create_directory(dir.path() / "beside");
  const std::string one = pathToUtf8(dir.path() / "one"), two = pathToUtf8(dir.path() / "two");
  WatchSettings settings;
  settings.mimetypes = {"*"};
  settings.scan.hashBatchSize = 1;
  scan::ScanServices services;
  services.lookup = {server->address(), {{"Content-Type", "application/json"}}};
  services.report = {server->address("/endpoint/e"), {{"Content-Type", "application/json"}}};
  std::mutex mu;
  std::vector<std::string> quarantined;
  WatchHooks hooks;
  hooks.quarantineFile = [&](const std::string& path,
                             const quarantine::ScannedFile&) -> WithError<quarantine::FileQuarantineInfo> {
    std::lock_guard lock(mu);
    quarantined.push_back(path);
    return {quarantine::FileQuarantineInfo{"name", true, "/q"}, std::nullopt};
  };
  auto watch = FileWatch::start({one, two}, settings, services, hooks);
  ASSERT_EQ(watch->watchedRoots(), (std::vector<std::string>{one, two}));

  writeBytes(dir.path() / "beside" / "outside.exe", "written beside the roots, never looked up");
  writeBytes(dir.path() / "two" / "b.exe", flagged);
  writeBytes(dir.path() / "one" / "a.exe", flagged);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (quarantined.size() >= 2 || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::lock_guard lock(mu);
  std::sort(quarantined.begin(), quarantined.end());
  EXPECT_EQ(quarantined, (std::vector<std::string>{one + "\\a.exe", two + "\\b.exe"}));
  for (const auto& r : server->requestsTo("/v1/hashes/hits"))
    EXPECT_EQ(r.body.find(md5Hex("written beside the roots, never looked up")), std::string::npos);
}

}  // namespace
}  // namespace corvel::watch
