#include "scan/hash_lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <map>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scan/scan_test_util.h"

namespace corvel::scan {
namespace {

using testing::LogCapture;
using testing::md5Hex;
using testing::ScriptedServer;
using testing::sha1Hex;
using testing::sha256Hex;

crypto::DigestValue digestOf(crypto::DigestAlgorithm alg, const std::string& content) {
  auto d = crypto::Digest::create(alg);
  d->update(content.data(), content.size());
  return d->finish();
}

FileHashProfile profileOf(const std::string& path, const std::string& content) {
  return FileHashProfile{path, digestOf(crypto::DigestAlgorithm::kMd5, content),
                         digestOf(crypto::DigestAlgorithm::kSha1, content),
                         digestOf(crypto::DigestAlgorithm::kSha256, content), FileIdentity{}};
}

// Stands in for the quarantine store: the first quarantine of a path succeeds, a second
// one fails as the store does for a file that is gone.
class FakeQuarantine {
 public:
  QuarantineFileFn fn() {
    return [this](const std::string& path,
                  const quarantine::ScannedFile& seen) -> WithError<quarantine::FileQuarantineInfo> {
      std::lock_guard lock(mu_);
      calls_.push_back(path);
      seen_.push_back(seen);
      if (!done_.insert(path).second)
        return {quarantine::FileQuarantineInfo{}, Error("open " + path + ": No such file or directory", ErrorKind::kNotFound)};
      return {quarantine::FileQuarantineInfo{"q" + std::to_string(done_.size()), true, "/quarantine"}, std::nullopt};
    };
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<quarantine::ScannedFile> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The calls by path, each path's in the order they came: the files of one answer are
  // quarantined side by side, so only one file's own calls have an order.
  std::vector<std::pair<std::string, quarantine::ScannedFile>> callsByPath() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, quarantine::ScannedFile>> out;
    for (size_t i = 0; i < calls_.size(); ++i) out.emplace_back(calls_[i], seen_[i]);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<quarantine::ScannedFile> seen_;
  std::set<std::string> done_;
};

class HashLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    server_ = ScriptedServer::start(whyNot);
    if (!server_) GTEST_SKIP() << whyNot;
    hashService_ = {server_->address("/some/path/that/is/replaced"),
                    {{"Content-Type", "application/json"}, {"Authorization", "Basic dGVzdA=="}}};
  }

  void answer(int status, const std::string& body) { server_->script("/v1/hashes/hits", status, body); }

  // Each file gets an identity of its own: file number 1, 2... in recording order.
  void record(const std::string& path, const std::string& content) {
    FileHashProfile p = profileOf(path, content);
    ++recorded_;
    const auto n = static_cast<int64_t>(recorded_);
    p.Identity = FileIdentity{7, recorded_, content.size(), 1000 + n, 2000 + n};
    recordProfileAndApplyVerdicts(p, batch_, sf_, sr_, quarantine_.fn());
  }

  void lookUp() {
    wg_.add(1);
    checkHashes(batch_, hashService_, sf_, sr_, wg_, quarantine_.fn());
    EXPECT_TRUE(wg_.waitUntil(std::chrono::steady_clock::now()));
  }

