// The report of one file scan, posted to the endpoint service at "/filescan/report", and
// the records of the hits in it. JSON keys in the order of the field tables; hit lists
// are written as null while empty.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/codec.h"
#include "base/timestamp.h"
#include "quarantine/file_quarantine.h"

namespace corvel::scan {

// The class of a quarantined file, as log lines name it.
inline constexpr std::string_view kFileClassMalware = "malware";
inline constexpr std::string_view kFileClassProhibited = "prohibited";

inline constexpr std::string_view kFileOperationQuarantine = "quarantine";
inline constexpr std::string_view kResponsePending = "PENDING";
inline constexpr std::string_view kResponseSuccess = "SUCCESS";
inline constexpr std::string_view kResponseFailure = "FAILURE";

// The automatic response to a hit on one file.
struct FileHitResponse {
  std::string Operation{kFileOperationQuarantine};
  std::string Status{kResponsePending};  // SUCCESS or FAILURE once the quarantine has run
  std::string Error;                     // the quarantine's error text; omitted when empty
  quarantine::FileQuarantineInfo Details;  // always written, possibly as {}
  corvel::Timestamp Timestamp;           // when the quarantine attempt ended (UTC)

  bool operator==(const FileHitResponse&) const = default;
  static constexpr auto jsonFields() {
    using R = FileHitResponse;
    return std::tuple{json::field("operation", &R::Operation), json::field("status", &R::Status),
                      json::field("error", &R::Error, json::kOmitEmpty), json::field("details", &R::Details),
                      json::field("timestamp", &R::Timestamp)};
  }
};

struct FileHitMalware {
  std::string Path;
  std::string Hash;  // as the service reported it
  std::string Description;
  std::optional<FileHitResponse> Response;  // always present for malware hits

  bool operator==(const FileHitMalware&) const = default;
  static constexpr auto jsonFields() {
    using R = FileHitMalware;
    return std::tuple{json::field("path", &R::Path), json::field("hash", &R::Hash),
                      json::field("description", &R::Description), json::field("response", &R::Response)};
  }
};

struct FileHitCustom {
  std::string Path;
  std::string Hash;
  std::string Description;
  std::string Action;
  std::optional<FileHitResponse> Response;  // only for the action "prohibit"

  bool operator==(const FileHitCustom&) const = default;
  static constexpr auto jsonFields() {
    using R = FileHitCustom;
    return std::tuple{json::field("path", &R::Path), json::field("hash", &R::Hash),
                      json::field("description", &R::Description), json::field("action", &R::Action),
                      json::field("response", &R::Response, json::kOmitEmpty)};
  }
};

struct FileScanStats {
  int64_t Total = 0;  // files of distinct content whose hashes were looked up
  std::vector<std::string> MIMETypes;
  double DurationMins = 0;

  static constexpr auto jsonFields() {
    using R = FileScanStats;
    return std::tuple{json::field("total", &R::Total), json::field("mimetypes", &R::MIMETypes),
                      json::field("durationMins", &R::DurationMins)};
  }
};

struct FileScanHitsMalware {
  int64_t Total = 0;
  std::vector<FileHitMalware> Hits;

  static constexpr auto jsonFields() {
    using R = FileScanHitsMalware;
    return std::tuple{json::field("total", &R::Total), json::field("hits", &R::Hits, json::kNullWhenEmpty)};
  }
};

struct FileScanHitsCustom {
  int64_t Total = 0;
  std::vector<FileHitCustom> Hits;

  static constexpr auto jsonFields() {
    using R = FileScanHitsCustom;
    return std::tuple{json::field("total", &R::Total), json::field("hits", &R::Hits, json::kNullWhenEmpty)};
  }
};

struct FileScanHits {
  int64_t Total = 0;  // distinct paths among the malware and custom hits
  FileScanHitsMalware Malware;
  FileScanHitsCustom Custom;

  static constexpr auto jsonFields() {
    using R = FileScanHits;
    return std::tuple{json::field("total", &R::Total), json::field("malware", &R::Malware),
                      json::field("custom", &R::Custom)};
  }
};

struct FileScanReport {
  FileScanStats Scan;
  FileScanHits Hits;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("scan", &FileScanReport::Scan), json::field("hits", &FileScanReport::Hits)};
  }
};

// The report shared by the lookups of one scan. `mu` is taken after the file records'
// lock, never before it, and only to update one total or append one hit.
struct SafeFileScanReport {
  std::mutex mu;
  FileScanReport report;
};

}  // namespace corvel::scan
