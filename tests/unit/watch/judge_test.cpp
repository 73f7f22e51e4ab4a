#include "watch/judge.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/fs/directory.h"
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

// What the watch sees of the file at `path` by the digest cache's rule, made up here (the
// platform's own sight of a descriptor is the watch's and is tested with it): stable, with
// the fields of its identity.
ObservedFile seenAs(const std::string& path, bool stable = true) {
  ClosableFile f;
  EXPECT_TRUE(f.open(path).has_value());
  ObservedFile seen;
  seen.identity = f.facts().identity;
  seen.stable = stable;
  seen.version[0] = 7;
  seen.version[1] = seen.identity.file;
  seen.version[2] = seen.identity.size;
  seen.version[4] = static_cast<uint64_t>(seen.identity.changed);
  return seen;
}

// Whether the content's MD5 was looked up in the look-ups from the `from`th on.
bool lookedUp(const ScriptedServer& server, const std::string& content, size_t from = 0) {
  const auto hits = server.requestsTo(kHits);
  for (size_t i = from; i < hits.size(); ++i)
    if (hits[i].body.find("\"" + md5Hex(content) + "\"") != std::string::npos) return true;
  return false;
}

// The scan's filters hold; a file whose identity the digest cache holds is not read (its
// look-up is of the cached digests), and nothing else is taken from the cache: another
// identity than the open file's, an unstable sight, no sight, or a cache replaced since.
TEST_F(JudgeTest, FiltersHoldAndTheDigestCacheSparesTheReadForItsIdentityOnly) {
  if (kPathSeparator == '\\') GTEST_SKIP() << "the watch reads no digest cache on Windows";
  settings_.scan.hashBatchSize = 1;
  const std::filesystem::path cachePath = dir_ / "digest.cache";
  scan::SharedDigestCache cache(cachePath);
  hooks_.knownDigests = &cache;
  auto j = make();

  writeBytes(dir_ / "tiny", "short");  // under the 13-byte minimum, even when cached
  writeBytes(dir_ / "known.bin", "content that is never read");
  const std::string known = pathToUtf8(dir_ / "known.bin"), tiny = pathToUtf8(dir_ / "tiny");
  const ObservedFile seen = seenAs(known);
  scan::testing::writeDigestCache(cachePath, {{seen, "what the last scan hashed"}, {seenAs(tiny), "tiny's"}});
  cache.refresh();

  const auto judgeSeen = [&](const std::string& path, const ObservedFile* as) {
    ClosableFile f;
    ASSERT_TRUE(f.open(path).has_value());
    j->judge(f, path, as);
    EXPECT_FALSE(f.isOpen());
    settle(*j, Clock::now());
    // The window ends (without a hit, nothing posted): the next file is looked up anew.
    j->tick(Clock::now() + kMinReportGap + std::chrono::seconds(1));
  };
  const ObservedFile tinySeen = seenAs(tiny);
  judgeSeen(tiny, &tinySeen);
  EXPECT_EQ(lookups(), 0u);

  judgeSeen(known, &seen);
  ASSERT_EQ(lookups(), 1u);
  EXPECT_TRUE(lookedUp(*server_, "what the last scan hashed"));
  EXPECT_EQ(j->filesFromCache(), 1u);

  ObservedFile otherIdentity = seen;
  otherIdentity.identity.size += 1;  // not the file open now
  const ObservedFile unstable = seenAs(known, false);
  struct Case {
    const char* what;
    const ObservedFile* as;
  };
  for (const Case& c : {Case{"another identity", &otherIdentity}, Case{"unstable", &unstable}, Case{"unseen", nullptr}}) {
    const size_t before = lookups();
    judgeSeen(known, c.as);
    ASSERT_EQ(lookups(), before + 1) << c.what;
    EXPECT_TRUE(lookedUp(*server_, "content that is never read", before)) << c.what;
  }
  EXPECT_EQ(j->filesFromCache(), 1u);

  // A scan's new cache is taken up at the refresh; before it the older one still serves.
  scan::testing::writeDigestCache(cachePath, {{seen, "the next scan's digests"}});
  size_t before = lookups();
  judgeSeen(known, &seen);
  EXPECT_TRUE(lookedUp(*server_, "what the last scan hashed", before));
  cache.refresh();
  before = lookups();
  judgeSeen(known, &seen);
  EXPECT_TRUE(lookedUp(*server_, "the next scan's digests", before));
  // A cache gone with its file: every file is read.
  std::filesystem::remove(cachePath);
  cache.refresh();
  before = lookups();
  judgeSeen(known, &seen);
  EXPECT_TRUE(lookedUp(*server_, "content that is never read", before));
}

// The walk after an overflow uses the cache as a scan does: a file whose entry holds for
// what the walk sees of it is not read, a file changed since is.
TEST_F(JudgeTest, TheWalkTakesUnchangedFilesFromTheDigestCache) {
  settings_.scan.hashBatchSize = 1;
  const std::filesystem::path cachePath = dir_ / "data" / "digest.cache";
  std::filesystem::create_directories(dir_ / "data");
  const std::filesystem::path root = dir_ / "root";
  std::filesystem::create_directories(root);
  writeBytes(root / "unchanged.bin", "an unchanged file's content");
  writeBytes(root / "changed.bin", "a changed file's old content");
  const std::string rootText = pathToUtf8(root);
  auto d = Directory::openRoot(rootText);
  ASSERT_TRUE(d);
  DirListing l;
  ASSERT_TRUE(d->list(l, rootText));
  std::vector<std::pair<ObservedFile, std::string>> entries;
  for (size_t i = 0; i < l.size(); ++i) {
    const std::string name(l.name(l[i]));
    auto seen = d->observeFile(l, l[i], rootText + "/" + name);
    ASSERT_TRUE(seen);
    if (!seen->stable) GTEST_SKIP() << "this file system's files cannot be cached";
    entries.emplace_back(*seen, "cached digests of " + name);
  }
  scan::testing::writeDigestCache(cachePath, entries);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  writeBytes(root / "changed.bin", "a changed file's new content");
  scan::SharedDigestCache cache(cachePath);
  cache.refresh();
  hooks_.knownDigests = &cache;
  auto j = make();
  j->walk(rootText);
  settle(*j, Clock::now());
  EXPECT_TRUE(lookedUp(*server_, "cached digests of unchanged.bin"));
  EXPECT_FALSE(lookedUp(*server_, "cached digests of changed.bin"));
  EXPECT_TRUE(lookedUp(*server_, "a changed file's new content"));
  EXPECT_EQ(j->filesJudged(), 2u);
}

}  // namespace
}  // namespace corvel::watch
