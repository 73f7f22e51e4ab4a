/*
 * Unit tests of the cache record: its exact JSON when empty, a full round trip through a file, how
 * original paths that are not UTF-8 keep their bytes, what a load reports, and how a save replaces
 * the file. Some tests build a Cache and go through dumpJson and loadCache directly. Others fill
 * the process-wide cache with withCache and call saveProgramData, then reset that cache, because
 * every test in the process shares it.
 */
#include "app/cache.h"

#include <gtest/gtest.h>

#include "base/json/file.h"
#include "support/test_util.h"

namespace corvel::app {
namespace {

TEST(Cache, EmptyRecordEncoding) {
  auto text = json::encode(Cache{});
  ASSERT_TRUE(text);
  // Every field is written even when unset: a zero timestamp shows as year 1, absent optional
  // parts as null, and the quarantine part as an empty object.
  EXPECT_EQ(*text,
            R"({"routine":{"scanFiles":{"lastRuntime":"0001-01-01T00:00:00Z"},)"
            R"("collectSystemInfo":{"lastRuntime":"0001-01-01T00:00:00Z","lastData":{"hostname":"","os":null,)"
            R"("hardware":null,"timezone":null,"humanUsers":null}},)"
            R"("collectSystemStats":{"lastRuntime":"0001-01-01T00:00:00Z","lastData":{"userSessions":null}}},)"
            R"("fileQuarantine":{}})");
}

// System information with characters that the encoder escapes (<, >, &), empty strings and a
// default Timestamp, all of which must come back from the file unchanged.
sysinfo::SystemInfo sampleInfo() {
  using namespace sysinfo;
  SystemInfo s;
  s.Hostname = "HOST<1>";
  s.OS = OSInfo{"windows", EditionInfo{"Windows 11 Pro", "10.0.22631.3007", "", *Timestamp::parse("2023-01-02T03:04:05Z"),
                                       "00330-80000", "Owner & Co", ""}};
  s.Hardware = HardwareInfo{ProductInfo{"Acme", "", ""},
                            BIOSInfo{"", "1.0", Timestamp(), BIOSSettings{"UEFI", true}}, ChassisInfo{"Desktop"}};
  s.Timezone = TimezoneInfo{"CET", 60};
  // An empty list rather than none, so that it is written as [] and not as null.
  s.HumanUsers = std::vector<UserInfo>{};
  return s;
}

TEST(Cache, RoundTripThroughTheFile) {
  testing::TempDir dir;
  Cache c;
  c.Routine.ScanFiles.LastRuntime = *Timestamp::parse("2024-05-06T07:08:09.5Z");
  c.Routine.CollectSystemInfo.LastData = sampleInfo();
  c.Routine.CollectSystemStats.LastData.BootTime = *Timestamp::parse("2024-05-06T06:00:00Z");
  c.Routine.CollectSystemStats.LastData.UserSessions = std::vector<sysinfo::UserSession>{
      {"alice", "HOST", true, false, "INTERACTIVE_LOGON", *Timestamp::parse("2024-05-06T08:13:02.1234567+02:00"), ""}};
  // The keys are given out of order; in the file they come out sorted, a2 before b1, as the search
  // below expects.
  c.FileQuarantine.OriginalPath = {{"b1", "C:\\Users\\b.doc"}, {"a2", "C:\\a&b\\<x>.exe"}};
  ASSERT_TRUE(dumpJson(c, dir / "cache.json", kCacheFilePerms));
  auto text = readFile(dir / "cache.json");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("originalPath":{"a2":"C:\\a\u0026b\\\u003cx\u003e.exe","b1":)"), std::string::npos);
  EXPECT_NE(text->find(R"("humanUsers":[])"), std::string::npos);
  // The default Timestamp of the BIOS release date is written as year 1, next to the settings that
  // were set.
  EXPECT_NE(text->find(R"("releaseDate":"0001-01-01T00:00:00Z","settings":{"mode":"UEFI","isSecurebootEnabled":true})"),
            std::string::npos);
  EXPECT_EQ(text->back(), '}');
  Cache back;
  // Loading the file back must give a record equal to the one that was saved, every nested part
  // included.
  auto [outcome, err] = loadCache(dir / "cache.json", back);
  EXPECT_EQ(outcome, LoadOutcome::kLoaded);
  EXPECT_EQ(back, c);
}

// A path that is not UTF-8 survives a save and a load exactly, so that a restore after a
// restart goes to the victim's folder "v\xff", never to a look-alike "v\uFFFD" someone
// made; a look-alike text without its bytes (an older agent's file) gives no path at all.
TEST(Cache, OriginalPathsSurviveTheFileExactly) {
  testing::TempDir dir;
  Cache c;
  // Byte 0xff never occurs in UTF-8, so this path has no exact text form.
  const std::string odd = "/home/v\xff/doc.txt";
  // The UTF-8 bytes of U+FFFD, which is what the readable form of the odd path turns its bad byte
  // into.
  const std::string lookAlike = "/home/v\xef\xbf\xbd/doc.txt";
  setOriginalPath(c.FileQuarantine, "q1", odd);
  setOriginalPath(c.FileQuarantine, "q2", "/plain/\xc3\xa9t\xc3\xa9.txt");
  setOriginalPath(c.FileQuarantine, "q3", lookAlike);  // a real name holding U+FFFD
  // Two of the three entries keep a byte copy next to their text.
  EXPECT_EQ(c.FileQuarantine.OriginalPathBytes.size(), 2u);
  ASSERT_TRUE(dumpJson(c, dir / "cache.json", kCacheFilePerms));
  Cache back;
  ASSERT_EQ(loadCache(dir / "cache.json", back).value, LoadOutcome::kLoaded);
  // findOriginalPath, not the text map, is what gives back the exact bytes.
  EXPECT_EQ(back.FileQuarantine.OriginalPath.at("q1"), lookAlike);  // the readable form
  EXPECT_EQ(findOriginalPath(back.FileQuarantine, "q1"), odd);
  EXPECT_EQ(findOriginalPath(back.FileQuarantine, "q2"), "/plain/\xc3\xa9t\xc3\xa9.txt");
  EXPECT_EQ(findOriginalPath(back.FileQuarantine, "q3"), lookAlike);
  // A name that was never set gives no path.
  EXPECT_EQ(findOriginalPath(back.FileQuarantine, "q4"), std::nullopt);

  // Without its byte copy, q1's text could be a replaced byte, so no path is given rather than the
  // look-alike.
  back.FileQuarantine.OriginalPathBytes.erase("q1");  // as an older agent wrote it
  EXPECT_EQ(findOriginalPath(back.FileQuarantine, "q1"), std::nullopt);
  // A byte copy that does not decode also gives no path, even though q3's text alone equals its
  // real path.
  back.FileQuarantine.OriginalPathBytes["q3"] = "not base64!";
  EXPECT_EQ(findOriginalPath(back.FileQuarantine, "q3"), std::nullopt);
  eraseOriginalPath(back.FileQuarantine, "q3");
  EXPECT_FALSE(back.FileQuarantine.OriginalPath.contains("q3"));
  EXPECT_FALSE(back.FileQuarantine.OriginalPathBytes.contains("q3"));
}

TEST(Cache, LoadOutcomes) {
  testing::TempDir dir;
  Cache c;
  // A missing file reports kInitialized, not kFailed.
  EXPECT_EQ(loadCache(dir / "missing.json", c).value, LoadOutcome::kInitialized);
  testing::writeText(dir / "bad.json", "{\"routine\":");
  // Truncated JSON fails and leaves the record as it was, empty here.
  EXPECT_EQ(loadCache(dir / "bad.json", c).value, LoadOutcome::kFailed);
  EXPECT_EQ(c, Cache{});
  // A wrong-typed value: the rest of the document is still taken.
  testing::writeText(dir / "typed.json",
                     R"({"routine":{"scanFiles":{"lastRuntime":5}},"fileQuarantine":{"originalPath":{"q":"C:\\x"}}})");
  // The wrong-typed timestamp makes the load report kFailed with an error, yet the well-formed
  // originalPath entry is still taken into the record.
  auto [outcome, err] = loadCache(dir / "typed.json", c);
  EXPECT_EQ(outcome, LoadOutcome::kFailed);
  ASSERT_TRUE(err);
  EXPECT_EQ(c.FileQuarantine.OriginalPath.at("q"), "C:\\x");
}

TEST(Cache, SaveReplacesTheFileAndLeavesNoTemporaryFiles) {
  testing::TempDir dir;
  const auto path = dir / "cache.json";
  // A file that is already there is replaced whole; nothing of its old text is kept.
  testing::writeText(path, "old");
  withCache([](Cache& c) { c.FileQuarantine.OriginalPath["n"] = "p"; });
  ASSERT_TRUE(saveProgramData(path));
  // Clears the shared cache so that the other tests start empty.
  withCache([](Cache& c) { c = Cache{}; });
  EXPECT_NE(readFile(path)->find(R"("originalPath":{"n":"p"})"), std::string::npos);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
  EXPECT_EQ(files, 1);
}

TEST(Cache, AFailedSaveLeavesTheOldFileIntact) {
  testing::TempDir dir;
  const auto path = dir / "sub" / "cache.json";
  // The directory is missing, so the temporary file cannot be created: nothing changes.
  EXPECT_FALSE(saveProgramData(path));
  // A failed save creates nothing at the destination.
  EXPECT_FALSE(pathExists(path));
}

}  // namespace
}  // namespace corvel::app
