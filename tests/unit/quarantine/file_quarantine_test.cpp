// The quarantine store: a file is never lost, whatever step fails, and the original-path
// map is on disk before the original goes.
#include "quarantine/file_quarantine.h"
#include "quarantine/quarantine_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "base/fs/closable_file.h"
#include "base/fs/file.h"
#include "base/json/codec.h"
#include "crypto/digest.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace corvel::quarantine {
namespace {

namespace fs = std::filesystem;

const char* const kProductKey = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(pathToUtf8(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

std::string content(const fs::path& p) {
  auto r = readFile(p);
  return r ? *r : "<unreadable: " + r.error().message() + ">";
}

// What a scan sees of the file at `path`: the identity of the file opened as the walk opens
// it, and the digest of its content of the given algorithm.
ScannedFile scanOf(const std::string& path, crypto::DigestAlgorithm alg = crypto::DigestAlgorithm::kSha256) {
  ScannedFile seen;
  ClosableFile f;
  auto opened = f.open(path);
  EXPECT_TRUE(opened) << opened.error().message();
  seen.identity = f.facts().identity;
  f.close();
  auto d = crypto::Digest::create(alg);
  const std::string data = content(pathFromUtf8(path));
  d->update(data.data(), data.size());
  seen.flagged = d->finish();
  return seen;
}

// A hook's stand-in for a file system that stops answering: the first call blocks until
// release() (or a bound, so that a failing test still ends); later calls pass.
class FirstCallHeld {
 public:
  void hold() {
    std::unique_lock lock(mutex_);
    if (taken_) return;
    taken_ = true;
    released_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool taken_ = false;
  bool open_ = false;
};

template <class T>
std::string toJson(const T& v) {
  return json::encode(v).value_or("<encode failed>");
}

class QuarantineStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(qdir);
    fs::create_directories(docs);
    originals.entries.clear();
  }
  void TearDown() override {
    originals.entries.clear();
  }

  // A document with the given content; returns its path as the command would give it.
  std::string document(const std::string& name, const std::string& text) {
    testing::writeText(docs / name, text);
    return pathToUtf8(docs / name);
  }

  // A store over the same folder and map with other options.
  std::unique_ptr<FileQuarantineStore> storeWith(QuarantineStoreOptions options) {
    return std::make_unique<FileQuarantineStore>(
        qdir, [this] { return productKey; }, originals, [] { return Status{}; }, std::move(options));
  }

  // A store whose file work gives up after `stall` without progress, raising `ended` as
  // each worker ends; `options` hold the test's hook that stalls.
  std::unique_ptr<FileQuarantineStore> stallingStore(QuarantineStoreOptions options, std::chrono::milliseconds stall,
                                                     std::shared_ptr<testing::Signal> ended) {
    options.stallTimeout = stall;
    options.workerEnded = [ended] { ended->raise(); };
    return storeWith(std::move(options));
  }

  testing::TempDir tmp;
  const fs::path qdir = tmp / "Quarantine";
  const fs::path docs = tmp / "docs";
  Uuid productKey = *Uuid::parse(kProductKey);
  int saves = 0;
  std::function<Status()> onSave;
  testing::MemoryOriginalPaths originals;
  FileQuarantineStore store{qdir, [this] { return productKey; }, originals, [this]() -> Status {
                              ++saves;
                              return onSave ? onSave() : ok();
                            }};
};

TEST_F(QuarantineStoreTest, QuarantineAndRestoreGiveTheFileBackByteForByte) {
  for (size_t n : {size_t{0}, size_t{5}, kCipherChunkSize + 3}) {
    SCOPED_TRACE(n);
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 131 + 7);
    const std::string path = document("report.docx", data);

    auto [info, err] = store.quarantine(path);
    ASSERT_FALSE(err) << err->message();
    ASSERT_EQ(info.Name.size(), 32u);
    EXPECT_EQ(info.Name.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(info.IsEncrypted);
    EXPECT_EQ(info.Dirpath, pathToUtf8(qdir));
    json::Writer expect;
    expect.beginObject();
    expect.key("name"), expect.string(info.Name), expect.key("isEncrypted"), expect.boolean(true);
    expect.key("dirpath"), expect.string(info.Dirpath);
    expect.endObject();
    EXPECT_EQ(toJson(info), expect.text());

    EXPECT_FALSE(pathExists(path));
    EXPECT_EQ(namesIn(qdir), std::vector<std::string>{info.Name});
    EXPECT_EQ(fs::file_size(qdir / info.Name), n + 28);
    EXPECT_EQ(originals.entries, (std::map<std::string, std::string>{{info.Name, path}}));

    auto [back, rerr] = store.restore(info.Name);
    ASSERT_FALSE(rerr) << rerr->message();
    EXPECT_EQ(back, (FileRestoreInfo{path, true}));
    EXPECT_EQ(content(path), data);
    EXPECT_TRUE(namesIn(qdir).empty());
    EXPECT_TRUE(originals.entries.empty());
    EXPECT_EQ(namesIn(docs), std::vector<std::string>{"report.docx"});  // no temporary file left
    fs::remove(path);
  }
}

TEST_F(QuarantineStoreTest, TheEntryIsSavedWhileTheOriginalStillExists) {
  const std::string path = document("a.txt", "only copy");
  bool checked = false;
  onSave = [&]() -> Status {
    if (checked) return ok();
    checked = true;
    const auto map = originals.entries;
    EXPECT_EQ(map.size(), 1u);
    if (map.size() == 1) {
      EXPECT_EQ(map.begin()->second, path);
      EXPECT_EQ(fs::file_size(qdir / map.begin()->first), 9u + 28);
    }
    // Still in place (the store holds it open, so only its directory entry is looked at).
    EXPECT_TRUE(pathExists(path));
    EXPECT_EQ(fs::file_size(pathFromUtf8(path)), 9u);
    return ok();
  };
  auto [info, err] = store.quarantine(path);
  ASSERT_FALSE(err);
  EXPECT_TRUE(checked);

  const int before = saves;
  ASSERT_FALSE(store.restore(info.Name).failed());
  EXPECT_EQ(saves, before + 1);  // the removal of the entry is saved too
}

TEST_F(QuarantineStoreTest, AFailedSaveKeepsTheOriginalAndLeavesNoTrace) {
  const std::string path = document("a.txt", "only copy");
  onSave = []() -> Status { return fail("write cache.json: No space left on device"); };
  auto [info, err] = store.quarantine(path);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "save program data: write cache.json: No space left on device");
  EXPECT_EQ(info, (FileQuarantineInfo{"", false, ""}));
  EXPECT_EQ(content(path), "only copy");
  EXPECT_TRUE(namesIn(qdir).empty());
  EXPECT_TRUE(originals.entries.empty());
}

TEST_F(QuarantineStoreTest, APathHoldingANulIsRefusedBeforeAnythingHappens) {
  const std::string path = document("a.txt", "kept");
  auto [info, err] = store.quarantine(path + std::string("\0.exe", 5));
  ASSERT_TRUE(err);
  EXPECT_NE(err->message().find("invalid argument"), std::string::npos) << err->message();
  EXPECT_EQ(toJson(info), "{}");
  EXPECT_EQ(content(path), "kept");
  EXPECT_TRUE(namesIn(qdir).empty());
  EXPECT_TRUE(originals.entries.empty());
  EXPECT_EQ(saves, 0);
}

TEST_F(QuarantineStoreTest, AMissingFileGivesAnEmptyRecord) {
  auto [info, err] = store.quarantine(pathToUtf8(docs / "gone.exe"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->isNotFound()) << err->message();
  EXPECT_NE(err->message().find("gone.exe"), std::string::npos);
  EXPECT_EQ(toJson(info), "{}");
  EXPECT_TRUE(namesIn(qdir).empty());
  EXPECT_TRUE(originals.entries.empty());
  EXPECT_EQ(saves, 0);
}

TEST_F(QuarantineStoreTest, ANameWithoutEntryIsNotRestored) {
  auto [info, err] = store.restore("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "Original path not found for 0123456789abcdef0123456789abcdef");
  EXPECT_EQ(toJson(info), "{}");
}

// Each failure leaves the file quarantined with its entry; once the cause is gone, the same
// restore succeeds.
TEST_F(QuarantineStoreTest, AFailedRestoreLeavesTheFileInQuarantine) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> cause, undo;
    std::function<void(const Error&)> check;
  };
  const Uuid otherKey = *Uuid::parse("00000000-0000-0000-0000-000000000001");
  const std::vector<Case> cases = {
      {"another product key", [&](const std::string&) { productKey = otherKey; },
       [&](const std::string&) { productKey = *Uuid::parse(kProductKey); },
       [](const Error& e) { EXPECT_EQ(e.message(), crypto::kAuthFailedMessage); }},
      {"the folder is gone", [&](const std::string&) { fs::remove_all(docs); },
       [&](const std::string&) { fs::create_directories(docs); },
       [](const Error& e) { EXPECT_TRUE(e.isNotFound()) << e.message(); }},
      {"the path is taken", [&](const std::string& path) { testing::writeText(pathFromUtf8(path), "newer file"); },
       [&](const std::string& path) {
         EXPECT_EQ(content(pathFromUtf8(path)), "newer file");
         fs::remove(pathFromUtf8(path));
       },
       [](const Error& e) { EXPECT_EQ(e.kind(), ErrorKind::kAlreadyExists) << e.message(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = document("a.txt", "the customer's only copy");
    auto [info, err] = store.quarantine(path);
    ASSERT_FALSE(err);
    const std::string sealed = content(qdir / info.Name);

    c.cause(path);
    auto [back, rerr] = store.restore(info.Name);
    ASSERT_TRUE(rerr);
    c.check(*rerr);
    EXPECT_EQ(toJson(back), "{}");
    EXPECT_EQ(content(qdir / info.Name), sealed);
    EXPECT_EQ(originals.entries.count(info.Name), 1u);
    EXPECT_LE(namesIn(docs).size(), 1u);  // nothing but a file that was there before
    c.undo(path);

    auto [again, aerr] = store.restore(info.Name);
    ASSERT_FALSE(aerr) << aerr->message();
    EXPECT_TRUE(again.IsDecrypted);
    EXPECT_EQ(content(pathFromUtf8(path)), "the customer's only copy");
    fs::remove(pathFromUtf8(path));
  }
}

TEST_F(QuarantineStoreTest, AnAlteredQuarantinedFileIsNeverRestored) {
  const std::string path = document("a.txt", "content");
  auto [info, err] = store.quarantine(path);
  ASSERT_FALSE(err);
  std::string sealed = content(qdir / info.Name);
  sealed[14] ^= 0x20;
  fs::remove(qdir / info.Name);
  testing::writeText(qdir / info.Name, sealed);

  auto [back, rerr] = store.restore(info.Name);
  ASSERT_TRUE(rerr);
  EXPECT_EQ(rerr->message(), crypto::kAuthFailedMessage);
  EXPECT_EQ(toJson(back), "{}");
  EXPECT_FALSE(pathExists(path));
  EXPECT_TRUE(namesIn(docs).empty());
  EXPECT_EQ(content(qdir / info.Name), sealed);
  EXPECT_EQ(originals.entries.count(info.Name), 1u);
}

// The product key as a configuration file carries it.
struct ProductKeyRecord {
  Uuid ProductKey;
  static constexpr auto jsonFields() { return std::tuple{json::field("productKey", &ProductKeyRecord::ProductKey)}; }
};

TEST_F(QuarantineStoreTest, TheProductKeyCountsInItsCanonicalFormOnly) {
  ProductKeyRecord upper;
  ASSERT_TRUE(json::decode(R"({"productKey":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})", upper));
  ProductKeyRecord braced;
  ASSERT_TRUE(json::decode(R"({"productKey":"{6f9619ff-8b86-d011-b42d-00c04fc964ff}"})", braced));
  const auto key = quarantineKey(productKey);
  ASSERT_TRUE(key);
  EXPECT_EQ(quarantineKey(upper.ProductKey), key);
  EXPECT_EQ(quarantineKey(braced.ProductKey), key);
  EXPECT_EQ(md5Key(kProductKey), key);

  const std::string path = document("a.txt", "content");
  productKey = upper.ProductKey;
  auto [info, err] = store.quarantine(path);
  ASSERT_FALSE(err);
  productKey = *Uuid::parse(kProductKey);
  EXPECT_FALSE(store.restore(info.Name).failed());
  EXPECT_EQ(content(path), "content");
}

TEST_F(QuarantineStoreTest, DeleteTakesOnlyABareNameAndKeepsTheEntry) {
  const std::string path = document("a.txt", "content");
  auto [info, err] = store.quarantine(path);
  ASSERT_FALSE(err);
  testing::writeText(tmp / "x", "outside");
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "../x", "..\\x", "/x", std::string("x\0y", 3)}) {
    SCOPED_TRACE(name);
    auto s = store.remove(name);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("invalid quarantine name")) << s.error().message();
  }
  EXPECT_EQ(content(tmp / "x"), "outside");
  EXPECT_EQ(namesIn(qdir), std::vector<std::string>{info.Name});

  auto missing = store.remove("ffffffffffffffffffffffffffffffff");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound()) << missing.error().message();

