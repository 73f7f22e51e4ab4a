/*
 * Runs scanFiles end to end against a ScriptedServer: the fixture writes files into a temporary
 * directory that CORVEL_SCAN_ROOTS makes the only scan root, scripts the hash look-up and report
 * endpoints, and replaces quarantine and last-run recording with hooks that log their calls. Each
 * test then checks the look-up bodies, the posted report, the captured log lines, the hook calls
 * and the process priority left behind. The first tests cover roundFloat and durationMinutes, the
 * rounding used for the durations in logs and reports.
 */
#include "scan/file_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <string>
#include <vector>
#include <thread>

#include "base/fs/directory.h"
#include "base/fs/file.h"
#include "base/process/priority.h"
#include "scan/scan_test_util.h"
#include "support/test_util.h"

namespace corvel::scan {
namespace {

using corvel::testing::ScopedEnv;
using corvel::testing::TempDir;
using testing::LogCapture;
using testing::LogRecord;
using testing::md5Hex;
using testing::ScriptedServer;
using testing::writeBytes;

// Each case is value, digits, expected. 0.05 and -0.05 go away from zero at one digit; 1.005 at
// two digits gives 1.0 because the double nearest 1.005 lies just below it.
TEST(RoundFloat, HalvesGoAwayFromZero) {
  const std::tuple<double, int, double> cases[] = {
      {0.04, 1, 0.0}, {0.05, 1, 0.1}, {12.34, 1, 12.3}, {12.35, 1, 12.4}, {-0.05, 1, -0.1},
      {2.5, 0, 3.0},  {-2.5, 0, -3.0}, {1.005, 2, 1.0}, {0, 1, 0},        {1234.5678, 2, 1234.57},
  };
  for (const auto& [f, n, want] : cases) EXPECT_DOUBLE_EQ(roundFloat(f, n), want) << f << " " << n;
}

// durationMinutes divides by one minute: 3 s is 0.05 minutes, which rounds up to 0.1, while 2.4 s
// is 0.04, which rounds down to 0.
TEST(RoundFloat, DurationsInMinutes) {
  using namespace std::chrono;
  EXPECT_DOUBLE_EQ(durationMinutes(minutes(12) + seconds(30)), 12.5);
  EXPECT_DOUBLE_EQ(durationMinutes(seconds(3)), 0.05);
  EXPECT_DOUBLE_EQ(roundFloat(durationMinutes(milliseconds(2400)), 1), 0.0);  // 0.04 minutes
  EXPECT_DOUBLE_EQ(roundFloat(durationMinutes(seconds(3)), 1), 0.1);
  EXPECT_DOUBLE_EQ(durationMinutes(nanoseconds(0)), 0.0);
}

// The endpoint id sits in both the services' base path and the report path the tests read.
constexpr const char* kEndpointID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string kReportPath = std::string("/endpoint/") + kEndpointID + "/filescan/report";

// Each test gets a fresh server, services pointed at it under the endpoint path, and hooks that
// record quarantine paths and last-run times instead of acting on them.
class FileScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    server_ = ScriptedServer::start(whyNot);
    // A skip in SetUp leaves the body unrun but still calls TearDown, which therefore restores the
    // priority only when a server was started and the priority was read.
    if (!server_) GTEST_SKIP() << whyNot;
    services_ = cleanHostServices(*server_, std::string("/endpoint/") + kEndpointID);
    auto before = getProcessPriorityClass();
    ASSERT_TRUE(before.has_value());
    priorityBefore_ = *before;
    // Quarantine always succeeds here and only records the path, so tests can compare which paths
    // were taken.
    hooks_.quarantineFile = [this](const std::string& path,
                                   const quarantine::ScannedFile&) -> WithError<quarantine::FileQuarantineInfo> {
      quarantined_.push_back(path);
      return {quarantine::FileQuarantineInfo{"name", true, "/q"}, std::nullopt};
    };
    hooks_.recordLastRun = [this](const Timestamp& t) { lastRuns_.push_back(t); };
  }
  void TearDown() override {
    // The scan changes the priority of the test process itself, so it is put back for the tests
    // that follow.
    if (server_) (void)setProcessPriorityClass(priorityBefore_);
  }

