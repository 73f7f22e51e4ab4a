/*
 * Formats log records as text or JSON lines and routes them through one swappable process-wide
 * handler. `handler()` returns the installed handler, or falls back to a never-freed stderr text
 * handler while none is set. `useFileLogger` installs a JSON handler over a never-destroyed
 * `LogRotator`, reading `loggerLevel` as its threshold, so `setLoggerLevel` affects later records.
 * Each installed handler is parked in a never-freed list, so a thread still holding an older
 * handler can keep calling it. The write paths swallow exceptions, so a failed record is dropped
 * rather than thrown.
 */
#include "core/log.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/format.h"
#include "base/text.h"

namespace corvel::log {

Logger logger;
// The JSON handler keeps a pointer to this counter and loads it on each record, so changes apply
// without reinstalling the handler.
std::atomic<int> loggerLevel{static_cast<int>(Level::kInfo)};

std::string_view levelName(Level level) {
  // A value between two named levels takes the name of the one below it.
  const int v = static_cast<int>(level);
  if (v < static_cast<int>(Level::kInfo)) return "DEBUG";
  if (v < static_cast<int>(Level::kWarn)) return "INFO";
  if (v < static_cast<int>(Level::kError)) return "WARN";
  return "ERROR";
}

namespace {

template <class T>
void appendNumber(std::string& out, T v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// ---- text lines ----

bool needsQuoting(std::string_view s) {
  // An empty value is quoted so that something visible follows the '='.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Spaces, controls, '=' and '"' would make key=value pairs ambiguous to split, so "a b" is
      // quoted while "abc" is not.
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
      ++i;
      continue;
    }
    size_t len;
    // A negative result marks invalid UTF-8; `len` gives how many bytes to skip.
    const int32_t cp = decodeUtf8(s, i, len);
    // Invalid bytes and the C1 controls would not survive unquoted.
    if (cp < 0 || (cp >= 0x80 && cp < 0xa0)) return true;
    i += len;
  }
  return false;
}

void appendTextValue(std::string& out, std::string_view s) {
  if (needsQuoting(s))
    out += quote(s);
  else
    out += s;
}

// ---- JSON lines ----

void appendJSONValue(std::string& out, const AttrValue& v) {
  switch (v.kind()) {
    case AttrValue::Kind::kNull: out += "null"; return;
    case AttrValue::Kind::kText:
    case AttrValue::Kind::kError: json::appendString(out, v.str(), false); return;
    case AttrValue::Kind::kInt: appendNumber(out, v.asInt()); return;
    case AttrValue::Kind::kUint: appendNumber(out, v.asUint()); return;
    case AttrValue::Kind::kFloat:
      // JSON has no NaN or infinities; they go out as the strings "NaN", "+Inf", "-Inf".
      if (std::isfinite(v.asFloat()))
        out += formatFloat(v.asFloat());
      else
        json::appendString(out, formatFloat(v.asFloat()), false);
      return;
    case AttrValue::Kind::kBool: out += v.asBool() ? "true" : "false"; return;
    case AttrValue::Kind::kJson:
      // An empty encoding would leave the attribute without a value and make the line invalid
      // JSON.
      if (v.str().empty())
        out += "null";
      else
        out += v.str();
      return;
  }
  // Reached only for a kind outside the cases above, which keeps the line valid JSON.
  out += "null";
}

// ---- handlers ----

class TextHandler final : public Handler {
 public:
  // The threshold is fixed at INFO and ignores `loggerLevel`, so DEBUG records never appear before
  // the file handler is installed.
  bool enabled(Level level) const override { return static_cast<int>(level) >= static_cast<int>(Level::kInfo); }

  void handle(const Timestamp& time, Level level, std::string_view msg, std::span<const Attr> attrs) override {
    try {
      if (!enabled(level)) return;
      // Formatting happens before taking the lock, so threads wait on each other only for the
      // write itself.
      std::string line = formatTextLine(time, level, msg, attrs);
      line += '\n';
      // The lock keeps lines from different threads from interleaving, and the flush pushes each
      // line out immediately.
      std::lock_guard lock(mu_);
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    } catch (...) {
      // Dropped without notice.
    }
  }

 private:
  std::mutex mu_;
};

class JSONHandler final : public Handler {
 public:
  JSONHandler(std::shared_ptr<LineSink> sink, const std::atomic<int>* threshold)
      : sink_(std::move(sink)), threshold_(threshold) {}

  bool enabled(Level level) const override {
    // With a null threshold the handler behaves like the text one, INFO and above.
    const int min = threshold_ ? threshold_->load(std::memory_order_relaxed) : static_cast<int>(Level::kInfo);
    return static_cast<int>(level) >= min;
  }

  void handle(const Timestamp& time, Level level, std::string_view msg, std::span<const Attr> attrs) override {
    try {
      // A null sink drops every record.
      if (!sink_ || !enabled(level)) return;
      // `formatJSONLine` already ends the line with "\n", unlike the text format.
      const std::string line = formatJSONLine(time, level, msg, attrs);
      std::lock_guard lock(mu_);
      sink_->writeLine(line);
    } catch (...) {
      // Dropped without notice.
    }
  }

 private:
  std::shared_ptr<LineSink> sink_;
  const std::atomic<int>* threshold_;
  std::mutex mu_;
};

Handler& startupHandler() {
  // Never destroyed: threads still running while the process exits may log through it.
  static Handler* const h = new TextHandler();
  return *h;
}

// Every handler ever installed, kept for the rest of the process (reachable, never freed).
std::mutex& retiredMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::vector<std::unique_ptr<Handler>>& retiredHandlers() {
  static auto* v = new std::vector<std::unique_ptr<Handler>>();
  return *v;
}

}  // namespace

