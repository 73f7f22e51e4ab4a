#include "core/log.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/format.h"

namespace corvel::log {
namespace {

namespace fs = std::filesystem;

// ---- helpers ---------------------------------------------------------------------------

// 2021-06-01T12:30:15.12Z seen from a zone four hours behind UTC.
const Timestamp kLocalTime(1622550615, 120'000'000, -4 * 3600);

void collectAttrs(std::vector<Attr>&) {}
template <class K, class V, class... Rest>
void collectAttrs(std::vector<Attr>& out, const K& key, const V& value, const Rest&... rest) {
  out.push_back(Attr{std::string(key), toAttr(value)});
  collectAttrs(out, rest...);
}
template <class... KV>
std::vector<Attr> attrs(const KV&... kv) {
  std::vector<Attr> out;
  collectAttrs(out, kv...);
  return out;
}

struct LogTestRecord {
  int64_t ID = 0;
  std::string Name;
  Error Err;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("id", &LogTestRecord::ID), json::field("name", &LogTestRecord::Name),
                      json::field("err", &LogTestRecord::Err)};
  }
};

// Collects the lines a handler writes; one entry per writeLine call.
class CaptureSink final : public LineSink {
 public:
  bool writeLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return true;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Reads with the C library's default sharing, so a file the rotator holds open (on
// Windows too) can be read.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The content of a complete gzip stream, or nothing when it is not one.
std::optional<std::string> gunzip(std::string_view gz) {
  if (gz.size() < 18 || static_cast<unsigned char>(gz[0]) != 0x1f || static_cast<unsigned char>(gz[1]) != 0x8b)
    return std::nullopt;
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int ret;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    ret = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (ret == Z_OK);
  const bool whole = ret == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole) return std::nullopt;
  return out;
}

