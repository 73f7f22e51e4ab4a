// Captures every record the process logger is given while a LogCapture lives: its level,
// message and attributes as they were logged, read back as records, messages or lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "core/log.h"

namespace corvel::testing {

// An attribute value in a comparable text form: texts and errors as they are, numbers in
// their shortest form, booleans as true/false, records as their JSON.
inline std::string attrText(const log::AttrValue& v) {
  using K = log::AttrValue::Kind;
  switch (v.kind()) {
    case K::kNull: return "null";
    case K::kText:
    case K::kError:
    case K::kJson: return v.str();
    case K::kInt: return std::to_string(v.asInt());
    case K::kUint: return std::to_string(v.asUint());
    case K::kFloat: return formatFloat(v.asFloat());
    case K::kBool: return v.asBool() ? "true" : "false";
  }
  return "";
}

struct LogRecord {
  log::Level level;
  std::string msg;
  std::vector<log::Attr> attrs;  // in the order they were logged

  // The attribute's attrText, "<absent>" when the record has none of that key.
  std::string attr(std::string_view key) const {
    for (const auto& a : attrs)
      if (a.key == key) return attrText(a.value);
    return "<absent>";
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& a : attrs) out.push_back(a.key);
    return out;
  }
  // "LEVEL msg key=value ...", each value in its plain text form.
  std::string line() const {
    std::string out = std::string(log::levelName(level)) + " " + msg;
    for (const auto& a : attrs) out += " " + a.key + "=" + a.value.str();
    return out;
  }
};

class LogCapture {
 public:
  LogCapture() : state_(std::make_shared<State>()) { logger.setHandler(std::make_unique<Handler>(state_)); }
  ~LogCapture() { logger.setHandler(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const {
    std::lock_guard lock(state_->mu);
    return state_->records;
  }
  std::vector<LogRecord> withMessage(std::string_view msg) const {
    std::vector<LogRecord> out;
    for (auto& r : records())
      if (r.msg == msg) out.push_back(r);
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (auto& r : records()) out.push_back(r.msg);
    return out;
  }
  // The records logged since the last call, as lines (see LogRecord::line).
  std::vector<std::string> takeLines() {
    std::vector<LogRecord> taken;
    {
      std::lock_guard lock(state_->mu);
      taken.swap(state_->records);
    }
    std::vector<std::string> out;
    for (const auto& r : taken) out.push_back(r.line());
    return out;
  }
  void clear() {
    std::lock_guard lock(state_->mu);
    state_->records.clear();
  }
  // Waits until a record with this message has come, at most `timeout`.
  bool waitFor(std::string_view msg, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] {
      for (const auto& r : state_->records)
        if (r.msg == msg) return true;
      return false;
    });
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<LogRecord> records;
  };
  class Handler final : public log::Handler {
   public:
    explicit Handler(std::shared_ptr<State> s) : s_(std::move(s)) {}
    bool enabled(log::Level) const override { return true; }
    void handle(const Timestamp&, log::Level level, std::string_view msg, std::span<const log::Attr> attrs) override {
      LogRecord r{level, std::string(msg), {attrs.begin(), attrs.end()}};
      {
        std::lock_guard lock(s_->mu);
        s_->records.push_back(std::move(r));
      }
      s_->cv.notify_all();
    }

   private:
    std::shared_ptr<State> s_;
  };
  std::shared_ptr<State> state_;
};

}  // namespace corvel::testing
