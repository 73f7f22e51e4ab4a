// Helpers shared by the file scan's tests: a log capture and the scripted HTTPS server of
// fixtures/https_server.py standing in for the hash and endpoint services.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "core/log.h"
#include "crypto/digest.h"
#include "fixtures/https_test_server.h"
#include "net/http.h"

namespace corvel::scan::testing {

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
  std::vector<std::pair<std::string, std::string>> attrs;  // key, attrText

  std::string attr(std::string_view key) const {
    for (const auto& [k, v] : attrs)
      if (k == key) return v;
    return "<absent>";
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : attrs) out.push_back(k);
    return out;
  }
};

// Captures every record the process logger is given while it lives.
class LogCapture {
 public:
  LogCapture() : state_(std::make_shared<State>()) { logger.setHandler(std::make_unique<Handler>(state_)); }
  ~LogCapture() { logger.setHandler(nullptr); }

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
      LogRecord r{level, std::string(msg), {}};
      for (const auto& a : attrs) r.attrs.emplace_back(a.key, attrText(a.value));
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

// The trusted HTTPS server of the fixtures, with answers scripted per path.
class ScriptedServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string body;
  };

  // Null, with the reason, when the servers cannot run here.
  static std::optional<ScriptedServer> start(std::string& whyNot) {
    const auto* servers = corvel::testing::httpsTestServers(whyNot);
    if (servers == nullptr) return std::nullopt;
    ScriptedServer s(*servers);
    if (auto r = request("DELETE", s.url("/script"), ""); !r) {
      whyNot = r.error().message();
      return std::nullopt;
    }
    return s;
  }

  std::string url(std::string_view path) const { return servers_.url(servers_.trusted, path); }
  // The address a service configuration would derive: https://localhost:<port><path>.
  net::Url address(std::string path = "") const {
    return net::Url{"https", "localhost:" + std::to_string(servers_.trusted), std::move(path)};
  }

  void script(const std::string& path, int status, const std::string& body, int delayMs = 0) const {
    json::Writer w;
    w.beginObject();
    w.key("path");
    w.string(path);
    w.key("status");
    w.integer(status);
    w.key("body");
    w.string(body);
    w.key("delayMs");
    w.integer(delayMs);
    w.endObject();
    auto r = request("PUT", url("/script"), {}, w.text());
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  std::vector<Request> requests() const {
    std::vector<Request> out;
    auto r = net::get(url("/script-log"), {}, "");
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    if (!r) return out;
    auto v = json::parse(*r);
    if (!v) return out;
    for (const auto& item : v->items()) {
      Request q;
      if (const auto* m = item.find("method")) q.method = m->text();
      if (const auto* p = item.find("path")) q.path = p->text();
      if (const auto* b = item.find("body")) q.body = b->text();
      out.push_back(std::move(q));
    }
    return out;
  }
  std::vector<Request> requestsTo(std::string_view path) const {
    std::vector<Request> out;
    for (auto& r : requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

 private:
  explicit ScriptedServer(const corvel::testing::HttpsTestServers& s) : servers_(s) {}
  static Result<std::string> request(std::string_view method, const std::string& url, std::string_view body) {
    return net::request(method, url, {}, body);
  }
  static Result<std::string> request(std::string_view method, const std::string& url, const net::Headers& h,
                                     std::string_view body) {
    return net::request(method, url, h, body);
  }
  corvel::testing::HttpsTestServers servers_;
};

inline void writeBytes(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The digest of `data` in one piece, as lower-case hexadecimal.
inline std::string digestHex(crypto::DigestAlgorithm alg, std::string_view data) {
  auto d = crypto::Digest::create(alg);
  if (!d) return "<" + d.error().message() + ">";
  d->update(data.data(), data.size());
  return crypto::toHex(d->finish().view());
}

inline std::string md5Hex(std::string_view data) { return digestHex(crypto::DigestAlgorithm::kMd5, data); }
inline std::string sha1Hex(std::string_view data) { return digestHex(crypto::DigestAlgorithm::kSha1, data); }
inline std::string sha256Hex(std::string_view data) { return digestHex(crypto::DigestAlgorithm::kSha256, data); }

}  // namespace corvel::scan::testing