  void put(const std::string& name, const std::string& content) { writeBytes(dir_ / name, content); }

  // Progress lines are left out because how many appear depends on timing.
  static std::vector<std::string> infoMessages(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
      if (r.level == log::Level::kInfo && r.msg != "File scan progress") out.push_back(r.msg);
    return out;
  }
  // Expects exactly one record with the message; when there is none, a default record is returned
  // so the attribute checks fail instead of crashing.
  static LogRecord only(const LogCapture& logs, std::string_view msg) {
    auto lines = logs.withMessage(msg);
    EXPECT_EQ(lines.size(), 1u) << msg;
    return lines.empty() ? LogRecord{} : lines[0];
  }
  // Expects a single POST to the report path and returns its "data" member written out again with
  // json::Writer, so expected reports compare as exact strings.
  std::string reportData() const {
    const auto posts = server_->requestsTo(kReportPath);
    EXPECT_EQ(posts.size(), 1u);
    if (posts.empty()) return "";
    EXPECT_EQ(posts[0].method, "POST");
    auto v = json::parse(posts[0].body);
    EXPECT_TRUE(v.has_value());
    const json::Value* data = v ? v->find("data") : nullptr;
    if (data == nullptr) return "";
    json::Writer w;
    w.value(*data);
    return w.take();
  }

  TempDir dir_;
  // Members are built in declaration order, so dir_ exists before its path is put into the
  // environment; the variable holds only for the fixture's lifetime.
  ScopedEnv roots_{"CORVEL_SCAN_ROOTS", pathToUtf8(dir_.path())};
  std::optional<ScriptedServer> server_;
  uint32_t priorityBefore_ = 0;
  ScanSettings settings_;  // the built-in defaults
  ScanServices services_;
  FileScanHooks hooks_;
  std::vector<std::string> quarantined_;
  std::vector<Timestamp> lastRuns_;
};

// The only file is not a PNG, so nothing is profiled; the scan still sends one look-up with an
// empty array and posts a report whose hit lists are null.
TEST_F(FileScanTest, AScanThatProfilesNothingPostsAnEmptyReport) {
  LogCapture logs;
  put("notes.txt", "a text file, which is no PNG");
  // Starting from the normal class makes the restored value in the log a known one.
  ASSERT_TRUE(setProcessPriorityClass(kNormalPriorityClass).has_value());
  const auto started = Timestamp::now();
  auto s = scanFiles({"image/png"}, settings_, services_, hooks_);
  ASSERT_TRUE(s.has_value()) << s.error().message();

  const auto lookups = server_->requestsTo("/v1/hashes/hits");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].body, "[]");
  EXPECT_EQ(reportData(),
            R"({"scan":{"total":0,"mimetypes":["image/png"],"durationMins":0},)"
            R"("hits":{"total":0,"malware":{"total":0,"hits":null},"custom":{"total":0,"hits":null}}})");

  // The full, ordered set of info messages of a scan that finds nothing.
  EXPECT_EQ(infoMessages(logs),
            (std::vector<std::string>{"Starting file scan", "Scan roots from environment", "Set process priority to 64",
                                      "Hash collection summary", "File scan summary", "Posted filescan report",
                                      "File scan complete", "Restored process priority to 32"}));
  const auto collected = only(logs, "Hash collection summary");
  EXPECT_EQ(collected.keys(), (std::vector<std::string>{"totalCollected", "durationMins"}));
  EXPECT_EQ(collected.attr("totalCollected"), "0");
  EXPECT_EQ(collected.attr("durationMins"), "0");
  const auto summary = only(logs, "File scan summary");
  EXPECT_EQ(summary.keys(), (std::vector<std::string>{"totalScanned", "durationMins", "totalHits", "totalMalwareHits",
                                                      "totalCustomHits"}));
  EXPECT_EQ(only(logs, "Posted filescan report").attr("path"), "/filescan/report");
  EXPECT_TRUE(only(logs, "Starting file scan").attrs.empty());

  // The last run is recorded once, with zero UTC offset and not before the scan began.
  ASSERT_EQ(lastRuns_.size(), 1u);
  EXPECT_EQ(lastRuns_[0].offsetSeconds(), 0);
  EXPECT_FALSE(lastRuns_[0].before(started));
  auto now = getProcessPriorityClass();
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(*now, kNormalPriorityClass);
}