  std::optional<ScriptedServer> server_;
  ServiceAddress hashService_;
  SafeFiles sf_;
  SafeFileScanReport sr_;
  WaitGroup wg_;
  HashBatch batch_;
  FakeQuarantine quarantine_;
  uint64_t recorded_ = 0;
};

std::string hitJson(const std::string& hash, const std::string& desc) {
  return R"({"hash":")" + hash + R"(","description":")" + desc + R"("})";
}
std::string toUpperHex(std::string hex) {
  for (char& c : hex)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return hex;
}
std::string customJson(const std::string& hash, const std::string& action, const std::string& desc) {
  return R"({"hash":")" + hash + R"(","action":")" + action + R"(","description":")" + desc + R"("})";
}

TEST_F(HashLookupTest, HitsReachEveryPathWithThatContent) {
  LogCapture logs;
  record("/x/one", "content A");
  record("/y/two", "content A");
  record("/z/three", "content B");
  record("/w/four", "content C");
  ASSERT_EQ(batch_.size(), 9u);
  const std::string unknown = sha1Hex("never recorded");
  answer(200, R"({"malware":[)" + hitJson(md5Hex("content A"), "EICAR") + "," +
                  hitJson(sha256Hex("content A"), "again") + "," + hitJson(unknown, "nothing") + R"(],"custom":[)" +
                  customJson(sha1Hex("content B"), "prohibit", "not here") + "," +
                  customJson(sha256Hex("content B"), "prohibit", "twice") + "," +
                  customJson(md5Hex("content C"), "Prohibit", "case") + "," +
                  customJson(md5Hex("content A"), "alert", "watched") + R"(],"extra":1})");
  lookUp();

  const auto requests = server_->requestsTo("/v1/hashes/hits");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].body, batch_.requestBody());

  const FileScanReport& r = sr_.report;
  EXPECT_EQ(r.Scan.Total, 3);
  ASSERT_EQ(r.Hits.Malware.Total, 2);
  ASSERT_EQ(r.Hits.Malware.Hits.size(), 2u);
  EXPECT_EQ(r.Hits.Malware.Hits[0].Path, "/x/one");
  EXPECT_EQ(r.Hits.Malware.Hits[1].Path, "/y/two");
  for (const auto& h : r.Hits.Malware.Hits) {
    EXPECT_EQ(h.Hash, md5Hex("content A"));  // the first hit on the content; the second passes over
    EXPECT_EQ(h.Description, "EICAR");
    ASSERT_TRUE(h.Response.has_value());
    EXPECT_EQ(h.Response->Status, "SUCCESS");
    EXPECT_EQ(h.Response->Details.Dirpath, "/quarantine");
    EXPECT_EQ(h.Response->Timestamp.offsetSeconds(), 0);
    EXPECT_FALSE(h.Response->Timestamp.isZero());
  }

  ASSERT_EQ(r.Hits.Custom.Total, 5);
  ASSERT_EQ(r.Hits.Custom.Hits.size(), 5u);
  const auto& c = r.Hits.Custom.Hits;
  EXPECT_EQ(c[0].Path, "/z/three");
  EXPECT_EQ(c[0].Response->Status, "SUCCESS");
  EXPECT_EQ(c[1].Path, "/z/three");
  ASSERT_TRUE(c[1].Response.has_value());
  EXPECT_EQ(c[1].Response->Status, "FAILURE");
  EXPECT_EQ(c[1].Response->Error, "open /z/three: No such file or directory");
  EXPECT_EQ(json::encode(c[1].Response->Details).value(), "{}");
  EXPECT_EQ(c[2].Path, "/w/four");
  EXPECT_FALSE(c[2].Response.has_value());  // "Prohibit" is not "prohibit"
  EXPECT_EQ(json::encode(c[2]).value(), R"({"path":"/w/four","hash":")" + md5Hex("content C") +
                                            R"(","description":"case","action":"Prohibit"})");
  EXPECT_EQ(c[3].Path, "/x/one");  // custom hits are reported whatever the malware hits did
  EXPECT_EQ(c[4].Path, "/y/two");
  EXPECT_FALSE(c[3].Response.has_value());

  const auto calls = quarantine_.callsByPath();
  std::vector<std::string> paths;
  for (const auto& [path, _] : calls) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/x/one", "/y/two", "/z/three", "/z/three"}));
  // Each quarantine is given the identity its file was hashed with and the digest flagged.
  std::vector<quarantine::ScannedFile> seen;
  for (const auto& [_, s] : calls) seen.push_back(s);
  ASSERT_EQ(seen.size(), 4u);
  const std::pair<uint64_t, crypto::DigestValue> wantSeen[] = {
      {1, digestOf(crypto::DigestAlgorithm::kMd5, "content A")},
      {2, digestOf(crypto::DigestAlgorithm::kMd5, "content A")},
      {3, digestOf(crypto::DigestAlgorithm::kSha1, "content B")},
      {3, digestOf(crypto::DigestAlgorithm::kSha256, "content B")},
  };
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].identity, (FileIdentity{7, wantSeen[i].first, 9, 1000 + static_cast<int64_t>(wantSeen[i].first),
                                              2000 + static_cast<int64_t>(wantSeen[i].first)}));
    EXPECT_EQ(seen[i].flagged.view(), wantSeen[i].second.view());
  }

  const auto searched = logs.withMessage("Searched hashes for hits");
  ASSERT_EQ(searched.size(), 1u);
  EXPECT_EQ(searched[0].level, log::Level::kDebug);
  EXPECT_EQ(searched[0].keys(), (std::vector<std::string>{"numberSearched", "numberMalwareHits", "numberCustomHits"}));
  EXPECT_EQ(searched[0].attr("numberSearched"), "9");
  EXPECT_EQ(searched[0].attr("numberMalwareHits"), "2");  // the unknown hash was not asked
  EXPECT_EQ(searched[0].attr("numberCustomHits"), "4");
  const auto placed = logs.withMessage("File placed in quarantine");
  ASSERT_EQ(placed.size(), 3u);
  EXPECT_EQ(placed[0].keys(), (std::vector<std::string>{"class", "path", "quarantineFilename", "quarantineDirectory",
                                                        "wasEncrypted"}));
  std::map<std::string, std::string> classOf;
  for (const auto& p : placed) {
    classOf[p.attr("path")] = p.attr("class");
    EXPECT_EQ(p.attr("quarantineFilename").substr(0, 1), "q");
    EXPECT_EQ(p.attr("wasEncrypted"), "true");
  }
  EXPECT_EQ(classOf, (std::map<std::string, std::string>{
                         {"/x/one", "malware"}, {"/y/two", "malware"}, {"/z/three", "prohibited"}}));
  const auto failed = logs.withMessage("Error when placing file in quarantine");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::kWarn);
  EXPECT_EQ(failed[0].keys(), (std::vector<std::string>{"err", "class", "path", "wasEncrypted"}));
  EXPECT_EQ(failed[0].attr("err"), "open /z/three: No such file or directory");
  EXPECT_EQ(failed[0].attr("wasEncrypted"), "false");
}

