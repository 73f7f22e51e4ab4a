#include "scan/file_tree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/fs/file.h"
#include "scan/scan_test_util.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace corvel::scan {
namespace {

namespace fs = std::filesystem;
using corvel::testing::ScopedEnv;
using corvel::testing::TempDir;
using testing::LogCapture;
using testing::writeBytes;

constexpr char kSep = kPathSeparator;
constexpr char kListSep = kPathSeparator == '\\' ? ';' : ':';

// The form a test itself must use for a path that may be longer than the classic Windows
// limit.
fs::path longForm(const fs::path& p) {
  if constexpr (fs::path::preferred_separator == L'\\') {
    fs::path abs = fs::absolute(p);
    abs.make_preferred();
    return fs::path(L"\\\\?\\" + abs.wstring());
  } else {
    return p;
  }
}

// Walks `root` into a queue big enough never to block, and gives the profiles' paths.
std::vector<std::string> walkPaths(const std::string& root, const ProfileLimits& limits,
                                   const std::vector<std::string>& mts = {"*"}) {
  ProfileQueue queue(100000);
  getFileHashProfiles(root, mts, limits, queue);
  queue.close();
  std::vector<std::string> paths;
  std::vector<FileHashProfile> taken;
  while (queue.takeAll(taken, std::chrono::steady_clock::now())) {
    for (const auto& p : taken) paths.push_back(p.Path);
    taken.clear();
  }
  return paths;
}

class FileTreeTest : public ::testing::Test {
 protected:
  void put(const fs::path& rel, const std::string& content) {
    fs::create_directories(longForm((dir_.path() / rel).parent_path()));
    writeBytes(longForm(dir_.path() / rel), content);
  }
  std::string root() const { return pathToUtf8(dir_.path()); }
  std::string at(std::initializer_list<const char*> parts) const {
    std::string p = root();
    for (const char* part : parts) p += kSep + std::string(part);
    return p;
  }

  ProfileLimits limits_{.minFileSizeBytes = 13, .maxFileSizeBytes = 1000};
  TempDir dir_;
};

TEST_F(FileTreeTest, DepthFirstInByteOrderWithTheQuietSkips) {
  LogCapture logs;
  put("b.txt", "content of b.txt");
  put("A.txt", "content of A.txt");
  put("a/z.bin", "content of a/z.bin");
  put("a/sub/deep.txt", "content of deep.txt");
  put("a/empty/.keep", "");          // too small: no line
  put("c.txt", "tiny");               // too small: no line
  put("pic.pdf", "%PDF-1.7 and more"); // not requested: no line
  put("big.bin", std::string(1000, 'x'));  // too large: a DEBUG line
  put("same1.txt", "identical content");
  put("same2.txt", "identical content");

  const auto paths = walkPaths(root(), limits_, {"application/octet-stream", "", "application/zip"});
  EXPECT_EQ(paths, (std::vector<std::string>{at({"A.txt"}), at({"a", "sub", "deep.txt"}), at({"a", "z.bin"}),
                                             at({"b.txt"}), at({"same1.txt"}), at({"same2.txt"})}));
  const auto lines = logs.records();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(logs.messages());
  EXPECT_EQ(lines[0].level, log::Level::kDebug);
  EXPECT_EQ(lines[0].msg, "Error when collecting hash profile");
  EXPECT_EQ(lines[0].attr("err"), "skipping " + at({"big.bin"}) + ": file too large: >=1000 bytes");

  // A root that already ends in the separator gets no second one.
  const auto again = walkPaths(root() + kSep, limits_, {"*"});
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[0], at({"A.txt"}));
}