  ASSERT_TRUE(store.remove(info.Name));
  EXPECT_TRUE(namesIn(qdir).empty());
  EXPECT_EQ(originals.entries.count(info.Name), 1u);
  auto [back, rerr] = store.restore(info.Name);
  ASSERT_TRUE(rerr);
  EXPECT_TRUE(rerr->isNotFound()) << rerr->message();
  EXPECT_EQ(toJson(back), "{}");
  EXPECT_EQ(originals.entries.count(info.Name), 1u);
}

TEST_F(QuarantineStoreTest, ConcurrentQuarantinesAndRestoresKeepEveryFile) {
  constexpr int kFiles = 8;
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) paths.push_back(document(std::string(1, 'f').append(std::to_string(i)), std::string(5000 + i, 'a' + i)));
  std::vector<FileQuarantineInfo> infos(kFiles);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kFiles; ++i)
      threads.emplace_back([&, i] {
        auto [info, err] = store.quarantine(paths[i]);
        EXPECT_FALSE(err);
        infos[i] = info;
      });
  }
  EXPECT_EQ(originals.entries.size(), size_t{kFiles});
  EXPECT_EQ(namesIn(qdir).size(), size_t{kFiles});
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kFiles; ++i)
      threads.emplace_back([&, i] { EXPECT_FALSE(store.restore(infos[i].Name).failed()); });
  }
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(content(paths[i]), std::string(5000 + i, 'a' + i));
  EXPECT_TRUE(originals.entries.empty());
}

