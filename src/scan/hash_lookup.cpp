#include "scan/hash_lookup.h"

#include <algorithm>
#include <exception>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "base/process/thread_name.h"
#include "base/text.h"
#include "core/log.h"
#include "net/http.h"

namespace corvel::scan {

namespace {

constexpr std::string_view kHitsPath = "/v1/hashes/hits";
constexpr std::string_view kActionProhibit = "prohibit";

FileHitResponse quarantineForHit(const std::string& path, const quarantine::ScannedFile& seen,
                                 const QuarantineFileFn& quarantineFile, std::optional<Error>& err,
                                 quarantine::FileQuarantineInfo& info);

// A hit on one file, taken under the file records' lock and answered after it: the file's
// path and what the scan saw of it are copied out, since the records may move meanwhile.
struct PendingHit {
  RecordId id = 0;
  bool malware = false;
  bool quarantines = false;  // malware, or the custom action "prohibit"
  quarantine::ScannedFile seen;
  FileHitMalware malwareHit;
  FileHitCustom customHit;
  // The quarantine's outcome, for its log line.
  std::optional<Error> err;
  quarantine::FileQuarantineInfo info;
};

// With the file records' lock held. A file is handled as malware once: it is marked so here,
// before its quarantine, so that no other look-up or verdict takes it again.
void takeMalware(RecordId id, const std::string& hash, const std::string& description, SafeFiles& sf,
                 std::vector<PendingHit>& out) {
  FileRecord& r = sf.record(id);
  if (r.isMalware) return;
  r.isMalware = true;
  PendingHit& p = out.emplace_back();
  p.id = id;
  p.malware = true;
  p.quarantines = true;
  p.seen = scannedFile(r, hash);
  p.malwareHit.Path = sf.pathOf(id);
  p.malwareHit.Hash = hash;
  p.malwareHit.Description = description;
}

// With the file records' lock held.
void takeCustom(RecordId id, const std::string& hash, const std::string& action, const std::string& description,
                SafeFiles& sf, std::vector<PendingHit>& out) {
  const FileRecord& r = sf.record(id);
  PendingHit& p = out.emplace_back();
  p.id = id;
  p.quarantines = action == kActionProhibit;
  if (p.quarantines) p.seen = scannedFile(r, hash);
  p.customHit.Path = sf.pathOf(id);
  p.customHit.Hash = hash;
  p.customHit.Description = description;
  p.customHit.Action = action;
}

// Without any lock of the scan: quarantines the file where the hit asks for it.
// Nothing escapes: it may run on a thread of its own.
void respond(PendingHit& p, const QuarantineFileFn& quarantineFile) {
  if (!p.quarantines) return;
  auto& response = p.malware ? p.malwareHit.Response : p.customHit.Response;
  const std::string& path = p.malware ? p.malwareHit.Path : p.customHit.Path;
  try {
    response = quarantineForHit(path, p.seen, quarantineFile, p.err, p.info);
    return;
  } catch (const std::exception& e) {
    p.err = Error(format("quarantine %s: %s", path, e.what()));
  } catch (...) {
    p.err = Error(format("quarantine %s: unexpected exception", path));
  }
  FileHitResponse failed;
  failed.Status = kResponseFailure;
  failed.Error = p.err->message();
  failed.Details = p.info;
  failed.Timestamp = Timestamp::now();
  response = std::move(failed);
}

// The quarantine's log line, for a hit that quarantines.
void logHit(const PendingHit& p) {
  if (p.quarantines)
    logFileQuarantineResponse(p.malware ? kFileClassMalware : kFileClassProhibited,
                              p.malware ? p.malwareHit.Path : p.customHit.Path, p.err, p.info);
}

// Adds the hits to the report in the order they were taken.
void report(std::vector<PendingHit>& hits, SafeFileScanReport& sr) {
  if (hits.empty()) return;
  std::lock_guard lock(sr.mu);
  for (PendingHit& p : hits) {
    if (p.malware) {
      sr.report.Hits.Malware.Hits.push_back(std::move(p.malwareHit));
      ++sr.report.Hits.Malware.Total;
    } else {
      sr.report.Hits.Custom.Hits.push_back(std::move(p.customHit));
      ++sr.report.Hits.Custom.Total;
    }
  }
}

// Answers the hits of one look-up: the files side by side, up to kHitResponsesAtOnce at
// once (so that their flushes to disk are shared: quarantine/file_quarantine.h), and the
// hits on one path one after the other in their order. Each quarantine's log line is
// written as soon as it and every one before it in the answer are done, so the lines keep
// the answer's order; the hits are reported when all are done.
void respondAll(std::vector<PendingHit>& hits, const QuarantineFileFn& quarantineFile, SafeFileScanReport& sr) {
  std::vector<std::vector<size_t>> perPath;
  {
    std::unordered_map<std::string_view, size_t> slot;
    for (size_t i = 0; i < hits.size(); ++i) {
      if (!hits[i].quarantines) continue;
      const std::string& path = hits[i].malware ? hits[i].malwareHit.Path : hits[i].customHit.Path;
      auto [it, fresh] = slot.emplace(path, perPath.size());
      if (fresh) perPath.emplace_back();
      perPath[it->second].push_back(i);
    }
  }
  std::mutex logMu;
  std::vector<char> done(hits.size());
  size_t logged = 0;
  for (size_t i = 0; i < hits.size(); ++i) done[i] = hits[i].quarantines ? 0 : 1;
  auto finished = [&](const std::vector<size_t>& which) {
    std::lock_guard lock(logMu);
    for (const size_t i : which) done[i] = 1;
    for (; logged < hits.size() && done[logged]; ++logged) logHit(hits[logged]);
  };
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t f; (f = next.fetch_add(1)) < perPath.size();) {
      for (const size_t i : perPath[f]) respond(hits[i], quarantineFile);
      finished(perPath[f]);
    }
  };
  std::vector<std::thread> helpers;
  const size_t threads = std::min(perPath.size(), kHitResponsesAtOnce);
  const size_t extra = threads > 1 ? threads - 1 : 0;
  for (size_t i = 0; i < extra; ++i) {
    try {
      helpers.emplace_back([&work] {
        setCurrentThreadName("corvel-hits");
        work();
      });
    } catch (const std::exception&) {
      break;  // the ones started, and this thread, do the rest
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
  report(hits, sr);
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

namespace {

// The quarantine and its response, without the log line.
FileHitResponse quarantineForHit(const std::string& path, const quarantine::ScannedFile& seen,
                                 const QuarantineFileFn& quarantineFile, std::optional<Error>& err,
                                 quarantine::FileQuarantineInfo& info) {
  FileHitResponse response;  // "quarantine", "PENDING"
  WithError<quarantine::FileQuarantineInfo> outcome;
  if (quarantineFile)
    outcome = quarantineFile(path, seen);
  else
    outcome.err = Error("quarantineFile is not available in this build");
  info = std::move(outcome.value);
  err = std::move(outcome.err);
  if (err) {
    response.Status = kResponseFailure;
    response.Error = err->message();
  } else {
    response.Status = kResponseSuccess;
  }
  response.Details = info;
  response.Timestamp = Timestamp::now();
  return response;
}

}  // namespace

FileHitResponse respondToFile(std::string_view fileClass, const std::string& path, const quarantine::ScannedFile& seen,
                              const QuarantineFileFn& quarantineFile) {
  std::optional<Error> err;
  quarantine::FileQuarantineInfo info;
  FileHitResponse response = quarantineForHit(path, seen, quarantineFile, err, info);
  logFileQuarantineResponse(fileClass, path, err, info);
  return response;
}

RecordId recordProfileAndApplyVerdicts(const FileHashProfile& profile, HashBatch& batch, SafeFiles& sf,
                                       SafeFileScanReport& sr, const QuarantineFileFn& quarantineFile) {
  std::vector<PendingHit> hits;
  RecordId id = 0;
  {
    std::lock_guard lock(sf.mu);
    id = sf.add(profile, batch);
    if (!sf.hasVerdicts()) return id;
    std::vector<const HitVerdict*> verdicts;
    sf.verdictsFor(id, verdicts);
    for (const HitVerdict* v : verdicts) {
      if (v->malware)
        takeMalware(id, v->hash, v->description, sf, hits);
      else
        takeCustom(id, v->hash, v->action, v->description, sf, hits);
    }
  }
  for (PendingHit& p : hits) {
    respond(p, quarantineFile);
    logHit(p);
  }
  report(hits, sr);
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

  std::vector<PendingHit> pending;
  {
    std::lock_guard lock(sf.mu);
    std::vector<RecordId> ids;
    for (const VorpaneHashHitMalware* m : malware) {
      sf.recordsUnder(m->Hash, ids);
      for (const RecordId id : ids) takeMalware(id, m->Hash, m->Description, sf, pending);
      if (!ids.empty()) sf.keepVerdict({true, m->Hash, m->Description, {}});
    }
    for (const VorpaneHashHitCustom* c : custom) {
      sf.recordsUnder(c->Hash, ids);
      for (const RecordId id : ids) takeCustom(id, c->Hash, c->Action, c->Description, sf, pending);
      if (!ids.empty()) sf.keepVerdict({false, c->Hash, c->Description, c->Action});
    }
  }
  respondAll(pending, quarantineFile, sr);
}

}  // namespace corvel::scan
