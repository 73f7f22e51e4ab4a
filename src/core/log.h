// Logging: one process-wide structured logger writing JSON lines to a rotating file.
//
// Until the log file is opened, records go to standard error as text lines
// ("2021/06/01 08:30:15 INFO Message key=value"), INFO and above only. `run` replaces the
// handler once with the JSON handler over the rotator; its threshold is `loggerLevel`.
//
// JSON line: {"time":"<RFC 3339, local offset>","level":"INFO","msg":"...",<attributes>}
// followed by "\n", written with a single write; "<", ">" and "&" are not escaped.
// Attribute values: texts and errors (their message) as strings, integers and floats as
// numbers (shortest exact form), booleans, times as RFC 3339 strings, an absent value as
// null, records, lists and maps as their JSON encoding (an error inside them as {}).
//
// Logging never throws and never blocks on compression; a record that cannot be written
// is dropped without notice.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/fs/file.h"
#include "base/json/codec.h"
#include "base/result.h"
#include "base/timestamp.h"
#include "base/uuid.h"

namespace corvel::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view levelName(Level level);

// ---- attributes ------------------------------------------------------------------------

// A record's value: the formatter's argument type (nothing, text, numbers, booleans, errors,
// encoded JSON).
using AttrValue = Arg;

struct Attr {
  std::string key;
  AttrValue value;
};

inline AttrValue toAttr(const std::filesystem::path& p) { return AttrValue::text(pathToUtf8(p)); }
inline AttrValue toAttr(std::nullptr_t) { return AttrValue(); }
// Texts, numbers, booleans, errors, timestamps, UUIDs: as the formatter takes them.
template <class T>
  requires requires(const T& v) { toArg(v); }
AttrValue toAttr(const T& v) {
  return toArg(v);
}
template <class T>
AttrValue toAttr(const std::optional<T>& v) {
  return v ? toAttr(*v) : AttrValue();
}
// Records, lists and maps: their JSON encoding (log lines do not escape "<>&").
template <class T>
  requires requires(json::Writer& w, const T& v) { json::Codec<T>::encode(w, v); } &&
           (!requires(const T& v) { toArg(v); }) && (!std::is_convertible_v<const T&, std::filesystem::path>)
AttrValue toAttr(const T& v) {
  json::Writer w(false);
  json::encodeValue(w, v);
  return AttrValue::json(w.take());
}

// ---- handlers --------------------------------------------------------------------------

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool enabled(Level level) const = 0;
  // Formats and writes one record; never throws.
  virtual void handle(const Timestamp& time, Level level, std::string_view msg, std::span<const Attr> attrs) = 0;
};

// Where a handler's lines go.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Writes one whole line (with its "\n"); returns false when it was dropped.
  virtual bool writeLine(std::string_view line) = 0;
};

// The start-up handler: text lines to standard error, INFO and above. The logger starts
// with it; exposed for tests.
std::unique_ptr<Handler> newTextHandler();
// Formats one start-up text line (without the newline), for the handler and its tests.
std::string formatTextLine(const Timestamp& localTime, Level level, std::string_view msg, std::span<const Attr> attrs);

// The JSON handler: lines to `sink`, written when the level is at least `*threshold`.
std::unique_ptr<Handler> newJSONHandler(std::shared_ptr<LineSink> sink, const std::atomic<int>* threshold);
// Formats one JSON line (with its "\n").
std::string formatJSONLine(const Timestamp& localTime, Level level, std::string_view msg, std::span<const Attr> attrs);

// ---- the rotator -----------------------------------------------------------------------

// maxBackups <= 0 keeps every backup.
struct RotatorSettings {
  std::filesystem::path filename;
  uint64_t maxSizeBytes = 52'428'800;
  int maxBackups = 9;
  bool compress = true;
};

// A size-based rotating log file. Thread-safe; compression and pruning run on its own
// background thread and never hold up a write.
class LogRotator final : public LineSink {
 public:
  explicit LogRotator(RotatorSettings settings);
  ~LogRotator() override;  // stops the background thread after its current job
  LogRotator(const LogRotator&) = delete;
  LogRotator& operator=(const LogRotator&) = delete;

  // Appends the data, rotating first when it would make the file exceed the maximum.
  // "write length %d exceeds maximum file size %d" when one record is too long.
  Status write(std::string_view data);
  bool writeLine(std::string_view line) override { return write(line).has_value(); }

  // Waits until the background thread has no pending work (for tests and benchmarks).
  void waitIdle();

  // The backup file name (without the directory) for a rotation at `utc`, in UTC whatever
  // the timestamp's offset: "<name>-2021-06-01T08-30-15.123<ext>".
  static std::string backupName(const std::filesystem::path& filename, const Timestamp& utc);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- the process logger ----------------------------------------------------------------

class Logger {
 public:
  constexpr Logger() = default;

  template <class... KV>
  void debug(std::string_view msg, const KV&... kv) {
    log(Level::kDebug, msg, kv...);
  }
  template <class... KV>
  void info(std::string_view msg, const KV&... kv) {
    log(Level::kInfo, msg, kv...);
  }
  template <class... KV>
  void warn(std::string_view msg, const KV&... kv) {
    log(Level::kWarn, msg, kv...);
  }
  template <class... KV>
  void error(std::string_view msg, const KV&... kv) {
    log(Level::kError, msg, kv...);
  }

  // Attributes are alternating keys and values.
  template <class... KV>
  void log(Level level, std::string_view msg, const KV&... kv) {
    static_assert(sizeof...(KV) % 2 == 0, "attributes are key/value pairs");
    Handler& h = handler();
    if (!h.enabled(level)) return;
    try {
      std::vector<Attr> attrs;
      attrs.reserve(sizeof...(KV) / 2);
      collect(attrs, kv...);
      emit(h, level, msg, attrs);
    } catch (...) {
      // Out of memory while collecting the attributes: the record is dropped.
    }
  }

  // Replaces the handler; the logger keeps it for the rest of the process, since other
  // threads may still be using it. A null handler restores the start-up text handler.
  void setHandler(std::unique_ptr<Handler> h);
  Handler& handler();

 private:
  static void collect(std::vector<Attr>&) {}
  template <class K, class V, class... Rest>
  static void collect(std::vector<Attr>& out, const K& key, const V& value, const Rest&... rest) {
    out.push_back(Attr{std::string(key), toAttr(value)});
    collect(out, rest...);
  }
  void emit(Handler& h, Level level, std::string_view msg, std::span<const Attr> attrs);

  std::atomic<Handler*> handler_{nullptr};
};

// The process-wide logger and its threshold (starts at INFO, read on every record).
extern Logger logger;
extern std::atomic<int> loggerLevel;

// Lower-cases the text and looks it up ("debug", "info", "warn", "error"). Otherwise
// returns the current threshold with "unsupported log level: %s" (the lower-cased text).
WithError<Level> lookupLogLevel(std::string_view level);

// Sets `loggerLevel`; on an unknown text leaves it unchanged and returns the error.
Status setLoggerLevel(std::string_view level);

Level currentLevel();

// Opens the rotating JSON log on `path` and makes it the process logger's handler.
void useFileLogger(const std::filesystem::path& path);

}  // namespace corvel::log

namespace corvel {
using log::logger;
}
