#include "watch/file_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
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

// A watch's settings and services against a scripted hash service that flags `flagged`,
// and the paths its hits were quarantined at.
struct Watched {
  std::optional<ScriptedServer> server;
  WatchSettings settings;
  scan::ScanServices services;
  WatchHooks hooks;
  std::mutex mu;
  std::vector<std::string> quarantined;

  // False (and why) when no scripted server can run here.
  bool start(const std::string& flagged, std::string& whyNot) {
    server = ScriptedServer::start(whyNot);
    if (!server) return false;
    server->script("/v1/hashes/hits", 200,
                   R"({"malware":[{"hash":")" + md5Hex(flagged) + R"(","description":"dropped"}],"custom":[]})");
    server->script("/endpoint/e/filescan/report", 200, "");
    settings.mimetypes = {"*"};
    settings.scan.hashBatchSize = 1;
    services.lookup = {server->address(), {{"Content-Type", "application/json"}}};
    services.report = {server->address("/endpoint/e"), {{"Content-Type", "application/json"}}};
    hooks.quarantineFile = [this](const std::string& path,
                                  const quarantine::ScannedFile&) -> WithError<quarantine::FileQuarantineInfo> {
      std::lock_guard lock(mu);
      quarantined.push_back(path);
      return {quarantine::FileQuarantineInfo{"name", true, "/q"}, std::nullopt};
    };
    return true;
  }

  // The paths quarantined once `count` are, or after 15 s, sorted.
  std::vector<std::string> waitForQuarantines(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (quarantined.size() >= count || std::chrono::steady_clock::now() > deadline) {
          std::vector<std::string> out = quarantined;
          std::sort(out.begin(), out.end());
          return out;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Whether a look-up asked for the content `text`.
  bool lookedUp(const std::string& text) const {
    for (const auto& r : server->requestsTo("/v1/hashes/hits"))
      if (r.body.find(md5Hex(text)) != std::string::npos) return true;
    return false;
  }
};

// A flagged file written into a watched folder is judged once it settles and quarantined by
// the path it was written at; one the agent wrote itself is never looked up. (Under Wine,
// through directory notifications; on NTFS, through the change journal.)
TEST(FileWatchWindows, AFlaggedFileWrittenIntoTheRootIsQuarantined) {
  Watched w;
  std::string whyNot;
  if (!w.start("dropped malware content, not a program", whyNot)) GTEST_SKIP() << whyNot;
  TempDir dir;
  const std::string root = pathToUtf8(dir.path());
  const std::string own = root + "\\own.bin";
  w.hooks.ownWrite = [&](const std::string& path, const FileIdentity&) { return path == own; };
  auto watch = FileWatch::start({root}, w.settings, w.services, w.hooks);
  ASSERT_EQ(watch->watchedRoots(), std::vector<std::string>{root});
  // Wine keeps no change journal: there the root is watched by directory notifications.
  if (underWine()) {
    EXPECT_EQ(watch->journalRoots(), std::vector<std::string>{});
  }

  std::filesystem::create_directory(dir.path() / "Downloads");
  writeBytes(dir.path() / "own.bin", "the agent's own write, never looked up");
  writeBytes(dir.path() / "Downloads" / "dropped.exe", "dropped malware content, not a program");
  EXPECT_EQ(w.waitForQuarantines(1), std::vector<std::string>{root + "\\Downloads\\dropped.exe"})
      << w.server->requestsTo("/v1/hashes/hits").size() << " look-ups";
  EXPECT_FALSE(w.lookedUp("the agent's own write, never looked up"));
}

// Roots without a change journal are all watched by one reader: a flagged file written into
// either is quarantined, and one written beside them (outside every root) is never looked up.
TEST(FileWatchWindows, EveryRootWatchedByNotificationsIsSeenAndNothingBesideThem) {
  if (!underWine()) GTEST_SKIP() << "on NTFS these roots are followed through the change journal";
  const std::string flagged = "flagged content written into a watched root";
  Watched w;
  std::string whyNot;
  if (!w.start(flagged, whyNot)) GTEST_SKIP() << whyNot;
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "one");
  std::filesystem::create_directory(dir.path() / "two");
  std::filesystem::create_directory(dir.path() / "beside");
  const std::string one = pathToUtf8(dir.path() / "one"), two = pathToUtf8(dir.path() / "two");
  auto watch = FileWatch::start({one, two}, w.settings, w.services, w.hooks);
  ASSERT_EQ(watch->watchedRoots(), (std::vector<std::string>{one, two}));

  writeBytes(dir.path() / "beside" / "outside.exe", "written beside the roots, never looked up");
  writeBytes(dir.path() / "two" / "b.exe", flagged);
  writeBytes(dir.path() / "one" / "a.exe", flagged);
  EXPECT_EQ(w.waitForQuarantines(2), (std::vector<std::string>{one + "\\a.exe", two + "\\b.exe"}));
  EXPECT_FALSE(w.lookedUp("written beside the roots, never looked up"));
}

}  // namespace
}  // namespace corvel::watch