TEST_F(HashLookupTest, AResponseIsWrittenWithItsKeysInOrder) {
  FileHitMalware hit{"C:\\a<b>.exe", "abc", "bad & worse", FileHitResponse{}};
  hit.Response->Status = "FAILURE";
  hit.Response->Error = "no";
  hit.Response->Timestamp = Timestamp(1700000000, 120000000);
  EXPECT_EQ(json::encode(hit).value(),
            R"({"path":"C:\\a\u003cb\u003e.exe","hash":"abc","description":"bad \u0026 worse","response":)"
            R"({"operation":"quarantine","status":"FAILURE","error":"no","details":{},"timestamp":"2023-11-14T22:13:20.12Z"}})");
}

TEST_F(HashLookupTest, AFailedLookupDropsItsBatch) {
  record("/a", "some content");
  const std::string address = "https://localhost:" + server_->address().Host.substr(10) + "/v1/hashes/hits";
  struct Case {
    int status;
    std::string body;
    std::string warn;
    std::string err;  // empty: not checked
  };
  const Case cases[] = {
      {401, "unauthorized", "Error when searching hashes for hits",
       "401 HTTP error when making GET request to " + address + ": unauthorized"},
      // An answer over 16 MiB is not read beyond that (the same as a broken one).
      {200, R"({"malware":[)" + hitJson(md5Hex("some content"), std::string(net::kMaxResponseBodyBytes, 'x')) + "]}",
       "Error when searching hashes for hits",
       "Error when reading HTTP GET response body from " + address + ": response body larger than 16777216 bytes"},
      {200, "not json", "Error when deserializing vorpane response body", ""},
      {200, R"({"malware":"one"})", "Error when deserializing vorpane response body", ""},
      {200, R"([])", "Error when deserializing vorpane response body", ""},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    answer(c.status, c.body);
    lookUp();
    const auto warns = logs.withMessage(c.warn);
    ASSERT_EQ(warns.size(), 1u) << c.body;
    EXPECT_EQ(warns[0].level, log::Level::kWarn);
    if (!c.err.empty()) {
      EXPECT_EQ(warns[0].attr("err"), c.err);
    }
    EXPECT_TRUE(logs.withMessage("Searched hashes for hits").empty());
  }
  EXPECT_EQ(sr_.report.Scan.Total, 0);
  EXPECT_TRUE(quarantine_.calls().empty());

  // An answer without hits counts the batch's files and nothing else; an empty batch is
  // still sent.
  answer(200, R"({"malware": [], "custom": []})");
  lookUp();
  EXPECT_EQ(sr_.report.Scan.Total, 1);
  batch_ = HashBatch();
  lookUp();
  EXPECT_EQ(sr_.report.Scan.Total, 1);
  const auto requests = server_->requestsTo("/v1/hashes/hits");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().body, "[]");
  EXPECT_TRUE(sr_.report.Hits.Malware.Hits.empty());
}

