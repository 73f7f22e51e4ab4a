// Helpers shared by the file scan's tests: the log capture of tests/support and the
// scripted HTTPS server of support/https_server.py standing in for the hash and endpoint
// services.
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
#include "base/json/codec.h"
#include "core/log.h"
#include "crypto/digest.h"
#include "support/https_test_server.h"
#include "support/log_capture.h"
#include "net/http.h"
#include "scan/digest_cache.h"
#include "scan/file_scan.h"

namespace corvel::scan::testing {

using corvel::testing::attrText;
using corvel::testing::LogCapture;
using corvel::testing::LogRecord;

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

// A scan's services against `server`: the look-ups at its root, the report under
// `endpointPath` + "/filescan/report", both answered as for a host without a hit.
inline ScanServices cleanHostServices(const ScriptedServer& server, const std::string& endpointPath) {
  ScanServices services;
  services.lookup = {server.address(), {{"Content-Type", "application/json"}}};
  services.report = {server.address(endpointPath), {{"Content-Type", "application/json"}}};
  server.script("/v1/hashes/hits", 200, R"({"malware":[],"custom":[]})");
  server.script(endpointPath + "/filescan/report", 200, "");
  return services;
}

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

// A digest cache at `path` (under a new key) with one entry for each file seen as `seen`,
// holding `digestsOf`'s digests and no detected kind.
inline void writeDigestCache(const std::filesystem::path& path,
                             const std::vector<std::pair<ObservedFile, std::string>>& entries) {
  auto fresh = DigestCache::fresh();
  ASSERT_TRUE(fresh);
  DigestCacheBuilder next;
  SafeFiles sf;
  HashBatch batch;
  for (const auto& [seen, digestsOf] : entries) {
    FileHashProfile p;
    p.Path = "cached";
    for (auto [alg, v] : {std::pair{crypto::DigestAlgorithm::kMd5, &p.MD5}, std::pair{crypto::DigestAlgorithm::kSha1, &p.SHA1},
                          std::pair{crypto::DigestAlgorithm::kSha256, &p.SHA256}}) {
      auto d = crypto::Digest::create(alg);
      ASSERT_TRUE(d);
      d->update(digestsOf.data(), digestsOf.size());
      *v = d->finish();
    }
    next.addRecorded(digestCacheTag(seen, fresh->key()), sf.add(p, batch), kNoFileKindCode);
  }
  auto staged = next.stage(path, *fresh, sf);
  ASSERT_TRUE(staged) << staged.error().message();
  ASSERT_TRUE(staged->file.commit());
}

}  // namespace corvel::scan::testing
