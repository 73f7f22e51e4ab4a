#include "watch/judge.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/fs/file.h"
#include "scan/scan_test_util.h"
#include "support/test_util.h"

namespace corvel::watch {
namespace {

using corvel::testing::TempDir;
using corvel::testing::LogCapture;
using scan::testing::md5Hex;
using scan::testing::ScriptedServer;
using scan::testing::writeBytes;

constexpr const char* kHits = "/v1/hashes/hits";
const std::string kReportPath = "/endpoint/e/filescan/report";

class JudgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    server_ = ScriptedServer::start(whyNot);
    if (!server_) GTEST_SKIP() << whyNot;
    services_ = scan::testing::cleanHostServices(*server_, "/endpoint/e");
    settings_.mimetypes = {"*"};
    hooks_.quarantineFile = [this](const std::string& path,
                                   const quarantine::ScannedFile&) -> WithError<quarantine::FileQuarantineInfo> {
      quarantined_.push_back(path);
      return {quarantine::FileQuarantineInfo{"name", true, "/q"}, std::nullopt};
    };
  }

  std::unique_ptr<Judge> make() {
    auto j = Judge::create(settings_, services_, hooks_);
    EXPECT_TRUE(j.has_value());
    return j ? std::move(*j) : nullptr;
  }

  // Writes the file and judges it through an open handle, as the watch does.
  std::string judgeNew(Judge& j, const std::string& name, const std::string& content) {
    writeBytes(dir_ / name, content);
    const std::string path = pathToUtf8(dir_ / name);
    ClosableFile f;
    EXPECT_TRUE(f.open(path).has_value());
    j.judge(f, path);
    EXPECT_FALSE(f.isOpen());
    return path;
  }

  // Ticks the judge at `at` until it waits for nothing but a timer a second or more away:
  // its look-ups, which take real time, are over.
  static void settle(Judge& j, Clock::time_point at) {
    for (int i = 0; i < 500; ++i) {
      auto next = j.tick(at);
      if (!next || *next - at >= std::chrono::seconds(1)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the judge's look-ups did not end";
  }

  size_t lookups() const { return server_->requestsTo(kHits).size(); }
  size_t reports() const { return server_->requestsTo(kReportPath).size(); }

  TempDir dir_;
  std::optional<ScriptedServer> server_;
  WatchSettings settings_;
  scan::ScanServices services_;
  WatchHooks hooks_;
  std::vector<std::string> quarantined_;
};

// A batch goes out when it is full or two seconds after its first hash; a window without a
// hit is dropped without a post, and the judge then has nothing left to wake up for.
TEST_F(JudgeTest, BatchesGoOutWhenFullOrAfterTheirWaitAndQuietWindowsPostNothing) {
  settings_.scan.hashBatchSize = 6;  // two files
  auto j = make();
  const auto t0 = Clock::now();
  judgeNew(*j, "a.txt", "clean content number one");
  ASSERT_TRUE(j->tick(t0).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(lookups(), 0u);  // one file: the batch waits
  judgeNew(*j, "b.txt", "clean content number two");  // full: sent at once
  settle(*j, t0);
  EXPECT_EQ(lookups(), 1u);

  judgeNew(*j, "c.txt", "clean content number three");
  settle(*j, t0 + std::chrono::milliseconds(500));
  EXPECT_EQ(lookups(), 1u);
  settle(*j, t0 + kBatchWait + std::chrono::seconds(5));
  EXPECT_EQ(lookups(), 2u);
  const auto requests = server_->requestsTo(kHits);
  EXPECT_EQ(requests[1].body, "[\"" + md5Hex("clean content number three") + "\"," +
                                  "\"" + scan::testing::sha1Hex("clean content number three") + "\",\"" +
                                  scan::testing::sha256Hex("clean content number three") + "\"]");

  settle(*j, t0 + kMinReportGap + std::chrono::seconds(5));
  EXPECT_FALSE(j->tick(t0 + kMinReportGap + std::chrono::seconds(5)).has_value());
  EXPECT_EQ(reports(), 0u);
  EXPECT_EQ(j->filesJudged(), 3u);
}

// A hit is quarantined at once and reported as a scan reports it; a second hit within ten
// seconds of the post waits for the next window.
TEST_F(JudgeTest, HitsAreQuarantinedAndPostedAtMostOncePerTenSeconds) {
  settings_.scan.hashBatchSize = 1;
  settings_.mimetypes = {"*", "text"};
  server_->script(kHits, 200,
                  R"({"malware":[{"hash":")" + md5Hex("first malware content") + R"(","description":"bad one"},)" +
                      R"({"hash":")" + md5Hex("second malware content") + R"(","description":"bad two"}]})");
  auto j = make();
  const auto t0 = Clock::now();
  const std::string first = judgeNew(*j, "first.exe", "first malware content");
  settle(*j, t0);
  ASSERT_EQ(quarantined_, std::vector<std::string>{first});
  settle(*j, t0);
  ASSERT_EQ(reports(), 1u);
  auto v = json::parse(server_->requestsTo(kReportPath)[0].body);
  ASSERT_TRUE(v.has_value());
  const json::Value* data = v->find("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->find("scan")->find("total")->asDouble(), 1);
  EXPECT_EQ(data->find("scan")->find("mimetypes")->items().size(), 2u);
  EXPECT_EQ(data->find("hits")->find("total")->asDouble(), 1);
  const json::Value& hit = data->find("hits")->find("malware")->find("hits")->items().at(0);
  EXPECT_EQ(hit.find("path")->text(), first);
  EXPECT_EQ(hit.find("description")->text(), "bad one");
  EXPECT_EQ(hit.find("response")->find("status")->text(), "SUCCESS");

  const std::string second = judgeNew(*j, "second.exe", "second malware content");
  settle(*j, t0 + std::chrono::seconds(3));
  EXPECT_EQ(quarantined_.size(), 2u);
  EXPECT_EQ(reports(), 1u);  // within ten seconds of the first post
  settle(*j, t0 + kMinReportGap + std::chrono::seconds(1));
  ASSERT_EQ(reports(), 2u);
  auto later = json::parse(server_->requestsTo(kReportPath)[1].body);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->find("data")->find("hits")->find("malware")->find("hits")->items().at(0).find("path")->text(), second);
}

// The scan's filters hold, and a file whose digests are known for its identity is not read.
TEST_F(JudgeTest, FiltersHoldAndKnownDigestsSpareTheRead) {
  settings_.scan.hashBatchSize = 1;
  int asked = 0;
  hooks_.knownDigests = [&](const FileIdentity&) -> std::optional<KnownDigests> {
    ++asked;
    KnownDigests d;
    d.md5.size = 16;
    d.md5.bytes.fill(0xab);
    d.sha1.size = 20;
    d.sha256.size = 32;
    return d;
  };
  auto j = make();
  judgeNew(*j, "tiny", "short");  // under the 13-byte minimum
  settle(*j, Clock::now());
  EXPECT_EQ(lookups(), 0u);
  EXPECT_EQ(asked, 0);
  judgeNew(*j, "known.bin", "content that is never read");
  settle(*j, Clock::now());
  ASSERT_EQ(lookups(), 1u);
  EXPECT_NE(server_->requestsTo(kHits)[0].body.find("\"abababababababababababababababab\""), std::string::npos);
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace corvel::watch