// A file whose reading stalls: the quarantine gives up after the stall timeout with the
// original, the folder and the map as they were, while another file's quarantine goes
// through meanwhile; the abandoned worker, released after its store is gone, leaves no
// copy behind, and the path is free for the next quarantine.
TEST_F(QuarantineStoreTest, AStalledQuarantineTimesOutWithoutHoldingUpOtherFiles) {
  auto held = std::make_shared<FirstCallHeld>();
  auto ended = std::make_shared<testing::Signal>();
  QuarantineStoreOptions options;
  options.beforeRead = [held] { held->hold(); };
  auto stalling = stallingStore(options, std::chrono::milliseconds(200), ended);
  const std::string stuck = document("stuck.docx", "stuck content");
  const std::string other = document("other.docx", "other content");

  auto [info, err] = stalling->quarantine(stuck);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "quarantine " + stuck + ": timed out after 200 ms without progress");
  EXPECT_EQ(toJson(info), "{}");
  EXPECT_TRUE(originals.entries.empty());

  auto [otherInfo, otherErr] = stalling->quarantine(other);
  ASSERT_FALSE(otherErr) << otherErr->message();
  EXPECT_FALSE(pathExists(other));

  stalling.reset();
  held->release();
  ASSERT_TRUE(ended->waitFor(3));  // the stalled worker; the other file's copy and removal
  EXPECT_EQ(content(pathFromUtf8(stuck)), "stuck content");
  EXPECT_EQ(namesIn(qdir), std::vector<std::string>{otherInfo.Name});
  EXPECT_EQ(originals.entries, (std::map<std::string, std::string>{{otherInfo.Name, other}}));

  auto [again, againErr] = store.quarantine(stuck);
  ASSERT_FALSE(againErr) << againErr->message();
  EXPECT_FALSE(pathExists(stuck));
}