std::string formatTextLine(const Timestamp& localTime, Level level, std::string_view msg,
                           std::span<const Attr> attrs) {
  // Civil local time to whole seconds; any fraction of a second is not shown.
  const Timestamp::Civil c = localTime.civil();
  char date[48];
  std::snprintf(date, sizeof date, "%04lld/%02d/%02d %02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, c.second);
  std::string out = date;
  out += ' ';
  out += levelName(level);
  out += ' ';
  // The message is never quoted; only attribute values go through the quoting check.
  out += msg;
  for (const Attr& a : attrs) {
    out += ' ';
    out += a.key;
    out += '=';
    const AttrValue& v = a.value;
    switch (v.kind()) {
      case AttrValue::Kind::kNull: out += "<nil>"; break;
      case AttrValue::Kind::kText:
      case AttrValue::Kind::kError:
      // JSON text is quoted like any other text, so {"a":1} gets quotes because it contains '"'.
      case AttrValue::Kind::kJson: appendTextValue(out, v.str()); break;
      case AttrValue::Kind::kInt: appendNumber(out, v.asInt()); break;
      case AttrValue::Kind::kUint: appendNumber(out, v.asUint()); break;
      // Unlike the JSON path, a non-finite float goes out directly as `formatFloat`'s text.
      case AttrValue::Kind::kFloat: out += formatFloat(v.asFloat()); break;
      case AttrValue::Kind::kBool: out += v.asBool() ? "true" : "false"; break;
    }
  }
  return out;
}

std::string formatJSONLine(const Timestamp& localTime, Level level, std::string_view msg,
                           std::span<const Attr> attrs) {
  std::string out;
  // Only a capacity guess; longer lines still grow the string.
  out.reserve(64 + msg.size() + attrs.size() * 24);
  out += "{\"time\":";
  json::appendString(out, localTime.toString(), false);
  out += ",\"level\":\"";
  out += levelName(level);
  out += "\",\"msg\":";
  json::appendString(out, msg, false);
  for (const Attr& a : attrs) {
    out += ',';
    json::appendString(out, a.key, false);
    out += ':';
    appendJSONValue(out, a.value);
  }
  out += "}\n";
  return out;
}

std::unique_ptr<Handler> newTextHandler() { return std::make_unique<TextHandler>(); }

std::unique_ptr<Handler> newJSONHandler(std::shared_ptr<LineSink> sink, const std::atomic<int>* threshold) {
  return std::make_unique<JSONHandler>(std::move(sink), threshold);
}

// ---- Logger ----

void Logger::setHandler(std::unique_ptr<Handler> h) {
  // With no handler stored, `handler()` falls back to the start-up handler.
  if (!h) {
    handler_.store(nullptr, std::memory_order_release);
    return;
  }
  // The raw pointer is taken before the move; the list then owns the handler, so the pointer stays
  // valid for the rest of the process.
  Handler* raw = h.get();
  try {
    std::lock_guard lock(retiredMutex());
    retiredHandlers().push_back(std::move(h));
  } catch (...) {
    // Could not keep it: leave the current handler in place (`h` is freed unused).
    return;
  }
  // The release store pairs with the acquire load in `handler()`, so a thread that sees the
  // pointer also sees the fully built handler.
  handler_.store(raw, std::memory_order_release);
}

Handler& Logger::handler() {
  Handler* h = handler_.load(std::memory_order_acquire);
  return h ? *h : startupHandler();
}

void Logger::emit(Handler& h, Level level, std::string_view msg, std::span<const Attr> attrs) {
  try {
    // The timestamp is taken after the level check and attribute collection, so it marks when the
    // record is written.
    h.handle(Timestamp::nowLocal(), level, msg, attrs);
  } catch (...) {
    // A record that cannot be written is dropped.
  }
}

// ---- levels ----

WithError<Level> lookupLogLevel(std::string_view level) {
  // Matching is case-insensitive, so "WARN" and "Warn" both match; "warning" does not.
  const std::string lower = toLowerAscii(level);
  if (lower == "debug") return {Level::kDebug, std::nullopt};
  if (lower == "info") return {Level::kInfo, std::nullopt};
  if (lower == "warn") return {Level::kWarn, std::nullopt};
  if (lower == "error") return {Level::kError, std::nullopt};
  // `setLoggerLevel` ignores the returned level whenever an error is present.
  return {currentLevel(), Error(format("unsupported log level: %s", lower))};
}

Status setLoggerLevel(std::string_view level) {
  auto [value, err] = lookupLogLevel(level);
  if (err) return fail(std::move(*err));
  loggerLevel.store(static_cast<int>(value), std::memory_order_relaxed);
  return ok();
}

Level currentLevel() { return static_cast<Level>(loggerLevel.load(std::memory_order_relaxed)); }

void useFileLogger(const std::filesystem::path& path) {
  try {
    RotatorSettings settings;
    settings.filename = path;
    // Never destroyed: a record logged while the process exits must not meet a dead file.
    auto* rotator = new LogRotator(std::move(settings));
    // The no-op deleter means no shared_ptr ever deletes the rotator, so it outlives every handler
    // that uses it.
    std::shared_ptr<LineSink> sink(rotator, [](LineSink*) {});
    logger.setHandler(newJSONHandler(std::move(sink), &loggerLevel));
  } catch (...) {
    // Out of memory: the start-up handler stays.
  }
}

}  // namespace corvel::log