// 40 files of distinct content with the default batch size: a batch of 99 hashes during
// the walk and a final one of 21. A copy of one of them adds nothing to either, and when
// that content is malware both paths are quarantined.
TEST_F(FileScanTest, BatchesOfTheConfiguredSizeAndEveryPathOfAHit) {
  LogCapture logs;
  for (int i = 0; i < 40; ++i) put("file" + std::to_string(100 + i), "the content of file number " + std::to_string(i));
  put("zz-copy", "the content of file number 7");
  server_->script("/v1/hashes/hits", 200,
                  R"({"malware":[{"hash":")" + md5Hex("the content of file number 7") + R"(","description":"bad"}]})");
  auto s = scanFiles({"*"}, settings_, services_, hooks_);
  ASSERT_TRUE(s.has_value()) << s.error().message();

  // Look-ups may arrive in either order, so only the sorted sizes are compared.
  std::vector<size_t> sizes;
  for (const auto& r : server_->requestsTo("/v1/hashes/hits")) {
    auto v = json::parse(r.body);
    ASSERT_TRUE(v.has_value());
    sizes.push_back(v->items().size());
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{21, 99}));
  // 120 is 40 distinct contents × 3 hashes; the copy's hashes are already collected and the copy
  // is not counted in totalScanned.
  EXPECT_EQ(only(logs, "Hash collection summary").attr("totalCollected"), "120");
  const auto summary = only(logs, "File scan summary");
  EXPECT_EQ(summary.attr("totalScanned"), "40");
  // The one malware MD5 matches file107, which holds content 7, and its copy, so both count as
  // hits and both are quarantined.
  EXPECT_EQ(summary.attr("totalHits"), "2");
  EXPECT_EQ(summary.attr("totalMalwareHits"), "2");
  EXPECT_EQ(summary.attr("totalCustomHits"), "0");
  std::sort(quarantined_.begin(), quarantined_.end());
  EXPECT_EQ(quarantined_, (std::vector<std::string>{pathToUtf8(dir_ / "file107"), pathToUtf8(dir_ / "zz-copy")}));
}