// Small files leave their MD5 to the profiler's worker while the walk goes on, larger ones
// are hashed whole or chunk by chunk: whatever the mix, the queue gets every profile in
// walk order with its own digests.
TEST_F(FileTreeTest, ProfilesComeInWalkOrderWithTheirOwnDigestsWhateverTheirSizes) {
  limits_.maxFileSizeBytes = 64 << 20;
  // Around the small, mid-sized and pipelined boundaries; then more tiny files than the
  // ring has pieces, and 200 KiB files that cannot all fit in the ring at once, so pieces
  // start again at its start while others wait.
  std::vector<size_t> sizes = {20, 300 << 10, 5000, (2 << 20) + 3, 100, 262144, 262145, 70000,
                               1 << 20, 15, (1 << 20) - 1, 8192, 40, 131072, 3 << 20, 999};
  for (size_t i = 0; i < 300; ++i) sizes.push_back(13 + i % 97);  // the smallest profiled
  for (size_t i = 0; i < 7; ++i) sizes.push_back(200000 + i);
  sizes.push_back(4 << 20);
  for (size_t i = 0; i < 5; ++i) sizes.push_back(250000 - i);
  std::vector<std::pair<std::string, std::string>> files;  // path, content, in walk order
  uint32_t x = 7;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string content(sizes[i], '\0');
    for (auto& c : content) c = static_cast<char>(x = x * 1664525u + 1013904223u);
    const std::string name = "f" + std::to_string(1000 + i) + ".bin";
    put(name, content);
    files.emplace_back(at({name.c_str()}), std::move(content));
  }
  // As fast as it goes, and with a worker so slow that the walk keeps filling the ring.
  for (const bool slowWorker : {false, true}) {
    SCOPED_TRACE(slowWorker ? "slow worker" : "worker at full speed");
    HashProfilerOptions options;
    if (slowWorker) options.beforeWorkerPiece = [] { std::this_thread::sleep_for(std::chrono::microseconds(300)); };
    ProfileQueue queue(100000);
    EXPECT_TRUE(walkFiletreeRoots({root()}, {"*"}, limits_, queue, nullptr, options).has_value());
    std::vector<FileHashProfile> got, taken;
    while (queue.takeAll(taken, std::chrono::steady_clock::now())) {
      for (auto& p : taken) got.push_back(std::move(p));
      taken.clear();
    }
    ASSERT_EQ(got.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i].first);
      EXPECT_EQ(got[i].Path, files[i].first);
      EXPECT_EQ(crypto::toHex(got[i].MD5.view()), testing::md5Hex(files[i].second));
      EXPECT_EQ(crypto::toHex(got[i].SHA1.view()), testing::sha1Hex(files[i].second));
      EXPECT_EQ(crypto::toHex(got[i].SHA256.view()), testing::sha256Hex(files[i].second));
    }
  }
}

// Deeper than the directories the walk keeps open and longer than the classic Windows
// path limit: every level's files come in depth-first order, the ones after a
// subdirectory included.
TEST_F(FileTreeTest, DeepTreesAreWalkedCompletely) {
  constexpr int kDepth = 60;
  std::vector<std::string> want;
  fs::path rel;
  std::string text = root();
  std::vector<std::string> after;
  for (int i = 0; i < kDepth; ++i) {
    put(rel / "f.txt", "first file at level " + std::to_string(i));
    put(rel / "zz.txt", "last file at level " + std::to_string(i));
    want.push_back(text + kSep + "f.txt");
    after.push_back(text + kSep + "zz.txt");
    const std::string name = "level-" + std::to_string(100 + i);
    rel /= name;
    text += kSep + name;
  }
  EXPECT_GT(text.size(), 300u);
  want.insert(want.end(), after.rbegin(), after.rend());
  EXPECT_EQ(walkPaths(root(), limits_), want);
}