// The files of one answer are quarantined side by side (so that their flushes are shared)
// and with the records' lock free: every quarantine waits until all have begun, and they
// end last first; the log lines and the report keep the answer's order all the same.
TEST_F(HashLookupTest, TheFilesOfOneAnswerAreQuarantinedSideBySideWithTheRecordsFree) {
  LogCapture logs;
  constexpr int kFiles = 4;
  std::string hits;
  for (int i = 0; i < kFiles; ++i) {
    record("/f" + std::to_string(i), "bad " + std::to_string(i));
    hits += (i ? "," : "") + hitJson(md5Hex("bad " + std::to_string(i)), "bad");
  }
  answer(200, R"({"malware":[)" + hits + "]}");
  std::mutex mu;
  std::condition_variable cv;
  int begun = 0, ended = 0;
  std::atomic<bool> allAtOnce{true}, recordsFree{true};
  const QuarantineFileFn slow = [&](const std::string& path, const quarantine::ScannedFile& seen) {
    std::unique_lock lock(mu);  // the probes one at a time, or one would see another's
    if (!sf_.mu.try_lock())
      recordsFree = false;
    else
      sf_.mu.unlock();
    ++begun;
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return begun == kFiles; })) allAtOnce = false;
    const int index = path.back() - '0';
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return ended == kFiles - 1 - index; })) allAtOnce = false;
    lock.unlock();
    auto outcome = quarantine_.fn()(path, seen);
    lock.lock();
    ++ended;
    cv.notify_all();
    return outcome;
  };
  wg_.add(1);
  checkHashes(batch_, hashService_, sf_, sr_, wg_, slow);
  EXPECT_TRUE(allAtOnce);
  EXPECT_TRUE(recordsFree);
  ASSERT_EQ(sr_.report.Hits.Malware.Hits.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(quarantine_.calls(), (std::vector<std::string>{"/f3", "/f2", "/f1", "/f0"}));
  const auto placed = logs.withMessage("File placed in quarantine");
  ASSERT_EQ(placed.size(), static_cast<size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    const auto n = static_cast<size_t>(i);
    EXPECT_EQ(placed[n].attr("path"), "/f" + std::to_string(i));
    EXPECT_EQ(placed[n].attr("quarantineFilename"), "q" + std::to_string(kFiles - i));
    EXPECT_EQ(sr_.report.Hits.Malware.Hits[n].Path, "/f" + std::to_string(i));
    EXPECT_EQ(sr_.report.Hits.Malware.Hits[n].Response->Status, "SUCCESS");
  }
}