// Every stuck worker keeps a thread: once eight are stuck, file work is refused at once,
// with nothing touched, until they have ended.
TEST_F(QuarantineStoreTest, ManyStuckWorkersRefuseFurtherWorkUntilTheyEnd) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  auto ended = std::make_shared<testing::Signal>();
  QuarantineStoreOptions options;
  options.beforeRead = [gate] {
    std::unique_lock lock(gate->mutex);
    gate->opened.wait_for(lock, std::chrono::seconds(30), [&] { return gate->open; });
  };
  // Long enough for every worker to reach its read on a loaded machine: one given up on
  // before that rolls back and ends at once, and is no longer stuck.
  auto stalling = stallingStore(options, std::chrono::milliseconds(300), ended);
  for (int i = 0; i < 8; ++i) {
    const std::string path = document("stuck" + std::to_string(i) + ".docx", "stuck content");
    auto [info, err] = stalling->quarantine(path);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "quarantine " + path + ": timed out after 300 ms without progress");
  }
  const std::string next = document("next.docx", "next content");
  auto [info, err] = stalling->quarantine(next);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "quarantine " + next + ": refused: 8 earlier file operations are still stuck without progress");
  auto [back, backErr] = stalling->restore("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(backErr);
  EXPECT_TRUE(backErr->message().starts_with("restore 0123456789abcdef0123456789abcdef: refused: ")) << backErr->message();
  EXPECT_EQ(content(pathFromUtf8(next)), "next content");
  EXPECT_TRUE(namesIn(qdir).empty());
  EXPECT_TRUE(originals.entries.empty());

  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->opened.notify_all();
  ASSERT_TRUE(ended->waitFor(8));
  auto [again, againErr] = stalling->quarantine(next);
  ASSERT_FALSE(againErr) << againErr->message();
  EXPECT_FALSE(pathExists(next));
}

