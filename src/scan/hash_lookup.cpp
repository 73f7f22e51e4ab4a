#include "scan/hash_lookup.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "base/text.h"
#include "core/log.h"
#include "net/http.h"

namespace corvel::scan {

namespace {

constexpr std::string_view kHitsPath = "/v1/hashes/hits";
constexpr std::string_view kActionProhibit = "prohibit";

// With the file records' lock held.
void handleMalware(RecordId id, const std::string& hash, const std::string& description, SafeFiles& sf,
                   SafeFileScanReport& sr, const QuarantineFileFn& quarantineFile) {
  FileRecord& r = sf.record(id);
  if (r.isMalware) return;
  FileHitMalware hit;
  hit.Path = sf.pathOf(id);
  hit.Hash = hash;
  hit.Description = description;
  hit.Response = respondToFile(kFileClassMalware, hit.Path, scannedFile(r, hash), quarantineFile);
  {
    std::lock_guard lock(sr.mu);
    sr.report.Hits.Malware.Hits.push_back(std::move(hit));
    ++sr.report.Hits.Malware.Total;
  }
  r.isMalware = true;
}

// With the file records' lock held.
void handleCustom(RecordId id, const std::string& hash, const std::string& action, const std::string& description,
                  SafeFiles& sf, SafeFileScanReport& sr, const QuarantineFileFn& quarantineFile) {
  const FileRecord& r = sf.record(id);
  FileHitCustom hit;
  hit.Path = sf.pathOf(id);
  hit.Hash = hash;
  hit.Description = description;
  hit.Action = action;
  if (action == kActionProhibit)
    hit.Response = respondToFile(kFileClassProhibited, hit.Path, scannedFile(r, hash), quarantineFile);
  std::lock_guard lock(sr.mu);
  sr.report.Hits.Custom.Hits.push_back(std::move(hit));
  ++sr.report.Hits.Custom.Total;
}

}  // namespace

// ---- wait group -----------------------------------------------------------------------

// ---- responses ------------------------------------------------------------------------

void logFileQuarantineResponse(std::string_view fileClass, const std::string& path, const std::optional<Error>& err,
                               const quarantine::FileQuarantineInfo& info) {
  if (err) {
    logger.warn("Error when placing file in quarantine", "err", *err, "class", fileClass, "path", path, "wasEncrypted",
                info.IsEncrypted);
  } else {
    logger.info("File placed in quarantine", "class", fileClass, "path", path, "quarantineFilename", info.Name,
                "quarantineDirectory", info.Dirpath, "wasEncrypted", info.IsEncrypted);
  }
}

quarantine::ScannedFile scannedFile(const FileRecord& record, std::string_view hash) {
  quarantine::ScannedFile seen;
  seen.identity = record.identity;
  const HashKind kind = hash.size() == 32 ? HashKind::kMd5 : hash.size() == 40 ? HashKind::kSha1 : HashKind::kSha256;
  const auto d = record.digest(kind);
  std::copy(d.begin(), d.end(), seen.flagged.bytes.begin());
  seen.flagged.size = static_cast<uint8_t>(d.size());
  const auto copy = [&record](HashKind k, crypto::DigestValue& out) {
    const auto v = record.digest(k);
    std::copy(v.begin(), v.end(), out.bytes.begin());
    out.size = static_cast<uint8_t>(v.size());
  };
  copy(HashKind::kMd5, seen.md5);
  copy(HashKind::kSha256, seen.sha256);
  return seen;
}

FileHitResponse respondToFile(std::string_view fileClass, const std::string& path, const quarantine::ScannedFile& seen,
                              const QuarantineFileFn& quarantineFile) {
  FileHitResponse response;  // "quarantine", "PENDING"
  WithError<quarantine::FileQuarantineInfo> outcome;
  if (quarantineFile)
    outcome = quarantineFile(path, seen);
  else
    outcome.err = Error("quarantineFile is not available in this build");
  const auto& [info, err] = outcome;
  if (err) {
    response.Status = kResponseFailure;
    response.Error = err->message();
  } else {
    response.Status = kResponseSuccess;
  }
  response.Details = info;
  response.Timestamp = Timestamp::now();
  logFileQuarantineResponse(fileClass, path, err, info);
  return response;
}

RecordId recordProfileAndApplyVerdicts(const FileHashProfile& profile, HashBatch& batch, SafeFiles& sf,
                                       SafeFileScanReport& sr, const QuarantineFileFn& quarantineFile) {
  std::lock_guard lock(sf.mu);
  const RecordId id = sf.add(profile, batch);
  if (!sf.hasVerdicts()) return id;
  std::vector<const HitVerdict*> verdicts;
  sf.verdictsFor(id, verdicts);
  for (const HitVerdict* v : verdicts) {
    if (v->malware)
      handleMalware(id, v->hash, v->description, sf, sr, quarantineFile);
    else
      handleCustom(id, v->hash, v->action, v->description, sf, sr, quarantineFile);
  }
  return id;
}

// ---- lookups --------------------------------------------------------------------------

void checkHashes(const HashBatch& hashes, const ServiceAddress& hashService, SafeFiles& sf, SafeFileScanReport& sr,
                 WaitGroup& wg, const QuarantineFileFn& quarantineFile, std::atomic<uint64_t>* hashesLookedUp) {
  struct CountDown {
    WaitGroup& wg;
    ~CountDown() { wg.done(); }
  } countDown{wg};

  // The body is the batch's own array of hexadecimal texts: nothing in it can fail to
  // be written.
  const std::string body = hashes.requestBody();
  const net::Url address{hashService.url.Scheme, hashService.url.Host, std::string(kHitsPath)};
  auto answer = net::get(address, hashService.headers, body, hashService.limits);
  if (!answer) {
    logger.warn("Error when searching hashes for hits", "err", answer.error());
    return;
  }
  VorpaneHashesHitsResponse hits;
  if (auto decoded = json::decode(*answer, hits); !decoded) {
    logger.warn("Error when deserializing vorpane response body", "err", decoded.error());
    return;
  }
  // Only what this batch asked about, each (hash, kind, action) once.
  std::unordered_set<std::string> asked;
  for (std::string& h : hashes.hashes()) asked.insert(std::move(h));
  std::set<std::tuple<bool, std::string, std::string>> seen;
  auto firstTimeAsked = [&](bool malware, const std::string& hash, const std::string& action) {
    return asked.contains(hash) && seen.emplace(malware, hash, action).second;
  };
  for (auto& m : hits.Malware) truncateUtf8(m.Description, kMaxHitTextBytes);
  for (auto& c : hits.Custom) {
    truncateUtf8(c.Description, kMaxHitTextBytes);
    truncateUtf8(c.Action, kMaxHitTextBytes);
  }
  std::vector<const VorpaneHashHitMalware*> malware;
  for (const auto& m : hits.Malware)
    if (firstTimeAsked(true, m.Hash, {})) malware.push_back(&m);
  std::vector<const VorpaneHashHitCustom*> custom;
  for (const auto& c : hits.Custom)
    if (firstTimeAsked(false, c.Hash, c.Action)) custom.push_back(&c);

  logger.debug("Searched hashes for hits", "numberSearched", hashes.size(), "numberMalwareHits", malware.size(),
               "numberCustomHits", custom.size());
  if (hashesLookedUp != nullptr) hashesLookedUp->fetch_add(hashes.size(), std::memory_order_relaxed);
  {
    std::lock_guard lock(sr.mu);
    sr.report.Scan.Total += static_cast<int64_t>(hashes.size() / 3);
  }

  std::vector<RecordId> ids;
  for (const VorpaneHashHitMalware* m : malware) {
    std::lock_guard lock(sf.mu);
    sf.recordsUnder(m->Hash, ids);
    for (const RecordId id : ids) handleMalware(id, m->Hash, m->Description, sf, sr, quarantineFile);
    if (!ids.empty()) sf.keepVerdict({true, m->Hash, m->Description, {}});
  }
  for (const VorpaneHashHitCustom* c : custom) {
    std::lock_guard lock(sf.mu);
    sf.recordsUnder(c->Hash, ids);
    for (const RecordId id : ids) handleCustom(id, c->Hash, c->Action, c->Description, sf, sr, quarantineFile);
    if (!ids.empty()) sf.keepVerdict({false, c->Hash, c->Description, c->Action});
  }
}

}  // namespace corvel::scan