// An OriginalPathMap held in a std::map, so the test can count the entries the store leaves.
class OriginalsInMemory final : public quarantine::OriginalPathMap {
 public:
  void set(const std::string& name, const std::string& path) override { entries[name] = path; }
  void erase(const std::string& name) override { entries.erase(name); }
  std::optional<std::string> find(const std::string& name) override {
    auto it = entries.find(name);
    return it == entries.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::map<std::string, std::string> entries;
};

// What the walk saw of a file is what the quarantine store checks: the hashed file is
// taken, and one a user swapped for a decoy after it was hashed is not, which its hit says.
TEST_F(FileScanTest, AHitQuarantinesTheFileThatWasHashedAndNotADecoyPutInItsPlace) {
  LogCapture logs;
  TempDir qtmp;
  OriginalsInMemory originals;
  // The store works in its own temporary directory, names every file with one fixed Uuid and
  // records original paths in the map above.
  quarantine::FileQuarantineStore store(
      qtmp.path(), [] { return *Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff"); }, originals,
      [] { return Status{}; });
  put("kept.exe", "first malware content");
  put("swapped.exe", "second malware content");
  const std::string swapped = pathToUtf8(dir_ / "swapped.exe");
  // For swapped.exe the hook moves the hashed file away and writes a decoy at its path before
  // calling the store, which gets what the walk saw of the original.
  hooks_.quarantineFile = [&](const std::string& path, const quarantine::ScannedFile& seen) {
    if (path == swapped) {
      std::filesystem::rename(dir_ / "swapped.exe", qtmp / "moved-away.bin");
      put("swapped.exe", "a decoy");
    }
    return store.quarantine(path, seen);
  };
  server_->script("/v1/hashes/hits", 200,
                  R"({"malware":[{"hash":")" + md5Hex("first malware content") + R"(","description":"bad"},)" +
                      R"({"hash":")" + md5Hex("second malware content") + R"(","description":"bad"}]})");
  auto s = scanFiles({"*"}, settings_, services_, hooks_);
  ASSERT_TRUE(s.has_value()) << s.error().message();

  auto report = json::parse(reportData());
  ASSERT_TRUE(report.has_value());
  const json::Value* hits = report->find("hits")->find("malware")->find("hits");
  ASSERT_NE(hits, nullptr);
  ASSERT_EQ(hits->items().size(), 2u);
  // Keyed by path so the check does not rely on the order of the hits.
  std::map<std::string, std::pair<std::string, std::string>> outcome;  // path -> status, error
  for (const auto& h : hits->items()) {
    const json::Value* r = h.find("response");
    const json::Value* e = r->find("error");
    outcome[h.find("path")->text()] = {r->find("status")->text(), e ? e->text() : ""};
  }
  EXPECT_EQ(outcome[pathToUtf8(dir_ / "kept.exe")], (std::pair<std::string, std::string>{"SUCCESS", ""}));
  EXPECT_EQ(outcome[swapped],
            (std::pair<std::string, std::string>{"FAILURE", "file changed since it was scanned: " + swapped}));
  const auto warned = logs.withMessage("Error when placing file in quarantine");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].attr("err"), "file changed since it was scanned: " + swapped);
  EXPECT_EQ(warned[0].attr("path"), swapped);

  // The decoy is left untouched, the moved original keeps its content, kept.exe is gone, and only
  // its original path stays recorded.
  EXPECT_EQ(*readFile(dir_ / "swapped.exe"), "a decoy");
  EXPECT_EQ(*readFile(qtmp / "moved-away.bin"), "second malware content");
  EXPECT_FALSE(pathExists(dir_ / "kept.exe"));
  EXPECT_EQ(originals.entries.size(), 1u);
}

// The report endpoint answers 500: the scan returns the HTTP error with the response body, no last
// run is recorded, and the priority is still restored to its value before the scan.
TEST_F(FileScanTest, AReportThatCannotBePostedFailsTheScanButThePriorityIsRestored) {
  LogCapture logs;
  server_->script(kReportPath, 500, "boom");
  auto s = scanFiles({"*"}, settings_, services_, hooks_);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "500 HTTP error when making POST request to " + services_.report.url.toString() +
                                     "/filescan/report: boom");
  EXPECT_TRUE(lastRuns_.empty());
  EXPECT_TRUE(logs.withMessage("Posted filescan report").empty());
  EXPECT_EQ(logs.withMessage("Restored process priority to " + std::to_string(priorityBefore_)).size(), 1u);
}

TEST_F(FileScanTest, APriorityThatCannotBeSetIsNeitherUsedNorRestored) {
  LogCapture logs;
  // A priority class that cannot be set logs one WARN with only "err", and neither the set nor the
  // restore message appears.
  settings_.processPriority = 12345;
  auto s = scanFiles({"*"}, settings_, services_, hooks_);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  const auto warn = only(logs, "Error when setting process priority");
  EXPECT_EQ(warn.level, log::Level::kWarn);
  EXPECT_EQ(warn.keys(), std::vector<std::string>{"err"});
  for (const auto& m : infoMessages(logs)) {
    EXPECT_EQ(m.find("Set process priority"), std::string::npos);
    EXPECT_EQ(m.find("Restored process priority"), std::string::npos);
  }
}