// An exception in the walk (here from a read hook) ends the walk with an error and a
// closed queue, not the process; a queue whose taker gave up lets a walk blocked on a
// full queue run to its end.
TEST_F(FileTreeTest, AnExceptionEndsTheWalkAndAnAbandonedQueueFreesIt) {
  for (int i = 0; i < 5; ++i) put("f" + std::to_string(i) + ".txt", "the content of file number " + std::to_string(i));
  {
    LogCapture logs;
    HashProfilerOptions options;
    options.beforeRead = [](uint64_t) { throw std::runtime_error("disk on fire"); };
    ProfileQueue queue(10);
    const Status walked = walkFiletreeRoots({root()}, {"*"}, limits_, queue, nullptr, options);
    ASSERT_FALSE(walked.has_value());
    EXPECT_EQ(walked.error().message(), "Error when walking file tree: disk on fire");
    EXPECT_EQ(logs.withMessage("Error when walking file tree").size(), 1u);
    std::vector<FileHashProfile> taken;
    EXPECT_FALSE(queue.takeAll(taken, std::chrono::steady_clock::now()));
  }
  ProfileQueue queue(1);
  std::thread walk([&] { EXPECT_TRUE(walkFiletreeRoots({root()}, {"*"}, limits_, queue).has_value()); });
  std::vector<FileHashProfile> taken;
  ASSERT_TRUE(queue.takeAll(taken, std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  queue.abandon();
  walk.join();  // would wait for ever for room without the abandon
}

// A scan task that takes nothing for longer than maxFileOpenSecs (a hit with slow
// quarantines) must not cost the file the walk has open: profiles wait for room in the
// queue only once their file is closed, so the watchdog has nothing to close.
TEST_F(FileTreeTest, AFullQueueNeverCostsTheOpenFile) {
  for (int i = 0; i < 4; ++i) put("f" + std::to_string(i) + ".txt", "the content of file " + std::to_string(i));
  limits_.maxFileOpenSecs = 1;
  ProfileQueue queue(1);
  std::thread walk([&] { EXPECT_TRUE(walkFiletreeRoots({root()}, {"*"}, limits_, queue).has_value()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the watchdog's second
  std::vector<std::string> paths;
  std::vector<FileHashProfile> taken;
  while (queue.takeAll(taken, std::chrono::steady_clock::now() + std::chrono::minutes(1))) {
    for (const auto& p : taken) paths.push_back(p.Path);
    taken.clear();
  }
  walk.join();
  EXPECT_EQ(paths, (std::vector<std::string>{at({"f0.txt"}), at({"f1.txt"}), at({"f2.txt"}), at({"f3.txt"})}));
}

// A file the watchdog closed under a read that took too long is counted as not scanned,
// with its path; the files the filters leave out are not.
TEST_F(FileTreeTest, FilesThatCouldNotBeReadAreCounted) {
  put("a-slow.txt", "a file whose read hangs");
  put("b-tiny", "x");  // below the minimum size
  put("c-fine.txt", "a file read at once");
  limits_.maxFileOpenSecs = 1;
  HashProfilerOptions options;
  int reads = 0;
  options.beforeRead = [&reads](uint64_t) {
    if (reads++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  };
  ScanProgress progress;
  ProfileQueue queue(10);
  EXPECT_TRUE(walkFiletreeRoots({root()}, {"*"}, limits_, queue, &progress, options).has_value());
  EXPECT_EQ(progress.unread.count(), 1u);
  EXPECT_EQ(progress.unread.paths(), std::vector<std::string>{at({"a-slow.txt"})});
  std::vector<FileHashProfile> taken;
  ASSERT_TRUE(queue.takeAll(taken, std::chrono::steady_clock::now()));
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].Path, at({"c-fine.txt"}));
}

// A large file handed to the worker that fails after the walk has gone on is counted
// before a file after it that fails at once: "Files not scanned" lists them in walk order.
TEST_F(FileTreeTest, AFileHandedOffThatFailsIsCountedInItsPlace) {
  put("a-big.bin", std::string(1 << 20, 'a'));
  put("b-small.txt", std::string(5000, 'b'));
  put("c-fine.txt", "a file read at once");
  limits_.maxFileSizeBytes = 64 << 20;
  limits_.maxFileOpenSecs = 1;
  HashProfilerOptions options;
  // Both reads wait past the watchdog's second, on whichever thread reads them.
  options.beforeReadOf = [](std::string_view path, uint64_t offset) {
    const bool big = path.ends_with("a-big.bin") && offset == 512 * 1024;
    const bool small = path.ends_with("b-small.txt");
    if (big || small) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  };
  ScanProgress progress;
  ProfileQueue queue(10);
  EXPECT_TRUE(walkFiletreeRoots({root()}, {"*"}, limits_, queue, &progress, options).has_value());
  EXPECT_EQ(progress.unread.paths(), (std::vector<std::string>{at({"a-big.bin"}), at({"b-small.txt"})}));
  std::vector<FileHashProfile> taken;
  ASSERT_TRUE(queue.takeAll(taken, std::chrono::steady_clock::now()));
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].Path, at({"c-fine.txt"}));
}

TEST_F(FileTreeTest, ARootThatCannotBeListedCostsOneWarning) {
  LogCapture logs;
  put("ok/file.txt", "a file of the second root");
  ProfileQueue queue(10);
  EXPECT_TRUE(walkFiletreeRoots({pathToUtf8(dir_ / "missing"), pathToUtf8(dir_ / "ok")}, {"*"}, limits_, queue).has_value());
  std::vector<FileHashProfile> taken;
  ASSERT_TRUE(queue.takeAll(taken, std::chrono::steady_clock::now()));
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].Path, pathToUtf8(dir_ / "ok") + kSep + "file.txt");
  taken.clear();
  EXPECT_FALSE(queue.takeAll(taken, std::chrono::steady_clock::now()));  // closed after the last root
  const auto warns = logs.withMessage("Error when walking file tree");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, log::Level::kWarn);
  EXPECT_NE(warns[0].attr("err").find(pathToUtf8(dir_ / "missing")), std::string::npos) << warns[0].attr("err");
}