std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A fresh directory of its own under the system's temporary directory.
class LogDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    std::random_device rd;
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = fs::temp_directory_path() /
           ("corvel-log-test-" + std::to_string(stamp) + "-" + std::to_string(counter++) + "-" + std::to_string(rd()));
    ASSERT_TRUE(fs::create_directories(dir_));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // File names in `d`, sorted.
  static std::vector<std::string> names(const fs::path& d) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(d, ec)) out.push_back(pathToUtf8(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> withSuffix(const std::vector<std::string>& all, std::string_view suffix) {
    std::vector<std::string> out;
    for (const auto& n : all)
      if (n.ends_with(suffix)) out.push_back(n);
    return out;
  }

  std::unique_ptr<LogRotator> rotator(const fs::path& file, uint64_t maxSize, int maxBackups = 9) {
    RotatorSettings s;
    s.filename = file;
    s.maxSizeBytes = maxSize;
    s.maxBackups = maxBackups;
    return std::make_unique<LogRotator>(s);
  }

  fs::path dir_;
};

// ---- JSON lines ------------------------------------------------------------------------

TEST(LogJsonLine, MembersInOrderWithEachAttributeEncoding) {
  const Timestamp utcTime(1622550615, 0, 0);
  const std::optional<int> absent;
  const std::string line = formatJSONLine(
      kLocalTime, Level::kInfo, "Executed command",
      attrs("path", "C:\\Windows", "err", Error("open x: Access is denied"), "count", -42, "size", uint64_t{18446744073709551615ULL},
            "tenth", 0.1, "five", 5.0, "big", 1e21, "tiny", 1e-7, "ok", true, "no", false, "when", utcTime, "none",
            absent, "nothing", nullptr, "rec", LogTestRecord{7, "a", Error("hidden")}, "errs",
            std::vector<Error>{Error("boom")}, "counts", std::map<std::string, int>{{"a", 1}, {"b", 2}}, "empty",
            std::vector<std::string>{}));
  EXPECT_EQ(line,
            "{\"time\":\"2021-06-01T08:30:15.12-04:00\",\"level\":\"INFO\",\"msg\":\"Executed command\","
            "\"path\":\"C:\\\\Windows\",\"err\":\"open x: Access is denied\",\"count\":-42,"
            "\"size\":18446744073709551615,\"tenth\":0.1,\"five\":5,\"big\":1e+21,\"tiny\":1e-7,"
            "\"ok\":true,\"no\":false,\"when\":\"2021-06-01T12:30:15Z\",\"none\":null,\"nothing\":null,"
            "\"rec\":{\"id\":7,\"name\":\"a\",\"err\":{}},\"errs\":[{}],\"counts\":{\"a\":1,\"b\":2},\"empty\":[]}\n");
  EXPECT_TRUE(json::parse(line)) << line;
}

TEST(LogJsonLine, LevelNames) {
  const struct {
    Level level;
    std::string_view name;
  } cases[] = {
      {Level::kDebug, "DEBUG"},
      {Level::kInfo, "INFO"},
      {Level::kWarn, "WARN"},
      {Level::kError, "ERROR"},
      {static_cast<Level>(2), "INFO"},
      {static_cast<Level>(12), "ERROR"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(levelName(c.level), c.name);
    const std::string line = formatJSONLine(kLocalTime, c.level, "m", {});
    EXPECT_NE(line.find(",\"level\":\"" + std::string(c.name) + "\",\"msg\":"), std::string::npos) << line;
  }
}

TEST(LogJsonLine, EscapesWhatJsonRequiresButNotHtmlCharacters) {
  const struct {
    std::string_view in;
    std::string_view encoded;
  } cases[] = {
      {"<a href=\"x\">&amp;</a>", R"("<a href=\"x\">&amp;</a>")"},
      {"line1\nline2\tend\r", R"("line1\nline2\tend\r")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"C:\\Temp\\x.exe", R"("C:\\Temp\\x.exe")"},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"Grüße ✓", "\"Grüße ✓\""},
  };
  for (const auto& c : cases) {
    const std::string line = formatJSONLine(kLocalTime, Level::kWarn, c.in, attrs(c.in, c.in));
    const std::string e(c.encoded);
    EXPECT_NE(line.find("\"msg\":" + e + "," + e + ":" + e + "}\n"), std::string::npos) << line;
    EXPECT_TRUE(json::parse(line)) << line;
  }
  // Records and lists as attributes keep "<>&" as they are too.
  const std::string line =
      formatJSONLine(kLocalTime, Level::kInfo, "m", attrs("list", std::vector<std::string>{"<&>"}));
  EXPECT_NE(line.find(R"("list":["<&>"]})"), std::string::npos) << line;
}

TEST(LogJsonLine, NonFiniteFloatsKeepTheLineValid) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::string line = formatJSONLine(
      kLocalTime, Level::kInfo, "m",
      attrs("nan", std::nan(""), "pos", inf, "neg", -inf, "inList", std::vector<double>{1.5, inf}));
  EXPECT_NE(line.find(R"("nan":"NaN","pos":"+Inf","neg":"-Inf","inList":[1.5,null]})"), std::string::npos) << line;
  EXPECT_TRUE(json::parse(line)) << line;
}

// ---- text lines ------------------------------------------------------------------------

TEST(LogTextLine, Format) {
  EXPECT_EQ(formatTextLine(kLocalTime, Level::kWarn, "Error when loading config",
                           attrs("count", 3, "ok", true, "ratio", 0.5, "path", "C:\\Windows", "err",
                                 Error("open cache.json: not found"), "when", Timestamp(1622550615, 0, 0))),
            "2021/06/01 08:30:15 WARN Error when loading config count=3 ok=true ratio=0.5 path=C:\\Windows "
            "err=\"open cache.json: not found\" when=2021-06-01T12:30:15Z");
  EXPECT_EQ(formatTextLine(Timestamp(0, 0, 0), Level::kInfo, "Started", {}), "1970/01/01 00:00:00 INFO Started");
}

TEST(LogTextLine, QuotesValuesOnlyWhenNeeded) {
  const struct {
    std::string_view value;
    std::string_view written;
  } cases[] = {
      {"plain", "plain"},
      {"C:\\Program Files", R"("C:\\Program Files")"},
      {"", R"("")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"tab\there", R"("tab\there")"},
      {"end\n", R"("end\n")"},
      {"\x7f", R"("\x7f")"},
      {"Grüße", "Grüße"},
      {"{\"a\":1}", R"("{\"a\":1}")"},
  };
  for (const auto& c : cases) {
    const std::string line = formatTextLine(kLocalTime, Level::kInfo, "m", attrs("k", c.value));
    EXPECT_EQ(line, "2021/06/01 08:30:15 INFO m k=" + std::string(c.written)) << c.value;
  }
}

// ---- levels ----------------------------------------------------------------------------

class LogLevelTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = loggerLevel.load(); }
  void TearDown() override { loggerLevel.store(saved_); }
  int saved_ = 0;
};

TEST_F(LogLevelTest, LookupIgnoresCase) {
  const struct {
    std::string_view text;
    Level level;
  } cases[] = {
      {"debug", Level::kDebug}, {"DEBUG", Level::kDebug}, {"Info", Level::kInfo},
      {"Warn", Level::kWarn},   {"wARN", Level::kWarn},   {"error", Level::kError},
  };
  loggerLevel.store(static_cast<int>(Level::kError));
  for (const auto& c : cases) {
    const auto [level, err] = lookupLogLevel(c.text);
    EXPECT_EQ(level, c.level) << c.text;
    EXPECT_FALSE(err) << c.text;
  }
}

TEST_F(LogLevelTest, UnknownTextGivesCurrentThresholdAndError) {
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"warning", "unsupported log level: warning"},
      {"", "unsupported log level: "},
      {"TRACE", "unsupported log level: trace"},
      {" info", "unsupported log level:  info"},
  };
  loggerLevel.store(static_cast<int>(Level::kWarn));
  for (const auto& c : cases) {
    const auto [level, err] = lookupLogLevel(c.text);
    EXPECT_EQ(level, Level::kWarn) << c.text;
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err->message(), c.message);
  }
}