// A copy recorded after the hit on its content was handled is given the same response:
// its hashes are not new, so no lookup would ever carry them again.
TEST_F(HashLookupTest, ALaterCopyOfHandledContentGetsTheSameResponse) {
  record("/first", "known malware");
  answer(200, R"({"malware":[)" + hitJson(md5Hex("known malware"), "bad") + R"(],"custom":[)" +
                  customJson(sha256Hex("known malware"), "alert", "listed") + "]}");
  lookUp();
  ASSERT_EQ(sr_.report.Hits.Malware.Hits.size(), 1u);
  ASSERT_EQ(sr_.report.Hits.Custom.Hits.size(), 1u);

  batch_ = HashBatch();
  record("/later/copy", "known malware");
  record("/unrelated", "harmless");
  EXPECT_EQ(batch_.size(), 3u);  // only the harmless file's hashes are new
  EXPECT_EQ(quarantine_.calls(), (std::vector<std::string>{"/first", "/later/copy"}));
  const auto& r = sr_.report;
  ASSERT_EQ(r.Hits.Malware.Hits.size(), 2u);
  EXPECT_EQ(r.Hits.Malware.Total, 2);
  EXPECT_EQ(r.Hits.Malware.Hits[1].Path, "/later/copy");
  EXPECT_EQ(r.Hits.Malware.Hits[1].Hash, md5Hex("known malware"));
  EXPECT_EQ(r.Hits.Malware.Hits[1].Description, "bad");
  EXPECT_EQ(r.Hits.Malware.Hits[1].Response->Status, "SUCCESS");
  ASSERT_EQ(r.Hits.Custom.Hits.size(), 2u);
  EXPECT_EQ(r.Hits.Custom.Hits[1].Path, "/later/copy");
  EXPECT_EQ(r.Hits.Custom.Hits[1].Action, "alert");
  EXPECT_EQ(r.Scan.Total, 1);  // the copy was not looked up
}

// A service that takes the request and never answers fails the look-up after the stall
// time, like any failed request; the look-up ends and counts down.
TEST_F(HashLookupTest, AServiceThatNeverAnswersFailsTheLookup) {
  LogCapture logs;
  record("/a", "some content");
  hashService_.limits.stallTimeout = std::chrono::seconds(1);
  server_->script("/v1/hashes/hits", 200, R"({"malware":[]})", 20'000);
  lookUp();
  const std::string address = "https://localhost:" + server_->address().Host.substr(10) + "/v1/hashes/hits";
  const auto warns = logs.withMessage("Error when searching hashes for hits");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].attr("err"),
            "Error when reading HTTP GET response body from " + address + ": no data received for 1 seconds");
  EXPECT_EQ(sr_.report.Scan.Total, 0);
}