TEST(ProfileQueue, HandsOverInOrderAndHoldsTheProducerAtItsCapacity) {
  ProfileQueue queue(3);
  std::thread producer([&] {
    for (int i = 0; i < 50; ++i) {
      FileHashProfile p;
      p.Path = std::to_string(i);
      queue.push(std::move(p));
    }
    queue.close();
  });
  std::vector<std::string> got;
  std::vector<FileHashProfile> taken;
  while (queue.takeAll(taken, std::chrono::steady_clock::now() + std::chrono::seconds(5))) {
    EXPECT_LE(taken.size(), 3u);
    for (auto& p : taken) got.push_back(p.Path);
    taken.clear();
  }
  producer.join();
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], std::to_string(i));
}

// Long paths fill the queue before its count does (a deep tree's paths are long): the
// producer waits once 4 MiB of paths are queued, and a single profile always fits.
TEST(ProfileQueue, PathsOfManyMegabytesHoldTheProducerToo) {
  ProfileQueue queue(1000);
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    for (int i = 0; i < 12; ++i) {
      FileHashProfile p;
      p.Path.assign(size_t{1} << 20, static_cast<char>('a' + i));
      queue.push(std::move(p));
      pushed.fetch_add(1);
    }
    queue.close();
  });
  std::vector<FileHashProfile> taken;
  std::string got;
  size_t most = 0;
  while (queue.takeAll(taken, std::chrono::steady_clock::now() + std::chrono::seconds(5))) {
    most = std::max(most, taken.size());
    for (auto& p : taken) got.push_back(p.Path[0]);
    taken.clear();
  }
  producer.join();
  EXPECT_EQ(got, "abcdefghijkl");
  EXPECT_LE(most, 4u);  // 4 MiB of paths at most, never the count of 1000
  FileHashProfile huge;
  huge.Path.assign(size_t{8} << 20, 'h');
  ProfileQueue one(10);
  one.push(std::move(huge));  // larger than the limit alone: taken, not held for ever
  ASSERT_TRUE(one.takeAll(taken, std::chrono::steady_clock::now()));
  EXPECT_EQ(taken.size(), 1u);
}

TEST(ProfileQueue, TakingTimesOutEmptyUntilClosed) {
  ProfileQueue queue(99);
  std::vector<FileHashProfile> taken;
  EXPECT_TRUE(queue.takeAll(taken, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  EXPECT_TRUE(taken.empty());
  FileHashProfile p;
  p.Path = "one";
  queue.push(std::move(p));  // fewer than wake the consumer: taken at the deadline
  EXPECT_TRUE(queue.takeAll(taken, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  ASSERT_EQ(taken.size(), 1u);
  taken.clear();
  queue.close();
  EXPECT_FALSE(queue.takeAll(taken, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

TEST(FiletreeRoots, TheEnvironmentNamesTheRoots) {
  const std::string s(1, kListSep);
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"one", {"one"}},
      {"a" + s + "b" + s + s + "c" + s, {"a", "b", "c"}},
      {s, {}},
  };
  for (const auto& [value, roots] : cases) EXPECT_EQ(splitScanRoots(value), roots) << value;

  testing::LogCapture log;
  {
    ScopedEnv env("CORVEL_SCAN_ROOTS", "first" + s + "second");
    auto roots = getFiletreeRoots();
    ASSERT_TRUE(roots.has_value());
    EXPECT_EQ(*roots, (std::vector<std::string>{"first", "second"}));
    const auto said = log.withMessage("Scan roots from environment");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].level, log::Level::kInfo);
    EXPECT_EQ(said[0].attr("roots"), R"(["first","second"])");
  }
  ScopedEnv unset("CORVEL_SCAN_ROOTS", std::nullopt);
  log.clear();
  auto roots = getFiletreeRoots();
  EXPECT_TRUE(log.withMessage("Scan roots from environment").empty());
  ASSERT_TRUE(roots.has_value()) << roots.error().message();
  EXPECT_FALSE(roots->empty());
}

}  // namespace
}  // namespace corvel::scan