// Two quarantines of one file at once run one after the other: the first, held in its
// reading, takes the file; the second starts only then and finds nothing at the path.
TEST_F(QuarantineStoreTest, TwoQuarantinesOfOneFileRunOneAfterTheOther) {
  auto held = std::make_shared<FirstCallHeld>();
  auto reading = std::make_shared<testing::Signal>();
  QuarantineStoreOptions options;
  options.beforeRead = [held, reading] {
    reading->raise();
    held->hold();
  };
  auto holding = storeWith(options);
  const std::string path = document("twice.docx", "twice");
  WithError<FileQuarantineInfo> first, second;
  std::jthread firstCall([&] { first = holding->quarantine(path); });
  ASSERT_TRUE(reading->waitFor(1));
  std::jthread secondCall([&] { second = holding->quarantine(path); });
  held->release();
  firstCall.join();
  secondCall.join();

  ASSERT_FALSE(first.err) << first.err->message();
  ASSERT_TRUE(second.err);
  EXPECT_TRUE(second.err->isNotFound()) << second.err->message();
  EXPECT_EQ(toJson(second.value), "{}");
  EXPECT_EQ(namesIn(qdir), std::vector<std::string>{first.value.Name});
  EXPECT_EQ(originals.entries, (std::map<std::string, std::string>{{first.value.Name, path}}));
}

// The same for a restore whose decryption stalls: the file stays in quarantine with its
// entry, no temporary file is left beside the original path, another file's restore goes
// through meanwhile, and a later restore of the stalled one works.
TEST_F(QuarantineStoreTest, AStalledRestoreTimesOutAndLeavesTheFileInQuarantine) {
  const std::string stuck = document("stuck.docx", "stuck content");
  const std::string other = document("other.docx", "other content");
  auto [stuckInfo, e1] = store.quarantine(stuck);
  auto [otherInfo, e2] = store.quarantine(other);
  ASSERT_FALSE(e1 || e2);

  auto held = std::make_shared<FirstCallHeld>();
  auto ended = std::make_shared<testing::Signal>();
  QuarantineStoreOptions options;
  options.beforeDecrypt = [held] { held->hold(); };
  auto stalling = stallingStore(options, std::chrono::milliseconds(200), ended);

  auto [info, err] = stalling->restore(stuckInfo.Name);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(),
            "restore " + stuckInfo.Name + " to " + stuck + ": timed out after 200 ms without progress");
  EXPECT_EQ(toJson(info), "{}");

  auto [back, backErr] = stalling->restore(otherInfo.Name);
  ASSERT_FALSE(backErr) << backErr->message();
  EXPECT_EQ(content(pathFromUtf8(other)), "other content");

  stalling.reset();
  held->release();
  ASSERT_TRUE(ended->waitFor(2));  // the stalled restore and the other one
  EXPECT_FALSE(pathExists(stuck));
  EXPECT_EQ(namesIn(docs), std::vector<std::string>{"other.docx"});
  EXPECT_EQ(namesIn(qdir), std::vector<std::string>{stuckInfo.Name});
  EXPECT_EQ(originals.entries, (std::map<std::string, std::string>{{stuckInfo.Name, stuck}}));

  auto [again, againErr] = store.restore(stuckInfo.Name);
  ASSERT_FALSE(againErr) << againErr->message();
  EXPECT_EQ(content(pathFromUtf8(stuck)), "stuck content");
}