// Only what was asked is answered, and each thing once: hits on hashes of another batch
// or written otherwise are passed over, and a hit repeated is handled the first time
// only, also when a later copy of the content takes the verdicts.
TEST_F(HashLookupTest, HitsNotAskedForAndRepeatedHitsAreHandledOnce) {
  record("/earlier", "other batch");
  answer(200, R"({"malware":[]})");
  lookUp();

  batch_ = HashBatch();
  record("/now", "this batch");
  std::string malware, custom;
  malware += hitJson(toUpperHex(sha256Hex("this batch")), "not the batch's text") + ",";
  for (int i = 0; i < 1000; ++i) malware += hitJson(md5Hex("this batch"), i == 0 ? "bad" : "again") + ",";
  malware += hitJson(sha1Hex("this batch"), "other hash, same content");  // passed over as malware already
  malware += "," + hitJson(md5Hex("other batch"), "not asked");
  for (int i = 0; i < 3; ++i) custom += customJson(sha256Hex("this batch"), "alert", "watch " + std::to_string(i)) + ",";
  custom += customJson(sha256Hex("this batch"), "Alert", "another action") + ",";
  custom += customJson(sha1Hex("other batch"), "prohibit", "not asked");
  answer(200, R"({"malware":[)" + malware + R"(],"custom":[)" + custom + "]}");
  LogCapture logs;
  lookUp();

  // Counted as honoured: the MD5 and SHA-1 hits, the two custom actions.
  const auto searched = logs.withMessage("Searched hashes for hits");
  ASSERT_EQ(searched.size(), 1u);
  EXPECT_EQ(searched[0].attr("numberMalwareHits"), "2");
  EXPECT_EQ(searched[0].attr("numberCustomHits"), "2");
  const auto& r = sr_.report;
  ASSERT_EQ(r.Hits.Malware.Hits.size(), 1u);
  EXPECT_EQ(r.Hits.Malware.Total, 1);
  EXPECT_EQ(r.Hits.Malware.Hits[0].Path, "/now");
  EXPECT_EQ(r.Hits.Malware.Hits[0].Hash, md5Hex("this batch"));
  EXPECT_EQ(r.Hits.Malware.Hits[0].Description, "bad");
  ASSERT_EQ(r.Hits.Custom.Hits.size(), 2u);
  EXPECT_EQ(r.Hits.Custom.Total, 2);
  EXPECT_EQ(r.Hits.Custom.Hits[0].Action, "alert");
  EXPECT_EQ(r.Hits.Custom.Hits[0].Description, "watch 0");
  EXPECT_EQ(r.Hits.Custom.Hits[1].Action, "Alert");
  EXPECT_EQ(quarantine_.calls(), (std::vector<std::string>{"/now"}));

  // A later copy gets one response per verdict: one malware, two custom.
  batch_ = HashBatch();
  record("/now/copy", "this batch");
  ASSERT_EQ(r.Hits.Malware.Hits.size(), 2u);
  EXPECT_EQ(r.Hits.Malware.Hits[1].Path, "/now/copy");
  ASSERT_EQ(r.Hits.Custom.Hits.size(), 4u);
  EXPECT_EQ(r.Hits.Custom.Hits[2].Path, "/now/copy");
  EXPECT_EQ(r.Hits.Custom.Hits[3].Action, "Alert");
  EXPECT_EQ(quarantine_.calls(), (std::vector<std::string>{"/now", "/now/copy"}));
}

// A description or action over 64 KiB is cut there, never inside a character; a cut
// "prohibit..." is just another action.
TEST_F(HashLookupTest, LongHitTextsAreCutAtACharacterBoundary) {
  record("/long", "long texts");
  const std::string euro = "\u20ac";  // three bytes in UTF-8
  const std::string pad(kMaxHitTextBytes - 2, 'd');
  answer(200, R"({"malware":[)" + hitJson(md5Hex("long texts"), pad + euro + "tail") + R"(],"custom":[)" +
                  customJson(sha1Hex("long texts"), "prohibit" + std::string(kMaxHitTextBytes, 'p'), "x") + "]}");
  lookUp();
  const auto& r = sr_.report;
  ASSERT_EQ(r.Hits.Malware.Hits.size(), 1u);
  EXPECT_EQ(r.Hits.Malware.Hits[0].Description, pad);
  ASSERT_EQ(r.Hits.Custom.Hits.size(), 1u);
  EXPECT_EQ(r.Hits.Custom.Hits[0].Action, "prohibit" + std::string(kMaxHitTextBytes - 8, 'p'));
  EXPECT_FALSE(r.Hits.Custom.Hits[0].Response.has_value());
  EXPECT_EQ(quarantine_.calls(), (std::vector<std::string>{"/long"}));
}

}  // namespace
}  // namespace corvel::scan
