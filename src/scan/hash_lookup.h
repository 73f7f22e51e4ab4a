// The hash lookups of a scan and the responses to their hits.
//
// A batch is sent as a compact JSON array with GET to the hash service's address with the
// path "/v1/hashes/hits" and the service's headers (checkHashes). Its answer lists "malware"
// and "custom" hits; every hit is traced through the file records to every path with that
// content. A malware hit quarantines each such file not yet handled as malware; a custom
// hit is reported for each such file, and its action "prohibit" (exactly) quarantines it.
// Every hit handled is added to the report, and kept as a verdict, so that a file with
// the same content recorded later in the scan gets the same response
// (recordProfileAndApplyVerdicts).
//
// The answer is the service's word on what was asked, and no more: it is read up to the
// request's body limit (16 MiB; a longer one fails the look-up like any unreadable answer);
// a hit on a hash that is not in the batch (as the batch writes it: lower-case
// hexadecimal) is passed over; a hit repeated in one answer with the same hash, kind and
// action is handled once, its first time; and a description or action longer than kMaxHitTextBytes is cut to that length at
// a character boundary before it is used.
//
// Log lines: WARN "Error when searching hashes for hits" (the request's error: transport,
// unreadable answer, status 400 or above) or "Error when deserializing vorpane response
// body", each with "err", after which the batch is dropped (the request body, an array of
// hexadecimal texts, cannot fail to be written); DEBUG "Searched hashes for hits" with "numberSearched",
// "numberMalwareHits", "numberCustomHits" (the hits honoured: asked for, each once); for every quarantine INFO "File placed in
// quarantine" or WARN "Error when placing file in quarantine" (logFileQuarantineResponse).
//
// A quarantine is given what the scan saw of the file (its identity when it was hashed and
// the flagged digest), so the store quarantines that file or fails with "file changed
// since it was scanned: <path>" (see quarantine/file_quarantine.h).
//
// Responses: the files a look-up's hits name are taken under the file records' lock (a
// file is marked as handled as malware there, before its quarantine, so no other look-up
// or verdict takes it again) and answered after it. Up to kHitResponsesAtOnce files of one
// answer are quarantined side by side, on the look-up's thread and "corvel-hits" threads
// of its own, so that their flushes to disk are shared; the hits on one path are answered
// in their order, one after the other. Their log lines keep the order of the answer
// (malware first, then custom), as before: each is written once it and every one before it
// are done. The report entries are added, in that order, when all are done.
//
// Locks: the file records' lock is held only to take the hits, never across a quarantine;
// the report's lock only for one update, and always after the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json/codec.h"
#include "base/result.h"
#include "net/http.h"
#include "net/url.h"
#include "quarantine/file_quarantine.h"
#include "scan/file_records.h"
#include "scan/lookup_pool.h"
#include "scan/scan_report.h"

namespace corvel::scan {

// How a service is reached: its address, the headers of every request to it and the
// bounds of each request (body size, stall time).
struct ServiceAddress {
  net::Url url;
  net::Headers headers;
  net::RequestLimits limits{};

  bool operator==(const ServiceAddress&) const = default;
};

// The agent's quarantine of a file the scan hashed: the path and what the scan saw of the
// file (its identity and the flagged digest); returns the record of what was done (also on
// failure) and the error.
using QuarantineFileFn = std::function<WithError<quarantine::FileQuarantineInfo>(
    const std::string& path, const quarantine::ScannedFile& seen)>;

struct VorpaneHashHitMalware {
  std::string Hash;
  std::string Description;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("hash", &VorpaneHashHitMalware::Hash),
                      json::field("description", &VorpaneHashHitMalware::Description)};
  }
};

struct VorpaneHashHitCustom {
  std::string Hash;
  std::string Action;
  std::string Description;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("hash", &VorpaneHashHitCustom::Hash), json::field("action", &VorpaneHashHitCustom::Action),
                      json::field("description", &VorpaneHashHitCustom::Description)};
  }
};

// A missing key reads as an empty list; keys it does not name are ignored.
struct VorpaneHashesHitsResponse {
  std::vector<VorpaneHashHitMalware> Malware;
  std::vector<VorpaneHashHitCustom> Custom;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("malware", &VorpaneHashesHitsResponse::Malware),
                      json::field("custom", &VorpaneHashesHitsResponse::Custom)};
  }
};

// The files of one look-up's hits quarantined at once.
inline constexpr size_t kHitResponsesAtOnce = 8;

// The longest description or action of a hit that is kept.
inline constexpr size_t kMaxHitTextBytes = 64 * 1024;

// Logs the outcome of one quarantine (`fileClass` "malware" or "prohibited"):
// WARN "Error when placing file in quarantine" with "err", "class", "path", "wasEncrypted";
// or INFO "File placed in quarantine" with "class", "path", "quarantineFilename",
// "quarantineDirectory", "wasEncrypted".
void logFileQuarantineResponse(std::string_view fileClass, const std::string& path, const std::optional<Error>& err,
                               const quarantine::FileQuarantineInfo& info);

// Quarantines the file, as the scan saw it, and returns the response: "SUCCESS" or
// "FAILURE" with the error's text, the quarantine's record and the time it ended; logs it.
FileHitResponse respondToFile(std::string_view fileClass, const std::string& path, const quarantine::ScannedFile& seen,
                              const QuarantineFileFn& quarantineFile);

// What the scan saw of the file of `record` for a hit on `hash` (a hash text of the hit;
// the flagged digest is the record's digest of that kind), with its MD5 and SHA-256.
quarantine::ScannedFile scannedFile(const FileRecord& record, std::string_view hash);

// Records one profile in `sf` under its lock (see SafeFiles::add), appending its new hashes
// to `batch`, and applies the verdicts kept for its content: a file whose content was
// already handled in this scan gets the same responses at once, in the order they were
// given: quarantine and a report entry for a malware verdict, a report entry (and for
// "prohibit" a quarantine) per custom verdict.
// Returns the record made.
RecordId recordProfileAndApplyVerdicts(const FileHashProfile& profile, HashBatch& batch, SafeFiles& sf,
                                       SafeFileScanReport& sr, const QuarantineFileFn& quarantineFile);

// Looks up one batch with the hash service `hashService` (its host; the path is always
// "/v1/hashes/hits") and handles its hits (see the top of this file); counts `wg` down when
// it ends, on every way out. Adds the batch's size / 3 files to scan.total when the answer
// is read, and the batch's size to `hashesLookedUp` (when given).
void checkHashes(const HashBatch& hashes, const ServiceAddress& hashService, SafeFiles& sf, SafeFileScanReport& sr,
                 WaitGroup& wg, const QuarantineFileFn& quarantineFile,
                 std::atomic<uint64_t>* hashesLookedUp = nullptr);

}  // namespace corvel::scan
