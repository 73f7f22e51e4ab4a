#include "scan/hash_profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/fs/file.h"
#include "scan/document_files.h"
#include "scan/scan_test_util.h"
#include "support/test_util.h"

namespace corvel::scan {
namespace {

using corvel::testing::TempDir;
using testing::md5Hex;
using testing::sha1Hex;
using testing::sha256Hex;
using testing::writeBytes;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(20, 'p');
const std::string kJpeg = std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11) + std::string(20, 'j');
const std::string kPdf = "%PDF-1.7\n" + std::string(20, 'd');
const std::string kText = "just some words of text\n";
const std::string kExe20 = std::string("MZ") + std::string(18, '\0');

std::string bytesOf(size_t n, uint32_t seed, std::string_view head = {}) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  std::copy_n(head.begin(), std::min(head.size(), n), s.begin());
  return s;
}

class HashProfileTest : public ::testing::Test {
 protected:
  std::string put(const std::string& name, const std::string& content) {
    writeBytes(dir_ / name, content);
    return pathToUtf8(dir_ / name);
  }
  // A profiler that records the offset of every content read into `offsets`.
  static std::unique_ptr<HashProfiler> readRecordingProfiler(std::vector<uint64_t>& offsets) {
    HashProfilerOptions options;
    options.beforeRead = [&offsets](uint64_t offset) { offsets.push_back(offset); };
    auto profiler = HashProfiler::create({}, options);
    return profiler ? std::move(*profiler) : nullptr;
  }
  // The profiles, in order, are those of the (path, content) pairs.
  static void expectProfilesOf(const std::vector<FileHashProfile>& got,
                               const std::vector<std::pair<std::string, std::string>>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].Path, want[i].first);
      EXPECT_EQ(crypto::toHex(got[i].MD5.view()), md5Hex(want[i].second)) << want[i].first;
      EXPECT_EQ(crypto::toHex(got[i].SHA1.view()), sha1Hex(want[i].second)) << want[i].first;
      EXPECT_EQ(crypto::toHex(got[i].SHA256.view()), sha256Hex(want[i].second)) << want[i].first;
    }
  }
  TempDir dir_;
};