TEST_F(LogLevelTest, SetLoggerLevelChangesThresholdOnlyOnSuccess) {
  loggerLevel.store(static_cast<int>(Level::kInfo));
  ASSERT_TRUE(setLoggerLevel("Warn"));
  EXPECT_EQ(currentLevel(), Level::kWarn);
  EXPECT_EQ(loggerLevel.load(), 4);

  const Status s = setLoggerLevel("warning");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unsupported log level: warning");
  EXPECT_EQ(currentLevel(), Level::kWarn);

  ASSERT_TRUE(setLoggerLevel("DEBUG"));
  EXPECT_EQ(loggerLevel.load(), -4);
}

// ---- handlers and the logger -----------------------------------------------------------

TEST(LogHandler, JsonHandlerReadsThresholdOnEveryRecord) {
  auto sink = std::make_shared<CaptureSink>();
  std::atomic<int> threshold{static_cast<int>(Level::kWarn)};
  Logger l;
  l.setHandler(newJSONHandler(sink, &threshold));

  l.debug("Hidden debug");
  l.info("Logging at level info");
  l.warn("Shown warn", "attempt", 2);
  l.error("Shown error", "err", Error("x"));
  threshold.store(static_cast<int>(Level::kDebug));
  l.debug("Shown debug");

  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::pair<std::string_view, std::string_view> want[] = {
      {"WARN", R"("msg":"Shown warn","attempt":2})"},
      {"ERROR", R"("msg":"Shown error","err":"x"})"},
      {"DEBUG", R"("msg":"Shown debug"})"},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    EXPECT_TRUE(line.ends_with(std::string(want[i].second) + "\n")) << line;
    auto v = json::parse(line);
    ASSERT_TRUE(v) << line;
    const json::Value* level = v->find("level");
    ASSERT_TRUE(level);
    EXPECT_EQ(level->text(), want[i].first);
    // The record time is now, in the local zone.
    const json::Value* time = v->find("time");
    ASSERT_TRUE(time);
    auto t = Timestamp::parse(time->text());
    ASSERT_TRUE(t) << time->text();
    EXPECT_LT(std::llabs(t->unixSeconds() - Timestamp::now().unixSeconds()), 60);
    EXPECT_EQ(t->offsetSeconds(), localOffsetSeconds(t->unixSeconds()));
  }
}

TEST(LogHandler, StartupHandlerWritesInfoAndAboveWhateverTheThreshold) {
  Logger l;
  const int saved = loggerLevel.load();
  loggerLevel.store(static_cast<int>(Level::kDebug));
  EXPECT_FALSE(l.handler().enabled(Level::kDebug));
  EXPECT_TRUE(l.handler().enabled(Level::kInfo));
  EXPECT_TRUE(l.handler().enabled(Level::kError));
  loggerLevel.store(saved);
  EXPECT_FALSE(newTextHandler()->enabled(Level::kDebug));
}