// A file on a FUSE file system is not quarantined, and nothing is restored into a folder
// on one; everything stays as it was.
TEST_F(QuarantineStoreTest, FilesAndFoldersOnFuseAreRefused) {
  const fs::path mount = docs / "mount";
  fs::create_directories(mount);
  QuarantineStoreOptions options;
  options.onFuse = [mount](const fs::path& p) -> Result<bool> { return p.parent_path() == mount; };
  auto guarded = storeWith(options);

  const std::string mounted = pathToUtf8(mount / "mounted.docx");
  testing::writeText(mount / "mounted.docx", "on the mount");
  auto [info, err] = guarded->quarantine(mounted);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "open " + mounted + ": on a FUSE file system, not quarantined");
  EXPECT_EQ(toJson(info), "{}");
  EXPECT_EQ(content(mount / "mounted.docx"), "on the mount");
  EXPECT_TRUE(namesIn(qdir).empty());
  EXPECT_TRUE(originals.entries.empty());

  // A file quarantined from a folder that has become a mount point since.
  auto [local, localErr] = guarded->quarantine(document("local.docx", "local"));
  ASSERT_FALSE(localErr) << localErr->message();
  const std::string into = pathToUtf8(mount / "local.docx");
  originals.entries[local.Name] = into;
  auto [back, backErr] = guarded->restore(local.Name);
  ASSERT_TRUE(backErr);
  EXPECT_EQ(backErr->message(), "restore to " + into + ": the folder is on a FUSE file system");
  EXPECT_EQ(toJson(back), "{}");
  EXPECT_EQ(namesIn(mount), std::vector<std::string>{"mounted.docx"});
  EXPECT_EQ(namesIn(qdir), std::vector<std::string>{local.Name});
  EXPECT_EQ(originals.entries, (std::map<std::string, std::string>{{local.Name, into}}));
}

// A user renames the hashed malware away and puts a decoy at its name, or changes the
// content: the scan's quarantine takes nothing and says so; the file that was hashed and is
// unchanged is taken, whichever digest was flagged.
TEST_F(QuarantineStoreTest, AScanHitQuarantinesOnlyTheFileThatWasHashed) {
  enum class Change { kNone, kSwapped, kOtherContent };
  struct Case {
    Change change;
    crypto::DigestAlgorithm flagged;
  };
  const Case cases[] = {{Change::kNone, crypto::DigestAlgorithm::kMd5},
                        {Change::kNone, crypto::DigestAlgorithm::kSha1},
                        {Change::kNone, crypto::DigestAlgorithm::kSha256},
                        {Change::kSwapped, crypto::DigestAlgorithm::kMd5},
                        {Change::kOtherContent, crypto::DigestAlgorithm::kSha1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.change));
    const std::string path = document("malware.exe", "the hashed malware");
    ScannedFile seen = scanOf(path, c.flagged);
    if (c.change == Change::kSwapped) {
      fs::rename(pathFromUtf8(path), docs / "hidden.exe");
      testing::writeText(pathFromUtf8(path), "a decoy of any size");
    }
    if (c.change == Change::kOtherContent) seen.flagged.bytes[0] ^= 1;  // the same file, other content

    auto [info, err] = store.quarantine(path, seen);
    if (c.change == Change::kNone) {
      ASSERT_FALSE(err) << err->message();
      EXPECT_FALSE(pathExists(path));
      EXPECT_EQ(namesIn(qdir), std::vector<std::string>{info.Name});
      ASSERT_FALSE(store.restore(info.Name).failed());
      EXPECT_EQ(content(pathFromUtf8(path)), "the hashed malware");
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message(), "file changed since it was scanned: " + path);
      EXPECT_EQ(toJson(info), "{}");
      EXPECT_TRUE(namesIn(qdir).empty());  // no copy left
      EXPECT_TRUE(originals.entries.empty());
      if (c.change == Change::kSwapped) {
        EXPECT_EQ(content(pathFromUtf8(path)), "a decoy of any size");
        EXPECT_EQ(content(docs / "hidden.exe"), "the hashed malware");
      } else {
        EXPECT_EQ(content(pathFromUtf8(path)), "the hashed malware");
      }
    }
    fs::remove_all(docs);
    fs::create_directories(docs);
  }
}