TEST_F(HashProfileTest, FiltersInTheirOrderWithTheirTexts) {
  struct Case {
    const char* name;
    std::string content;
    int64_t min, max;
    std::vector<std::string> mts;
    std::string error;  // with "{p}" for the path; empty: profiled
  };
  const Case cases[] = {
      {"empty", "", 13, 1000, {"*"}, "skipping {p}: file too small: <13 bytes"},
      {"one byte short", std::string(12, 'x'), 13, 1000, {"*"}, "skipping {p}: file too small: <13 bytes"},
      {"too small before its kind", kPng.substr(0, 10), 13, 1000, {"image"}, "skipping {p}: file too small: <13 bytes"},
      {"exactly the minimum", std::string(13, 'x'), 13, 1000, {"*"}, ""},
      {"text is unknown", kText, 13, 1000, {"image"}, "skipping {p}: mimetype not requested: unknown"},
      {"text by an empty entry", kText, 13, 1000, {"image", ""}, ""},
      {"nothing requested", kText, 13, 1000, {}, "skipping {p}: mimetype not requested: unknown"},
      {"png by its type", kPng, 13, 1000, {"image"}, ""},
      {"jpeg by its type", kJpeg, 13, 1000, {"image"}, ""},
      {"pdf is no image", kPdf, 13, 1000, {"image"}, "skipping {p}: mimetype not requested: pdf"},
      {"case counts", kPng, 13, 1000, {"IMAGE/PNG"}, "skipping {p}: mimetype not requested: png"},
      {"a star subtype is no wildcard", kPng, 13, 1000, {"image/*"}, "skipping {p}: mimetype not requested: png"},
      {"20-byte program", kExe20, 13, 1000, {"application/vnd.microsoft.portable-executable"}, ""},
      {"the first match decides", kPdf, 13, 1000, {"image/png", "*"}, ""},
      {"exactly the maximum", std::string(100, 'x'), 13, 100, {"*"}, "skipping {p}: file too large: >=100 bytes"},
      {"one byte under the maximum", std::string(99, 'x'), 13, 100, {"*"}, ""},
      {"maximum 0", kPng, 13, 0, {"image"}, "skipping {p}: file too large: >=0 bytes"},
      {"kind before the maximum", kPdf, 13, 0, {"image"}, "skipping {p}: mimetype not requested: pdf"},
      {"empty file, no minimum", "", 0, 1000, {"*"}, ""},
      {"empty file reads as zeros", "", 0, 1000, {"image"}, "skipping {p}: mimetype not requested: unknown"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const ProfileLimits limits{.minFileSizeBytes = c.min, .maxFileSizeBytes = c.max};
    const std::string path = put("case" + std::to_string(i++), c.content);
    auto p = getHashProfile(path, c.mts, limits);
    if (c.error.empty()) {
      ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().message();
      EXPECT_EQ(p->Path, path) << c.name;
      EXPECT_EQ(crypto::toHex(p->MD5.view()), md5Hex(c.content)) << c.name;
      EXPECT_EQ(crypto::toHex(p->SHA1.view()), sha1Hex(c.content)) << c.name;
      EXPECT_EQ(crypto::toHex(p->SHA256.view()), sha256Hex(c.content)) << c.name;
    } else {
      std::string want = c.error;
      want.replace(want.find("{p}"), 3, path);
      ASSERT_FALSE(p.has_value()) << c.name;
      EXPECT_EQ(p.error().message(), want) << c.name;
    }
  }
}

// Sizes around the whole-file buffer, the ring's chunks and its wrap, read with and
// without a kind check first: the digests are those of the content in one piece.
TEST_F(HashProfileTest, DigestsOfEverySizeWhicheverWayTheContentIsRead) {
  const size_t sizes[] = {2, 261, 262, 263, 65536 + 3, (1u << 20) - 1, 1u << 20, (1u << 20) + 1, (4u << 20) + 7};
  uint32_t seed = 1;
  for (const size_t n : sizes) {
    for (const bool kindFirst : {false, true}) {
      const std::string content = bytesOf(n, seed++, "MZ");
      const std::string path = put(std::to_string(seed) + ".bin", content);
      const std::vector<std::string> mts = kindFirst ? std::vector<std::string>{"application"} : std::vector<std::string>{"*"};
      auto p = getHashProfile(path, mts, {.minFileSizeBytes = 0});
      ASSERT_TRUE(p.has_value()) << n << ": " << p.error().message();
      EXPECT_EQ(crypto::toHex(p->MD5.view()), md5Hex(content)) << n << " " << kindFirst;
      EXPECT_EQ(crypto::toHex(p->SHA1.view()), sha1Hex(content)) << n << " " << kindFirst;
      EXPECT_EQ(crypto::toHex(p->SHA256.view()), sha256Hex(content)) << n << " " << kindFirst;
    }
  }
}

// The head is the start of the one pass over the content: never read twice, nothing read
// past the size, and a file that is not requested costs one read of at most 262 bytes.
TEST_F(HashProfileTest, ReadsEachByteOnceAndTheHeadFirstOnlyWhenTheKindMatters) {
  std::vector<uint64_t> offsets;
  const auto profiler = readRecordingProfiler(offsets);
  ASSERT_NE(profiler, nullptr);
  struct Case {
    const char* name;
    size_t size;
    std::vector<std::string> mts;
    std::vector<uint64_t> offsets;
  };
  const uint64_t k = 256 * 1024;
  const Case cases[] = {
      {"small, everything requested: one read", 5000, {"*"}, {0}},
      {"small, kind first", 5000, {"application"}, {0, 262}},
      {"not requested", 5000, {"image"}, {0}},
      {"big, everything requested", 5 * k + 10, {"*"}, {0, k, 2 * k, 3 * k, 4 * k, 5 * k}},
      {"big, kind first", 5 * k + 10, {"application"}, {0, 262, k, 2 * k, 3 * k, 4 * k, 5 * k}},
  };
  for (const auto& c : cases) {
    offsets.clear();
    const std::string content = bytesOf(c.size, 7, "MZ");
    const std::string path = put("read", content);
    ClosableFile f;
    ASSERT_TRUE(f.open(path).has_value());
    FileHashProfile out;
    const MimeSelection mts(c.mts);
    (void)profiler->profile(f, path, mts, out);
    EXPECT_EQ(offsets, c.offsets) << c.name;
    EXPECT_FALSE(f.isOpen()) << c.name;
  }
}

// A compound file or a zip that may be an Office package costs one read more, at an
// offset, to tell its kind; the content's read then goes on from the head's end, so the
// digests are those of the whole file.
TEST_F(HashProfileTest, OfficeFilesCostOneReadMoreAtAnOffset) {
  std::vector<uint64_t> offsets;
  const auto profiler = readRecordingProfiler(offsets);
  ASSERT_NE(profiler, nullptr);
  struct Case {
    const char* name;
    std::string content;
    std::string mts;
    ProfileOutcome outcome;
    std::vector<uint64_t> offsets;
  };
  const Case cases[] = {
      {"xlsx", testing::officePackage("xl/workbook.xml"),
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ProfileOutcome::kProfiled, {0, 262, 262}},
      {"docx is no zip", testing::officePackage("word/document.xml"), "application/zip", ProfileOutcome::kNotRequested,
       {0, 262}},
      {"xls, its directory in sector 1", testing::compoundFile(testing::rootWithStreams({"Workbook"})),
       "application/vnd.ms-excel", ProfileOutcome::kProfiled, {0, 1024, 262}},
  };
  for (const auto& c : cases) {
    offsets.clear();
    const std::string path = put("office", c.content);
    ClosableFile f;
    ASSERT_TRUE(f.open(path).has_value());
    FileHashProfile out;
    const std::vector<std::string> list{c.mts};
    const MimeSelection mts(list);
    const auto [outcome, err] = profiler->profile(f, path, mts, out);
    EXPECT_EQ(outcome, c.outcome) << c.name << ": " << (err ? err->message() : "");
    EXPECT_EQ(offsets, c.offsets) << c.name;
    if (c.outcome != ProfileOutcome::kProfiled) continue;
    EXPECT_EQ(crypto::toHex(out.MD5.view()), md5Hex(c.content)) << c.name;
    EXPECT_EQ(crypto::toHex(out.SHA1.view()), sha1Hex(c.content)) << c.name;
    EXPECT_EQ(crypto::toHex(out.SHA256.view()), sha256Hex(c.content)) << c.name;
  }
}

// Profiles handed on while MD5 is still running: a large file whose read fails after some
// of its chunks went to the worker gives no profile, and neither its bytes nor its
// digests' state reach the files around it; the others come complete and in order.
TEST_F(HashProfileTest, AReadThatFailsMidwayLeavesTheFilesAroundItWhole) {
  const uint64_t k = 256 * 1024;
  ClosableFile* current = nullptr;
  std::string failing;  // the file whose read at offset 2k fails
  std::string opened;
  HashProfilerOptions options;
  options.beforeRead = [&](uint64_t offset) {
    if (opened == failing && offset == 2 * k) current->close();
  };
  auto profiler = HashProfiler::create({}, options);
  ASSERT_TRUE(profiler.has_value());
  struct Case {
    const char* name;
    size_t size;
    bool fails;
  };
  const Case cases[] = {{"a", 5000, false}, {"b", 6 * k, true},  {"c", 3 * k + 1, false},
                        {"d", 70, false},   {"e", 5 * k, true},  {"f", 300000, false}, {"g", 100, false}};
  std::vector<std::pair<std::string, std::string>> want;  // path, content
  std::vector<FileHashProfile> got;
  const HashProfiler::Sink sink = [&got](FileHashProfile&& p) { got.push_back(std::move(p)); };
  const std::vector<std::string> all{"*"};
  const MimeSelection mts(all);
  uint32_t seed = 40;
  for (const auto& c : cases) {
    const std::string content = bytesOf(c.size, seed++);
    const std::string path = put(c.name, content);
    if (c.fails) failing = path;
    if (!c.fails) want.emplace_back(path, content);
    ClosableFile f;
    ASSERT_TRUE(f.open(path).has_value());
    current = &f;
    opened = path;
    EXPECT_EQ((*profiler)->profileTo(f, path, mts, sink).value, c.fails ? ProfileOutcome::kFailed : ProfileOutcome::kProfiled)
        << c.name;
  }
  (*profiler)->flush(sink);
  expectProfilesOf(got, want);
}

// Small files go to the worker whole while it keeps up and get their SHA digests here once
// it falls behind (the first file always goes whole: nothing waits then). A worker slowed
// in the middle of a run makes the walk take both ways by turns; larger files come between
// them. Every profile has the digests of its own content, in order.
TEST_F(HashProfileTest, SmallFilesHashedByEitherThreadKeepTheirOwnDigestsInOrder) {
  std::atomic<bool> slow{false};
  HashProfilerOptions options;
  options.beforeWorkerPiece = [&slow] {
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  auto profiler = HashProfiler::create({.minFileSizeBytes = 0}, options);
  ASSERT_TRUE(profiler.has_value());
  std::vector<std::pair<std::string, std::string>> want;  // path, content
  std::vector<FileHashProfile> got;
  const HashProfiler::Sink sink = [&got](FileHashProfile&& p) { got.push_back(std::move(p)); };
  const std::vector<std::string> all{"*"};
  const MimeSelection mts(all);
  for (uint32_t i = 0; i < 120; ++i) {
    slow = i >= 30 && i < 90;
    const size_t size = i % 40 == 17 ? 300000 + i : (i % 40 == 33 ? (1u << 20) + i : 8000 + 37 * i);
    const std::string content = bytesOf(size, 900 + i);
    const std::string path = put("s" + std::to_string(i), content);
    want.emplace_back(path, content);
    ClosableFile f;
    ASSERT_TRUE(f.open(path).has_value());
    ASSERT_EQ((*profiler)->profileTo(f, path, mts, sink).value, ProfileOutcome::kProfiled) << i;
  }
  (*profiler)->flush(sink);
  expectProfilesOf(got, want);
}

// Large files handed to the worker whole while the calling thread hashes others alone:
// every profile comes complete, with its own content's digests, in the order the files
// were given; a file whose read fails gives no profile and one failure (at once when it
// was hashed here, through the failure sink in its place among the profiles when it was
// handed off); a file that shrinks ends early; an empty file and small files between
// large ones keep their places. Run with the worker at full speed and slowed, so that
// both threads take large files.
TEST_F(HashProfileTest, LargeFilesHandedOffComeInOrderAndFailInTheirPlace) {
  const size_t k = 256 * 1024;
  struct Case {
    const char* name;
    size_t size;
    enum { kWhole, kFails, kShrinks } how = kWhole;
  };
  const Case cases[] = {{"a", 5000},          {"b", 6 * k, Case::kFails}, {"c", 3 * k + 1},
                        {"d", 0},             {"e", 5 * k, Case::kShrinks}, {"f", k + 1},
                        {"g", 8 * k, Case::kFails}, {"h", 100},           {"i", 4 * k},
                        {"j", 7 * k},         {"k", 2 * k + 7},           {"l", 40000}};
  const std::thread::id caller = std::this_thread::get_id();
  for (const bool slowWorker : {false, true}) {
    SCOPED_TRACE(slowWorker ? "slow worker" : "worker at full speed");
    std::map<std::string, Case> byPath;
    ClosableFile* current = nullptr;
    HashProfilerOptions options;
    options.beforeReadOf = [&](std::string_view path, uint64_t offset) {
      const Case& c = byPath.at(std::string(path));
      if (std::this_thread::get_id() != caller && slowWorker) std::this_thread::sleep_for(std::chrono::milliseconds(3));
      if (offset != 2 * k) return;
      if (c.how == Case::kShrinks) std::filesystem::resize_file(pathFromUtf8(path), 2 * k + 5);
      if (c.how != Case::kFails) return;
      if (std::this_thread::get_id() == caller)
        current->close();  // the file given, still this thread's
      else
        throw std::runtime_error("read failed");  // on the worker: fails that file only
    };
    auto profiler = HashProfiler::create({.minFileSizeBytes = 0}, options);
    ASSERT_TRUE(profiler.has_value());
    std::vector<std::string> events;  // "p <path>" for a profile, "f <path>" for a failure through the sink
    std::vector<std::string> failedAtOnce;
    std::vector<std::pair<std::string, std::string>> want;  // path, content
    std::vector<std::string> order;                         // every event in the files' order
    std::vector<std::string> paths;
    uint32_t seed = 70;
    // Every file is made before the first is profiled: the hook reads byPath on the worker.
    for (const auto& c : cases) {
      std::string content = bytesOf(c.size, seed++);
      const std::string path = put(std::string(c.name) + (slowWorker ? "-slow" : ""), content);
      paths.push_back(path);
      byPath[path] = c;
      if (c.how == Case::kShrinks) content.resize(2 * k + 5);
      if (c.how == Case::kFails) {
        order.push_back("f " + path);
      } else {
        want.emplace_back(path, content);
        order.push_back("p " + path);
      }
    }
    size_t nextWant = 0;
    const HashProfiler::Sink sink = [&](FileHashProfile&& p) {
      events.push_back("p " + p.Path);
      ASSERT_LT(nextWant, want.size());
      const auto& w = want[nextWant++];
      EXPECT_EQ(p.Path, w.first);
      EXPECT_EQ(crypto::toHex(p.MD5.view()), md5Hex(w.second)) << p.Path;
      EXPECT_EQ(crypto::toHex(p.SHA1.view()), sha1Hex(w.second)) << p.Path;
      EXPECT_EQ(crypto::toHex(p.SHA256.view()), sha256Hex(w.second)) << p.Path;
    };
    (*profiler)->handOffLargeFiles([&](std::string_view path, Error&&) { events.push_back("f " + std::string(path)); });
    const std::vector<std::string> all{"*"};
    const MimeSelection mts(all);
    for (size_t i = 0; i < paths.size(); ++i) {
      const Case& c = cases[i];
      ClosableFile f;
      ASSERT_TRUE(f.open(paths[i]).has_value());
      current = &f;
      const auto [outcome, err] = (*profiler)->profileTo(f, paths[i], mts, sink);
      EXPECT_FALSE(f.isOpen()) << c.name;
      if (outcome == ProfileOutcome::kFailed) {
        EXPECT_EQ(c.how, Case::kFails) << c.name << ": " << (err ? err->message() : "");
        failedAtOnce.push_back("f " + paths[i]);
      } else {
        EXPECT_EQ(outcome, ProfileOutcome::kProfiled) << c.name;
      }
    }
    (*profiler)->flush(sink);
    // Failures told at once are not in the sink's sequence; the rest is in the files' order.
    std::vector<std::string> expected;
    for (const auto& e : order)
      if (std::find(failedAtOnce.begin(), failedAtOnce.end(), e) == failedAtOnce.end()) expected.push_back(e);
    EXPECT_EQ(events, expected);
    EXPECT_EQ(failedAtOnce.size() + std::count_if(events.begin(), events.end(), [](const std::string& e) {
                return e[0] == 'f';
              }),
              2u);
  }
}

// A walk of many large files of odd sizes: the worker takes several at once and reads them
// piece by piece side by side (their MD5s go through the vector lanes together), files
// join and leave its group as they come and end, and every profile is whole and in order.
TEST_F(HashProfileTest, LargeFilesHashedSideBySideKeepTheirDigestsAndOrder) {
  const size_t k = 1024;
  const size_t sizes[] = {257 * k, 3000 * k + 5, 300 * k + 63, 1024 * k, 900 * k + 1, 258 * k, 2048 * k + 64,
                          600 * k + 17, 1500 * k, 256 * k + 1, 777 * k + 7, 400 * k, 2500 * k + 3, 263 * k,
                          512 * k, 1200 * k + 11, 5000, 333 * k + 33, 700 * k, 260 * k + 9};
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mu;
  std::vector<std::string> workerReads;  // the paths the worker read, in its order
  HashProfilerOptions options;
  options.beforeReadOf = [&](std::string_view path, uint64_t) {
    if (std::this_thread::get_id() == caller) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the walk keeps handing files over
    std::lock_guard lock(mu);
    workerReads.emplace_back(path);
  };
  auto profiler = HashProfiler::create({.minFileSizeBytes = 0}, options);
  ASSERT_TRUE(profiler.has_value());
  std::vector<std::pair<std::string, std::string>> want;
  uint32_t seed = 900;
  for (const size_t size : sizes) {
    std::string content = bytesOf(size, seed);
    want.emplace_back(put("side-" + std::to_string(seed++), content), std::move(content));
  }
  std::vector<FileHashProfile> got;
  const HashProfiler::Sink sink = [&](FileHashProfile&& p) { got.push_back(std::move(p)); };
  (*profiler)->handOffLargeFiles([](std::string_view path, Error&& err) {
    ADD_FAILURE() << path << ": " << err.message();
  });
  const std::vector<std::string> all{"*"};
  const MimeSelection mts(all);
  for (const auto& [path, content] : want) {
    ClosableFile f;
    ASSERT_TRUE(f.open(path).has_value());
    EXPECT_EQ((*profiler)->profileTo(f, path, mts, sink).value, ProfileOutcome::kProfiled) << path;
  }
  (*profiler)->flush(sink);
  expectProfilesOf(got, want);
  // Side by side: the worker came back to a file after reading others in between, and had
  // more than two going at a time.
  std::lock_guard lock(mu);
  size_t mostAtOnce = 0;
  for (size_t i = 0; i < workerReads.size(); ++i) {
    std::set<std::string> between;
    size_t j = i + 1;
    for (; j < workerReads.size() && workerReads[j] != workerReads[i]; ++j) between.insert(workerReads[j]);
    if (j < workerReads.size()) mostAtOnce = std::max(mostAtOnce, between.size() + 1);
  }
  EXPECT_GE(mostAtOnce, 3u);
}

// Files handed off where reads take a while (a seek, a network round trip, a slow
// user-space file system): sharing the worker's reads must not keep a file open until its
// watchdog closes it, whether one file's reads are slow or every file's.
TEST_F(HashProfileTest, SlowReadsDoNotKeepTheFilesHandedOffOpenPastTheirWatchdog) {
  struct Case {
    const char* name;
    int slowFile;    // the one file whose reads are slow; -1: every file's
    int readMillis;  // each of its reads waits this long
  };
  const Case cases[] = {{"one", 0, 700}, {"all", -1, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> want;
    for (int i = 0; i < 8; ++i) {
      std::string content = bytesOf((1 << 20) + 5, 7000 + static_cast<uint32_t>(i));
      want.emplace_back(put(std::string(c.name) + std::to_string(i), content), std::move(content));
    }
    const std::string slowPath = c.slowFile >= 0 ? want[static_cast<size_t>(c.slowFile)].first : std::string();
    HashProfilerOptions options;
    options.beforeReadOf = [&](std::string_view path, uint64_t) {
      if (c.slowFile < 0 || path == slowPath) std::this_thread::sleep_for(std::chrono::milliseconds(c.readMillis));
    };
    auto profiler = HashProfiler::create({.minFileSizeBytes = 0, .maxFileOpenSecs = 2}, options);
    ASSERT_TRUE(profiler.has_value());
    std::vector<std::string> failed;
    (*profiler)->handOffLargeFiles([&](std::string_view path, Error&&) { failed.emplace_back(path); });
    std::vector<FileHashProfile> got;
    const HashProfiler::Sink sink = [&](FileHashProfile&& p) { got.push_back(std::move(p)); };
    const std::vector<std::string> all{"*"};
    const MimeSelection mts(all);
    for (const auto& [path, content] : want) {
      ClosableFile f;
      ASSERT_TRUE(f.open(path).has_value());
      (void)(*profiler)->profileTo(f, path, mts, sink);
    }
    (*profiler)->flush(sink);
    // Alone, the slow file needs nine reads of 700 ms: its watchdog closes it, and it only.
    std::vector<std::pair<std::string, std::string>> others;
    for (const auto& w : want)
      if (w.first != slowPath) others.push_back(w);
    EXPECT_EQ(failed, slowPath.empty() ? std::vector<std::string>{} : std::vector<std::string>{slowPath});
    expectProfilesOf(got, others);
  }
}

// A profiler that goes while a file handed off is still being read lets the worker stop
// at its next read and closes the file: nothing waits for the whole file, nothing leaks.
TEST_F(HashProfileTest, AProfilerThatGoesStopsTheFileHandedOff) {
  const std::string path = put("big", bytesOf(8 << 20, 5));
  std::atomic<int> reads{0};
  HashProfilerOptions options;
  options.beforeReadOf = [&](std::string_view, uint64_t) {
    ++reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  auto profiler = HashProfiler::create({}, options);
  ASSERT_TRUE(profiler.has_value());
  int failures = 0;
  (*profiler)->handOffLargeFiles([&](std::string_view, Error&&) { ++failures; });
  const std::vector<std::string> all{"*"};
  const MimeSelection mts(all);
  ClosableFile f;
  ASSERT_TRUE(f.open(path).has_value());
  const HashProfiler::Sink sink = [](FileHashProfile&&) { ADD_FAILURE() << "no profile expected"; };
  EXPECT_EQ((*profiler)->profileTo(f, path, mts, sink).value, ProfileOutcome::kProfiled);
  EXPECT_TRUE((*profiler)->hasHandedFiles());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  profiler->reset();
  EXPECT_LT(reads.load(), 32);  // of the file's 32 reads
  EXPECT_EQ(failures, 0);       // nobody is told any more
}

// A walk nobody waits for cancels the files it handed off: the flush after it returns once
// they stopped at their next read, each told as failed, and no profile comes.
TEST_F(HashProfileTest, ACancelledFileHandedOffStopsAndFails) {
  const std::string path = put("big", bytesOf(8 << 20, 6));
  std::atomic<int> reads{0};
  HashProfilerOptions options;
  options.beforeReadOf = [&](std::string_view, uint64_t) {
    ++reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  auto profiler = HashProfiler::create({}, options);
  ASSERT_TRUE(profiler.has_value());
  std::vector<std::string> failures;
  (*profiler)->handOffLargeFiles([&](std::string_view, Error&& err) { failures.push_back(err.message()); });
  const std::vector<std::string> all{"*"};
  const MimeSelection mts(all);
  ClosableFile f;
  ASSERT_TRUE(f.open(path).has_value());
  const HashProfiler::Sink sink = [](FileHashProfile&&) { ADD_FAILURE() << "no profile expected"; };
  EXPECT_EQ((*profiler)->profileTo(f, path, mts, sink).value, ProfileOutcome::kProfiled);
  (*profiler)->cancel();
  (*profiler)->flush(sink);
  EXPECT_LT(reads.load(), 32);  // of the file's 32 reads
  EXPECT_EQ(failures, std::vector<std::string>{"the scan was cancelled"});
  EXPECT_FALSE((*profiler)->hasHandedFiles());
}

TEST_F(HashProfileTest, AFileThatCannotBeOpenedGivesTheSystemsError) {
  auto p = getHashProfile(pathToUtf8(dir_ / "missing"), {"*"}, {});
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().isNotFound()) << p.error().message();
  EXPECT_NE(p.error().message().find(pathToUtf8(dir_ / "missing")), std::string::npos);
}

// A read that goes on past maxFileOpenSecs: the watchdog closes the file, the next read
// fails, and the watchdog says why. A file done in time leaves no line.
TEST_F(HashProfileTest, TheWatchdogClosesAFileOpenTooLong) {
  testing::LogCapture logs;
  const std::string slowPath = put("slow.exe", bytesOf(10000, 3, "MZ"));
  const std::string quickPath = put("quick.exe", bytesOf(10000, 4, "MZ"));

  bool slow = true;
  HashProfilerOptions options;
  // The read after the head waits until the watchdog has closed the file (or 30 s).
  options.beforeRead = [&](uint64_t offset) {
    if (slow && offset > 0) logs.waitFor("closed file: open for too long", std::chrono::seconds(30));
  };
  auto profiler = HashProfiler::create({.maxFileOpenSecs = 1}, options);
  ASSERT_TRUE(profiler.has_value());
  const std::vector<std::string> list{"application"};
  const MimeSelection mts(list);

  ClosableFile f;
  ASSERT_TRUE(f.open(slowPath).has_value());
  FileHashProfile out;
  const auto slowOutcome = (*profiler)->profile(f, slowPath, mts, out);
  EXPECT_EQ(slowOutcome.value, ProfileOutcome::kFailed);
  ASSERT_TRUE(slowOutcome.err.has_value());
  EXPECT_EQ(slowOutcome.err->message(), corvel::testing::closedFileReadError(slowPath));
  auto lines = logs.withMessage("closed file: open for too long");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::kDebug);
  EXPECT_EQ(lines[0].keys(), (std::vector<std::string>{"maxOpenSecs", "path"}));
  EXPECT_EQ(lines[0].attr("maxOpenSecs"), "1");
  EXPECT_EQ(lines[0].attr("path"), slowPath);

  slow = false;
  ASSERT_TRUE(f.open(quickPath).has_value());
  EXPECT_EQ((*profiler)->profile(f, quickPath, mts, out).value, ProfileOutcome::kProfiled);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(logs.withMessage("closed file: open for too long").size(), 1u);
}

}  // namespace
}  // namespace corvel::scan