// A slow hash service keeps the scan waiting for its lookups: meanwhile the progress line
// comes at every interval.
TEST_F(FileScanTest, ProgressIsLoggedWhileTheScanRuns) {
  LogCapture logs;
  put("a.txt", "first file of the progress test");
  put("b.txt", "second file of the progress test");
  // The last argument delays the scripted look-up reply, which keeps the scan running over several
  // 50 ms intervals.
  server_->script("/v1/hashes/hits", 200, R"({"malware":[],"custom":[]})", 600);
  hooks_.progressInterval = std::chrono::milliseconds(50);
  auto s = scanFiles({"*"}, settings_, services_, hooks_);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  const auto lines = logs.withMessage("File scan progress");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back().level, log::Level::kInfo);
  EXPECT_EQ(lines.back().keys(),
            (std::vector<std::string>{"filesSeen", "filesFromCache", "bytesHashed", "hashesLookedUp"}));
  EXPECT_EQ(lines.back().attr("filesSeen"), "2");
  // 63 bytes is the two contents, 31 and 32 characters.
  EXPECT_EQ(lines.back().attr("bytesHashed"), "63");
}

// The digest cache across scans of one tree: the second scan asks the same look-ups in the
// same batches and reports the same, with no file opened; a file rewritten with its
// modification time put back is hashed again; fullHash and a damaged cache hash everything.
TEST_F(FileScanTest, ADigestCacheServesUnchangedFilesAndNothingElse) {
  TempDir data;
  settings_.digestCachePath = data / "digest.cache";
  settings_.hashBatchSize = 9;  // three files a batch: the batches' make-up is compared too
  for (int i = 0; i < 10; ++i) put("file" + std::to_string(i), "cached content number " + std::to_string(i));
  put("copy-of-3", "cached content number 3");
  put("tiny", "small");
  // A file changed less than 2 s before it is hashed is not kept: these are old enough then.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));

  struct Scan {
    std::vector<std::string> bodies;
    std::string report;
    std::map<std::string, std::string> summary;
  };
  size_t requestsBefore = 0;
  // Runs one scan under its own log capture. It keeps only the look-up bodies sent since the
  // previous call, sorted, the hits part of the latest report, and the debug cache summary with
  // the count of load warnings and the number of entries saved.
  const auto scan = [&](const std::vector<std::string>& mts = {"*"}) {
    LogCapture logs;
    Scan out;
    auto s = scanFiles(mts, settings_, services_, hooks_);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    const auto requests = server_->requestsTo("/v1/hashes/hits");
    for (size_t i = requestsBefore; i < requests.size(); ++i) out.bodies.push_back(requests[i].body);
    requestsBefore = requests.size();
    std::sort(out.bodies.begin(), out.bodies.end());  // look-ups may arrive in any order
    const auto posts = server_->requestsTo(kReportPath);
    if (!posts.empty()) {
      auto v = json::parse(posts.back().body);
      json::Writer w;
      w.value(*v->find("data")->find("hits"));
      out.report = w.take();
    }
    const auto summary = only(logs, "Digest cache summary");
    EXPECT_EQ(summary.level, log::Level::kDebug);
    for (const char* key : {"filesFromCache", "filesHashed", "bytesHashed"}) out.summary[key] = summary.attr(key);
    out.summary["warnings"] = std::to_string(logs.withMessage("Error when loading digest cache").size());
    out.summary["entries"] = only(logs, "Saved digest cache").attr("entries");
    return out;
  };

  Scan first = scan();
  EXPECT_EQ(first.summary["filesFromCache"], "0");
  EXPECT_EQ(first.summary["filesHashed"], "11");
  EXPECT_EQ(first.summary["warnings"], "0");
  ASSERT_TRUE(std::filesystem::exists(settings_.digestCachePath));

  Scan second = scan();
  EXPECT_EQ(second.bodies, first.bodies);
  EXPECT_EQ(second.report, first.report);
  if (kPathSeparator == '\\' && first.summary["entries"] == "0") {
    // A volume without a change journal (Wine): nothing is kept, every scan hashes all.
    EXPECT_EQ(second.summary["filesHashed"], "11");
    EXPECT_EQ(second.summary["entries"], "0");
    GTEST_SKIP() << "no change journal on this volume";
  }
  EXPECT_EQ(first.summary["entries"], "11");
  EXPECT_EQ(second.summary["filesFromCache"], "11");
  EXPECT_EQ(second.summary["filesHashed"], "0");
  EXPECT_EQ(second.summary["bytesHashed"], "0");

  // Same size, modification time put back: hashed again, and its new digest looked up.
  const auto rewritten = dir_ / "file5";
  // Rewriting file5 with the same length and restoring its modification time leaves size and time
  // unchanged, yet it must be hashed again; 23 bytes is the new text.
  const auto mtime = std::filesystem::last_write_time(rewritten);
  put("file5", "CACHED CONTENT NUMBER 5");
  std::filesystem::last_write_time(rewritten, mtime);
  Scan third = scan();
  EXPECT_EQ(third.summary["filesFromCache"], "10");
  EXPECT_EQ(third.summary["filesHashed"], "1");
  EXPECT_EQ(third.summary["bytesHashed"], "23");
  std::string all;
  for (const auto& b : third.bodies) all += b;
  EXPECT_NE(all.find(md5Hex("CACHED CONTENT NUMBER 5")), std::string::npos);
  EXPECT_EQ(all.find(md5Hex("cached content number 5")), std::string::npos);
  // The same batches as the first scan's but for file5's digests: the cached files after
  // it kept their places behind it while it was hashed.
  std::vector<std::string> expected;
  // The expected batches are the first scan's with file5's three old digests replaced by its new
  // ones, so every other file must stay in the same batch.
  for (std::string body : first.bodies) {
    for (const auto& [was, is] :
         {std::pair{md5Hex("cached content number 5"), md5Hex("CACHED CONTENT NUMBER 5")},
          std::pair{testing::sha1Hex("cached content number 5"), testing::sha1Hex("CACHED CONTENT NUMBER 5")},
          std::pair{testing::sha256Hex("cached content number 5"), testing::sha256Hex("CACHED CONTENT NUMBER 5")}})
      if (const size_t at = body.find(was); at != std::string::npos) body.replace(at, was.size(), is);
    expected.push_back(body);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(third.bodies, expected);

  // A scan for one type keeps the entries of the files it leaves out.
  (void)scan({"image/png"});
  EXPECT_EQ(scan().summary["filesFromCache"], "10");  // file5 is racy now: hashed, not kept

  // fullHash ignores the cache, so all files are hashed again.
  settings_.fullHash = true;
  EXPECT_EQ(scan().summary["filesHashed"], "11");
  settings_.fullHash = false;

  // A damaged cache: one WARN, everything hashed, a sound cache written again.
  auto bytes = *readFile(settings_.digestCachePath);
  // Flipping one bit at byte 100 damages the cache; it is written back with owner-only
  // permissions.
  bytes[100] ^= 1;
  ASSERT_TRUE(writeFileAtomic(settings_.digestCachePath, bytes, 0600));
  Scan damaged = scan();
  EXPECT_EQ(damaged.summary["warnings"], "1");
  EXPECT_EQ(damaged.summary["filesFromCache"], "0");
  EXPECT_EQ(damaged.summary["filesHashed"], "11");
  EXPECT_EQ(damaged.report, first.report);
  // The damaged scan saved a sound cache, so the next one loads it without a warning.
  EXPECT_EQ(scan().summary["warnings"], "0");
}

}  // namespace
}  // namespace corvel::scan