// The named file is taken; its content lives on under its other names, which is said.
TEST_F(QuarantineStoreTest, AFileWithOtherNamesIsQuarantinedWithAWarning) {
  const std::string path = document("linked.exe", "content with two names");
  std::error_code ec;
  fs::create_hard_link(pathFromUtf8(path), docs / "other-name.exe", ec);
  if (ec) GTEST_SKIP() << "this file system makes no hard links: " << ec.message();
  for (const bool scanned : {true, false}) {
    SCOPED_TRACE(scanned);
    testing::LogCapture logs;
    auto [info, err] = scanned ? store.quarantine(path, scanOf(path)) : store.quarantine(path);
    ASSERT_FALSE(err) << err->message();
    EXPECT_FALSE(pathExists(path));
    EXPECT_EQ(content(docs / "other-name.exe"), "content with two names");
    const auto warned = logs.withMessage("Quarantined file has other links");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::kWarn);
    EXPECT_EQ(warned[0].keys(), (std::vector<std::string>{"path", "links"}));
    EXPECT_EQ(warned[0].attr("path"), path);
    EXPECT_EQ(warned[0].attr("links"), "2");
    ASSERT_FALSE(store.restore(info.Name).failed());
    // The restored file is a copy: one name again.
    testing::LogCapture again;
    auto [info2, err2] = store.quarantine(path);
    ASSERT_FALSE(err2);
    EXPECT_TRUE(again.withMessage("Quarantined file has other links").empty());
    ASSERT_FALSE(store.restore(info2.Name).failed());
    fs::remove(pathFromUtf8(path));
    fs::create_hard_link(docs / "other-name.exe", pathFromUtf8(path));
  }
}

// Room for the copy and a reserve of 64 MiB, or 1 % of the volume when that is more; the
// original stays when there is not.
TEST_F(QuarantineStoreTest, AFileIsQuarantinedOnlyWhenTheVolumeHasRoomForItAndAReserve) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  EXPECT_EQ(quarantineReserve(0), 64 * kMiB);
  EXPECT_EQ(quarantineReserve(6400 * kMiB), 64 * kMiB);
  EXPECT_EQ(quarantineReserve(100 * kGiB), kGiB);

  auto real = volumeSpace(qdir);
  ASSERT_TRUE(real) << real.error().message();
  EXPECT_GT(real->total, 0u);
  EXPECT_LE(real->available, real->total);

  const std::string data(1000, 'x');
  const uint64_t copy = data.size() + 28;
  struct Case {
    VolumeSpace space;
    bool fits;
  };
  const Case cases[] = {
      {{copy + 64 * kMiB, kGiB}, true},
      {{copy + 64 * kMiB - 1, kGiB}, false},
      {{copy + kGiB, 100 * kGiB}, true},
      {{copy + kGiB - 1, 100 * kGiB}, false},
      {{0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.space.available);
    const std::string path = document("big.iso", data);
    std::vector<fs::path> asked;
    QuarantineStoreOptions options;
    options.volumeSpace = [&](const fs::path& folder) -> Result<VolumeSpace> {
      asked.push_back(folder);
      return c.space;
    };
    auto limited = storeWith(options);
    auto [info, err] = limited->quarantine(path);
    EXPECT_EQ(asked, std::vector<fs::path>{qdir});
    if (c.fits) {
      ASSERT_FALSE(err) << err->message();
      ASSERT_FALSE(limited->restore(info.Name).failed());
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(toJson(info), "{}");
    EXPECT_EQ(content(pathFromUtf8(path)), data);
    EXPECT_TRUE(namesIn(qdir).empty());
    EXPECT_TRUE(originals.entries.empty());
    if (c.space.total == kGiB) {
      EXPECT_EQ(err->message(), "not enough free space to quarantine " + path +
                                    ": 67109892 bytes needed (the file's 1000 and a reserve of 67108864), 67109891 "
                                    "available in " + pathToUtf8(qdir));
    }
  }

  // A volume whose room cannot be told is not written to.
  const std::string path = document("big.iso", data);
  QuarantineStoreOptions failing;
  failing.volumeSpace = [](const fs::path&) -> Result<VolumeSpace> { return fail("statvfs /q: Input/output error"); };
  auto unknown = storeWith(failing);
  auto [info, err] = unknown->quarantine(path);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "statvfs /q: Input/output error");
  EXPECT_EQ(content(pathFromUtf8(path)), data);
  EXPECT_TRUE(namesIn(qdir).empty());
}