TEST(LogHandler, ReplacedHandlerStaysUsable) {
  auto first = std::make_shared<CaptureSink>();
  auto second = std::make_shared<CaptureSink>();
  std::atomic<int> threshold{0};
  Logger l;
  Handler& startup = l.handler();
  l.setHandler(newJSONHandler(first, &threshold));
  Handler& old = l.handler();
  EXPECT_NE(&old, &startup);
  l.setHandler(newJSONHandler(second, &threshold));

  // Another thread may still hold the old handler.
  old.handle(kLocalTime, Level::kInfo, "Late record", {});
  l.info("New record");
  ASSERT_EQ(first->lines().size(), 1u);
  EXPECT_NE(first->lines()[0].find("Late record"), std::string::npos);
  ASSERT_EQ(second->lines().size(), 1u);

  l.setHandler(nullptr);
  EXPECT_EQ(&l.handler(), &startup);
}

// ---- the rotator -----------------------------------------------------------------------

using LogRotatorTest = LogDirTest;

TEST(LogBackupName, Format) {
  const Timestamp at = Timestamp(1622536215, 123'456'789, 0);  // 2021-06-01T08:30:15.123456789Z
  const struct {
    fs::path file;
    Timestamp time;
    std::string_view name;
  } cases[] = {
      {"corvel.log", at, "corvel-2021-06-01T08-30-15.123.log"},
      {fs::path("logs") / "corvel.log", at.withOffset(-4 * 3600), "corvel-2021-06-01T08-30-15.123.log"},
      {"corvel.log", Timestamp(1622536215, 999'999'999, 0), "corvel-2021-06-01T08-30-15.999.log"},
      {"agent", Timestamp(1622536215, 0, 0), "agent-2021-06-01T08-30-15.000"},
      {"a.b.txt", Timestamp(946684799, 7'000'000, 0), "a.b-1999-12-31T23-59-59.007.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogRotator::backupName(c.file, c.time), c.name) << pathToUtf8(c.file);
}

TEST_F(LogRotatorTest, RecordReachingTheMaximumStaysThenTheNextOneRotates) {
  const fs::path file = dir_ / "corvel.log";
  auto r = rotator(file, 100);
  ASSERT_TRUE(r->write(std::string(60, 'a')));
  ASSERT_TRUE(r->write(std::string(40, 'b')));
  r->waitIdle();
  EXPECT_EQ(names(dir_), std::vector<std::string>{"corvel.log"});
  EXPECT_EQ(slurp(file).size(), 100u);

  ASSERT_TRUE(r->write("c\n"));
  r->waitIdle();
  EXPECT_EQ(slurp(file), "c\n");
  const auto all = names(dir_);
  ASSERT_EQ(all.size(), 2u);
  const auto gz = withSuffix(all, ".log.gz");
  ASSERT_EQ(gz.size(), 1u) << all[0];
  EXPECT_EQ(gunzip(slurp(dir_ / gz[0])), std::string(60, 'a') + std::string(40, 'b'));
}

TEST_F(LogRotatorTest, FirstRecordRotatesAnExistingFileThatWouldReachTheMaximum) {
  const struct {
    size_t existing;
    bool rotates;
  } cases[] = {{0, false}, {89, false}, {90, true}, {100, true}};
  const std::string record(10, 'n');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    const fs::path sub = dir_ / std::to_string(c.existing);
    ASSERT_TRUE(fs::create_directory(sub));
    const fs::path file = sub / "corvel.log";
    const std::string old(c.existing, 'o');
    spit(file, old);
    auto r = rotator(file, 100);
    ASSERT_TRUE(r->write(record));
    r->waitIdle();
    const auto gz = withSuffix(names(sub), ".gz");
    if (c.rotates) {
      EXPECT_EQ(slurp(file), record);
      ASSERT_EQ(gz.size(), 1u);
      EXPECT_EQ(gunzip(slurp(sub / gz[0])), old);
    } else {
      EXPECT_EQ(slurp(file), old + record);
      EXPECT_TRUE(gz.empty());
    }
    EXPECT_EQ(names(sub).size(), c.rotates ? 2u : 1u);
  }
}

TEST_F(LogRotatorTest, ManyQuickRotationsKeepTheNineNewestCompressedBackups) {
  const fs::path file = dir_ / "corvel.log";
  auto r = rotator(file, 64);
  std::vector<std::string> records;
  for (int i = 0; i < 12; ++i) {
    records.push_back(std::string(63, static_cast<char>('A' + i)) + "\n");
    ASSERT_TRUE(r->write(records.back())) << i;
  }
  r->waitIdle();
  const auto all = names(dir_);
  const auto gz = withSuffix(all, ".gz");
  ASSERT_EQ(gz.size(), 9u);
  ASSERT_EQ(all.size(), 10u) << "only the log file besides the compressed backups";
  EXPECT_EQ(slurp(file), records[11]);
  // Names sort by their time: the oldest two backups (records 0 and 1) are gone.
  for (size_t i = 0; i < gz.size(); ++i) {
    EXPECT_TRUE(gz[i].starts_with("corvel-") && gz[i].ends_with(".log.gz")) << gz[i];
    EXPECT_EQ(gunzip(slurp(dir_ / gz[i])), records[i + 2]) << gz[i];
  }
}

TEST_F(LogRotatorTest, RotationNeverReusesABackupNameAlreadyTaken) {
  // Names for the coming second are taken, every other one only as a .gz (a compressed
  // backup of an earlier run), so the rotation below has to move past them; reusing a name
  // whose .gz exists would overwrite that backup when the new one is compressed.
  const fs::path file = dir_ / "corvel.log";
  auto r = rotator(file, 10, 0);
  ASSERT_TRUE(r->write("first\n"));
  r->waitIdle();
  const Timestamp start = Timestamp::now();
  std::vector<std::string> taken;  // uncompressed names
  for (int ms = 0; ms < 1000; ++ms) {
    taken.push_back(LogRotator::backupName(file, start.addNanos(int64_t{ms} * 1'000'000)));
    spit(dir_ / (ms % 2 ? taken.back() + ".gz" : taken.back()), "old " + std::to_string(ms));
  }
  ASSERT_TRUE(r->write("second\n"));
  r->waitIdle();

  EXPECT_EQ(slurp(file), "second\n");
  std::set<std::string> known = {"corvel.log"};
  for (size_t i = 0; i < taken.size(); ++i) {
    const std::string gz = taken[i] + ".gz";
    known.insert(gz);
    const std::string old = "old " + std::to_string(i);
    if (i % 2)
      EXPECT_EQ(slurp(dir_ / gz), old) << gz;  // left alone
    else
      EXPECT_EQ(gunzip(slurp(dir_ / gz)), old) << gz;  // compressed by the rotator
  }
  std::vector<std::string> fresh;
  for (const auto& n : names(dir_))
    if (!known.contains(n)) fresh.push_back(n);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(gunzip(slurp(dir_ / fresh[0])), "first\n") << fresh[0];
}

TEST_F(LogRotatorTest, FirstOpenPrunesAndCompressesExistingBackups) {
  const fs::path file = dir_ / "corvel.log";
  std::vector<std::string> backups;
  for (int i = 0; i < 10; ++i) {
    backups.push_back(LogRotator::backupName(file, Timestamp(1622536215 + i, 0, 0)));
    spit(dir_ / backups.back(), "backup " + std::to_string(i) + "\n");
  }
  // The newest also has a .gz beside it (an interrupted compression): one backup, not two.
  spit(dir_ / (backups[9] + ".gz"), "partial");
  const std::vector<std::string> unrelated = {"corvel-latest.log", "corvel.log.1",
                                              "other-2021-06-01T08-30-15.000.log",
                                              "corvel-2021-13-01T08-30-15.000.log", "corvel-2021-06-01T08-30-15.000.txt"};
  for (const auto& n : unrelated) spit(dir_ / n, n);

  auto r = rotator(file, 1000);
  ASSERT_TRUE(r->write("x\n"));
  r->waitIdle();

  std::vector<std::string> want = unrelated;
  want.push_back("corvel.log");
  for (int i = 1; i < 10; ++i) want.push_back(backups[i] + ".gz");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(dir_), want);
  for (int i = 1; i < 10; ++i)
    EXPECT_EQ(gunzip(slurp(dir_ / (backups[i] + ".gz"))), "backup " + std::to_string(i) + "\n") << backups[i];
  for (const auto& n : unrelated) EXPECT_EQ(slurp(dir_ / n), n);
  EXPECT_EQ(slurp(file), "x\n");
}

