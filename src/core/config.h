// The agent's configuration: one JSON file read once at start over built-in defaults, and
// the addresses and headers derived from it for the endpoint and hash services.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json/codec.h"
#include "base/result.h"
#include "base/uuid.h"
#include "net/url.h"

namespace corvel {

// Built-in host of the public hash-intelligence service, used when the configuration
// names none.
inline constexpr std::string_view kDefaultVorpaneHost = "api.vorpane.net";

struct ServiceConfig {
  std::string Host;  // host name or address, optionally ":" and a port

  bool operator==(const ServiceConfig&) const = default;
  static constexpr auto jsonFields() { return std::tuple{json::field("host", &ServiceConfig::Host)}; }
};

struct WSServiceConfig : ServiceConfig {
  double WSReconnectSecs = 5;  // wait before the command connection is dialled again

  bool operator==(const WSServiceConfig&) const = default;
  static constexpr auto jsonFields() {
    return std::tuple{json::embed<ServiceConfig>(), json::field("wsReconnectSecs", &WSServiceConfig::WSReconnectSecs)};
  }
};

struct ServiceConfigs {
  WSServiceConfig Endpoint;
  ServiceConfig Vorpane{std::string(kDefaultVorpaneHost)};
  ServiceConfig Syslog;

  bool operator==(const ServiceConfigs&) const = default;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("endpoint", &ServiceConfigs::Endpoint),
                      json::field("vorpane", &ServiceConfigs::Vorpane),
                      json::field("syslog", &ServiceConfigs::Syslog)};
  }
};

struct RoutineConfig {
  double IntervalMins = 0;  // minutes between runs; fractions allowed

  bool operator==(const RoutineConfig&) const = default;
  static constexpr auto jsonFields() { return std::tuple{json::field("intervalMins", &RoutineConfig::IntervalMins)}; }
};

struct ScanFilesRoutineConfig : RoutineConfig {
  int64_t HashBatchSize = 99;
  int64_t MinFileSizeBytes = 13;
  int64_t MaxFileSizeBytes = 1024LL * 1024 * 1024;
  int64_t MaxFileOpenSecs = 60;
  std::vector<std::string> MIMETypes{"*"};
  int64_t ProcessPriority = 64;  // the Windows idle priority class
  bool DigestCache = true;       // keep the digests of unchanged files between scans

  ScanFilesRoutineConfig() { IntervalMins = 1440; }

  bool operator==(const ScanFilesRoutineConfig&) const = default;
  static constexpr auto jsonFields() {
    using S = ScanFilesRoutineConfig;
    return std::tuple{json::embed<RoutineConfig>(),
                      json::field("hashBatchSize", &S::HashBatchSize),
                      json::field("minFileSizeBytes", &S::MinFileSizeBytes),
                      json::field("maxFileSizeBytes", &S::MaxFileSizeBytes),
                      json::field("maxFileOpenSecs", &S::MaxFileOpenSecs),
                      json::field("mimetypes", &S::MIMETypes),
                      json::field("processPriority", &S::ProcessPriority),
                      json::field("digestCache", &S::DigestCache)};
  }
};

// On-access protection: files under the scan's roots judged as they are written, with the
// scheduled scan's filters (routine.scanFiles). Off by default: then nothing is watched.
struct WatchFilesRoutineConfig {
  bool Enabled = false;
  bool BlockExecution = true;  // Linux: deny the start of known malware (only while Enabled)

  bool operator==(const WatchFilesRoutineConfig&) const = default;
  static constexpr auto jsonFields() {
    using W = WatchFilesRoutineConfig;
    return std::tuple{json::field("enabled", &W::Enabled), json::field("blockExecution", &W::BlockExecution)};
  }
};

struct RoutineConfigs {
  ScanFilesRoutineConfig ScanFiles;
  WatchFilesRoutineConfig WatchFiles;
  RoutineConfig CollectSystemInfo{60};
  RoutineConfig CollectSystemStats{1};

  bool operator==(const RoutineConfigs&) const = default;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("scanFiles", &RoutineConfigs::ScanFiles),
                      json::field("watchFiles", &RoutineConfigs::WatchFiles),
                      json::field("collectSystemInfo", &RoutineConfigs::CollectSystemInfo),
                      json::field("collectSystemStats", &RoutineConfigs::CollectSystemStats)};
  }
};

// Default-constructed, a Config holds the built-in defaults.
struct Config {
  Uuid EndpointID;
  Uuid ProductKey;
  ServiceConfigs Service;
  RoutineConfigs Routine;
  std::string LogLevel = "debug";

  bool operator==(const Config&) const = default;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("endpointID", &Config::EndpointID), json::field("productKey", &Config::ProductKey),
                      json::field("service", &Config::Service), json::field("routine", &Config::Routine),
                      json::field("logLevel", &Config::LogLevel)};
  }
};

// Loads the file over the defaults (the JSON decoding rules). Errors are the file's or
// the decoder's, unchanged; on error the returned Config is not produced.
Result<Config> loadConfig(const std::filesystem::path& path);

// Base64 of "user:password", as HTTP basic authentication sends it.
std::string getBasicAuthToken(std::string_view user, std::string_view password);

struct DerivedServices {
  net::Url dataURL;             // https://<endpoint host>/endpoint/<endpoint ID>
  net::Headers dataHeaders;     // Content-Type, Product-Key
  net::Url vorpaneURL;          // https://<vorpane host>
  net::Headers vorpaneHeaders;  // Content-Type, Authorization: Basic <endpoint host name>:<product key>
};

DerivedServices deriveServices(const Config& c);

}  // namespace corvel