// Copies written at the same moment count against the room together: with room for one
// copy and the reserve, a second quarantine begun while the first is still writing is
// refused (the first's claim left out of what it says is available), and the first ends.
TEST_F(QuarantineStoreTest, CopiesBeingWrittenAtOnceShareTheRoom) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  const std::string data(1000, 'x');
  const uint64_t copy = data.size() + 28;
  const VolumeSpace space{2 * copy + 64 * kMiB - 1, kGiB};
  std::mutex mu;
  std::condition_variable cv;
  bool firstReading = false, letFirstGo = false;
  QuarantineStoreOptions options;
  options.volumeSpace = [&](const fs::path&) -> Result<VolumeSpace> { return space; };
  options.beforeRead = [&] {
    std::unique_lock lock(mu);
    if (firstReading) return;
    firstReading = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return letFirstGo; });
  };
  auto limited = storeWith(options);
  const std::string first = document("first.iso", data), second = document("second.iso", data);
  WithError<FileQuarantineInfo> firstOutcome;
  std::thread t([&] { firstOutcome = limited->quarantine(first); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return firstReading; }));
  }
  auto [info, err] = limited->quarantine(second);
  {
    std::lock_guard lock(mu);
    letFirstGo = true;
    cv.notify_all();
  }
  t.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "not enough free space to quarantine " + second + ": 67109892 bytes needed (the file's " +
                                "1000 and a reserve of 67108864), " + std::to_string(space.available - copy) +
                                " available in " + pathToUtf8(qdir));
  EXPECT_EQ(content(pathFromUtf8(second)), data);
  ASSERT_FALSE(firstOutcome.err) << firstOutcome.err->message();
  // The claim ends with its copy: the next quarantine finds the room the volume gives.
  auto [third, thirdErr] = limited->quarantine(second);
  EXPECT_FALSE(thirdErr) << thirdErr->message();
}

// Above what one GCM nonce may encrypt (2^36 - 32 bytes; lowered here) a file is refused
// before anything is read or written.
TEST_F(QuarantineStoreTest, AFileAboveTheEncryptionLimitIsRefusedUpFront) {
  EXPECT_EQ(QuarantineStoreOptions{}.maxFileBytes, kMaxSealedPlainBytes);
  bool read = false;
  QuarantineStoreOptions options;
  options.maxFileBytes = 10;
  options.beforeRead = [&] { read = true; };
  auto limited = storeWith(options);
  const std::string fits = document("ten.bin", "0123456789");
  auto [info, err] = limited->quarantine(fits);
  ASSERT_FALSE(err) << err->message();
  EXPECT_TRUE(read);

  read = false;
  const std::string path = document("eleven.bin", "0123456789a");
  auto [info2, err2] = limited->quarantine(path);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->message(),
            "file too large to quarantine: " + path + ": 11 bytes, more than the 10 bytes one encryption may hold");
  EXPECT_FALSE(read);
  EXPECT_EQ(toJson(info2), "{}");
  EXPECT_EQ(content(pathFromUtf8(path)), "0123456789a");
  EXPECT_EQ(namesIn(qdir), std::vector<std::string>{info.Name});
}

}  // namespace
}  // namespace corvel::quarantine