TEST_F(LogRotatorTest, TooLongRecordIsRefusedAndWritesNothing) {
  const fs::path file = dir_ / "corvel.log";
  auto r = rotator(file, 10);
  Status s = r->write(std::string(11, 'x'));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "write length 11 exceeds maximum file size 10");
  EXPECT_FALSE(fs::exists(file));

  ASSERT_TRUE(r->write("hello\n"));
  EXPECT_FALSE(r->write(std::string(20, 'y')));
  ASSERT_TRUE(r->write("ok\n"));
  r->waitIdle();
  EXPECT_EQ(slurp(file), "hello\nok\n");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"corvel.log"});
}

TEST_F(LogRotatorTest, FailedOpenLosesTheRecordAndTheNextOneTriesAgain) {
  const fs::path file = dir_ / "later" / "corvel.log";
  auto r = rotator(file, 100);
  EXPECT_FALSE(r->write("lost\n"));
  ASSERT_TRUE(fs::create_directory(dir_ / "later"));
  ASSERT_TRUE(r->write("kept\n"));
  EXPECT_EQ(slurp(file), "kept\n");
}

TEST_F(LogRotatorTest, ConcurrentRecordsAreNeitherLostNorInterleaved) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 400;
  auto r = std::shared_ptr<LogRotator>(rotator(dir_ / "corvel.log", 16 * 1024, 1000));
  std::atomic<int> threshold{static_cast<int>(Level::kDebug)};
  Logger l;
  l.setHandler(newJSONHandler(r, &threshold));
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&l, t] {
        for (int i = 0; i < kRecords; ++i) l.info("Record", "thread", t, "seq", i, "pad", std::string(40, 'p'));
      });
  }
  r->waitIdle();

  std::string all = slurp(dir_ / "corvel.log");
  int backups = 0;
  for (const auto& n : names(dir_)) {
    if (n == "corvel.log") continue;
    ASSERT_TRUE(n.ends_with(".gz")) << n;
    auto content = gunzip(slurp(dir_ / n));
    ASSERT_TRUE(content) << n;
    all += *content;
    ++backups;
  }
  EXPECT_GT(backups, 5);
  std::set<std::pair<int64_t, int64_t>> seen;
  for (const auto& line : splitLines(all)) {
    auto v = json::parse(line);
    ASSERT_TRUE(v) << line;
    seen.emplace(static_cast<int64_t>(v->find("thread")->asDouble()), static_cast<int64_t>(v->find("seq")->asDouble()));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
  EXPECT_EQ(splitLines(all).size(), static_cast<size_t>(kThreads * kRecords));
}

// ---- the process logger ----------------------------------------------------------------

class LogFileLoggerTest : public LogDirTest {
 protected:
  void SetUp() override {
    LogDirTest::SetUp();
    saved_ = loggerLevel.load();
  }
  void TearDown() override {
    logger.setHandler(nullptr);
    loggerLevel.store(saved_);
    LogDirTest::TearDown();
  }
  int saved_ = 0;
};

TEST_F(LogFileLoggerTest, UseFileLoggerWritesJsonLinesAtTheLoggerLevel) {
  const fs::path file = dir_ / "corvel.log";
  useFileLogger(file);
  ASSERT_TRUE(setLoggerLevel("warn"));
  logger.info("Logging at level warn");
  logger.warn("Error when posting", "path", fs::path("a<b>&c"), "err", Error("timeout"));
  ASSERT_TRUE(setLoggerLevel("debug"));
  logger.debug("Logging at level debug");

  const auto lines = splitLines(slurp(file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(R"(,"level":"WARN","msg":"Error when posting","path":"a<b>&c","err":"timeout"})"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(R"(,"level":"DEBUG","msg":"Logging at level debug"})")) << lines[1];
  EXPECT_TRUE(lines[0].starts_with("{\"time\":\"")) << lines[0];
#ifndef _WIN32
  EXPECT_EQ(*filePermissions(file), 0600u);
#endif
}

}  // namespace
}  // namespace corvel::log
